#pragma once
// A command's step on a notebook's database: handed to the blocking pool as every blocking
// step of a command is (shell/command_support.h), it runs there on a reader or on the
// writer of the notebook's pool entry. It sits in db/ rather than beside the shell's half
// because the shell lies below db/ and cannot see the connections; db/ is the lowest
// library that sees both.
// Thread safety: call from a command task; the step runs on the blocking pool and may refer
// to the caller's locals, since the wait is synchronous.
#include <optional>
#include <string>
#include <utility>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/shell/command_support.h"

namespace quillmar::db {

enum class Access { kRead, kWrite };

// Where a command's step runs, and how it is answered when it ends by an exception.
struct ConnectionStep {
  Access access;
  shell::StepFailure failure;
};

// Runs `step(Connection&)` (returning Status or Result<T>) on the blocking pool, on a reader
// of the notebook behind the read gate or on its writer behind the write gate, the gate
// applied with `token` (a recovery token; most commands pass none), and answers its result.
// Errors: a lease refusal code, "DB not open", "poisoned lock: ...", the step's own error,
// or the failure's answer when the step ends by an exception.
template <class Step>
auto run_on_connection(shell::Invocation& inv, const ConnectionStep& how, const std::string& notebook_path, Step&& step,
                       const std::optional<std::string>& token = std::nullopt)
    -> decltype(step(std::declval<Connection&>())) {
  auto& pool = inv.state<NoteDbPool>();
  return shell::run_blocking_step(inv, how.failure, [&] {
    if (how.access == Access::kRead) return with_read_connection(pool, notebook_path, token, step);
    return with_write_connection(pool, notebook_path, token, step);
  });
}

// The same, its result made the command's reply (shell::to_reply).
template <class Step>
shell::Reply connection_reply(shell::Invocation& inv, const ConnectionStep& how, const std::string& notebook_path,
                              Step&& step, const std::optional<std::string>& token = std::nullopt) {
  return shell::to_reply(run_on_connection(inv, how, notebook_path, std::forward<Step>(step), token));
}

}  // namespace quillmar::db
