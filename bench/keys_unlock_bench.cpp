// Unlocking a notebook by password at the cost of new keys (Argon2id 64 MiB, 3 passes,
// 4 lanes): the whole command through the dispatcher, the derivation alone, and Debian's
// `argon2` command with the same parameters on the same machine, run back to back so that
// a loaded machine weighs on all three alike.
//   build-bench/bench/keys_unlock_bench --benchmark_repetitions=5
// The `argon2` command hashes and then verifies its own output, so one run of it is two
// derivations; BM_UnlockThenDebianCommandInTurn reports the ratio to a whole run and to
// half of one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/candidates.h"
#include "quillmar/keys/commands.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/testsupport/temp_dir.h"

namespace {

using namespace quillmar;

struct UnlockRig {
  UnlockRig() {
    states.manage(std::make_shared<keys::MasterKeyBytesCache>());
    states.manage(std::make_shared<keys::NotebookKeyIndex>());
    states.manage(std::make_shared<keys::NotebookKeyPins>());
    states.manage(std::make_shared<keys::KeyMismatchVerdicts>());
    states.manage(std::make_shared<keys::PendingRecoveryDisplay>());
    states.manage(std::make_shared<db::NoteDbPool>());
    app = std::make_unique<shell::AppHandle>(host, runtime, states, dir.str());
    keys::register_keys_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
    auto made = keys::create_notebook_key_material(crypto::SecretBytes::from_text("bench password"));
    if (!made.ok()) std::abort();
    material = std::move(made).value();
    args = {{"notebookId", "bench"},
            {"password", "bench password"},
            {"saltHex", material.salt_hex},
            {"argon2Params", json::to_value(material.argon2_params)},
            {"passwordWrappedKey", json::to_value(material.password_wrapped_key)},
            {"verifyBlob", json::to_value(material.verify_blob)}};
  }
  // A reply is sent before the dispatcher finishes its bookkeeping of the call.
  ~UnlockRig() { dispatcher->wait_idle(); }
  std::string unlock() {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell::CommandMessage m;
    m.name = "unlock_with_password_and_register";
    m.args = args;
    m.window = "main";
    m.respond = [p](bool ok, const std::string& t) { p->set_value(ok ? t : "err:" + t); };
    dispatcher->dispatch(std::move(m));
    return f.get();
  }

  testing::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::StateRegistry states;
  shell::Runtime runtime{2, 4};
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  keys::NotebookKeyMaterial material;
  Json args;
};

void BM_UnlockWithPasswordCommand(benchmark::State& state) {
  UnlockRig rig;
  for (auto _ : state) {
    std::string reply = rig.unlock();
    if (reply != "null") state.SkipWithError(reply.c_str());
  }
}
BENCHMARK(BM_UnlockWithPasswordCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Argon2idDerivation(benchmark::State& state) {
  crypto::SecretBytes password = crypto::SecretBytes::from_text("bench password");
  for (auto _ : state) {
    auto key = keys::derive_password_kek("00112233445566778899aabbccddeeff", password, keys::kNewNotebookArgon2);
    if (!key.ok()) state.SkipWithError(key.status().message().c_str());
  }
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DebianArgon2Command(benchmark::State& state) {
  const char* cmd = "echo -n pw | argon2 somesalt16bytes -id -t 3 -m 16 -p 4 -l 32 >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd) != 0) {
      state.SkipWithError("the argon2 command is missing or failed (apt-get install argon2)");
      break;
    }
  }
  // Per derivation: the command hashes, then verifies its own result.
  state.counters["derivations_per_run"] = 2;
}
BENCHMARK(BM_DebianArgon2Command)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The fairest figure on a shared machine: one unlock and one run of the command in turn,
// so that both see the same load; the ratios are the unlock's time over the command's
// (a whole run, and per derivation).
void BM_UnlockThenDebianCommandInTurn(benchmark::State& state) {
  UnlockRig rig;
  const char* cmd = "echo -n pw | argon2 somesalt16bytes -id -t 3 -m 16 -p 4 -l 32 >/dev/null 2>&1";
  double unlock_s = 0, command_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = rig.unlock();
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(cmd);
    auto t2 = std::chrono::steady_clock::now();
    if (reply != "null" || rc != 0) {
      state.SkipWithError("unlock or the argon2 command failed");
      break;
    }
    unlock_s += std::chrono::duration<double>(t1 - t0).count();
    command_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (command_s > 0) {
    double n = static_cast<double>(state.iterations());
    state.counters["unlock_ms"] = unlock_s / n * 1e3;
    state.counters["command_ms"] = command_s / n * 1e3;
    state.counters["ratio_to_command"] = unlock_s / command_s;
    state.counters["ratio_per_derivation"] = unlock_s / (command_s / 2);
  }
}
BENCHMARK(BM_UnlockThenDebianCommandInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
