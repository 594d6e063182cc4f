// The commands of the migration-in-flight set, answered at once by the dispatcher.
#include "quillmar/batch/commands.h"
#include "quillmar/preserve/migration_in_flight.h"

namespace quillmar::batch {

// All three commands take the same MigrationInFlight state from the invocation, so a path put in
// by an add is what a later has looks for. Replies are JSON literals written as text: null for add
// and remove, true or false for has. A failed call on the set returns before its literal is
// reached.
void register_migration_in_flight_commands(shell::CommandTable& table) {
  table.add_sync("migration_in_flight_add", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, path, inv, "path");
    QM_TRY(preserve::in_flight_add(inv.state<preserve::MigrationInFlight>(), path));
    return std::string("null");
  });
  table.add_sync("migration_in_flight_has", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, path, inv, "path");
    QM_ASSIGN_OR_RETURN(bool present, preserve::in_flight_has(inv.state<preserve::MigrationInFlight>(), path));
    return std::string(present ? "true" : "false");
  });
  table.add_sync("migration_in_flight_remove", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, path, inv, "path");
    QM_TRY(preserve::in_flight_remove(inv.state<preserve::MigrationInFlight>(), path));
    return std::string("null");
  });
}

}  // namespace quillmar::batch
