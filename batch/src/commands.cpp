#include "quillmar/batch/commands.h"

#include "quillmar/batch/file_jobs.h"
#include "quillmar/batch/migrate_v4.h"
#include "quillmar/batch/phase3.h"
#include "quillmar/batch/pool.h"
#include "quillmar/batch/rekey.h"
#include "quillmar/batch/resource_layout.h"

namespace quillmar::batch {

void register_batch_commands(shell::CommandTable& table) {
  // Stops every running batch job at its next item; with none running the request waits
  // for the next job, which clears it as it starts.
  table.add_sync("cancel_batch_encrypt", [](shell::Invocation& inv) -> shell::Reply {
    request_cancel(inv.state<BatchCancelState>());
    return std::string("null");
  });
  register_file_job_commands(table);
  register_layout_commands(table);
  register_rekey_commands(table);
  register_migration_in_flight_commands(table);
  register_migrate_v4_commands(table);
  register_phase3_commands(table);
}

}  // namespace quillmar::batch
