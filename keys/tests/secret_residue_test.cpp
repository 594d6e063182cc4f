// A password sent as a message line leaves no copy in this process's writable memory once
// its call has answered: the host's line buffer, the parsed message and the derivation's
// copies are all wiped. The scan looks for a piece from the middle of the password (the
// first bytes of a freed block are overwritten by the allocator's own links anyway).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "key_states.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/commands.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

constexpr unsigned char kMask = 0x5A;  // the needle is kept masked so that it is not itself found

// Writable private mappings of this process: the heap, anonymous blocks and thread stacks.
struct Region {
  const unsigned char* begin;
  std::size_t size;
};
std::vector<Region> writable_regions() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.rfind("rw", 0) != 0 || perms[3] != 'p') continue;
    // The main thread's stack is left out: this test built the message there. The stacks of
    // the runtime's threads are anonymous mappings and are scanned.
    if (!path.empty() && path != "[heap]") continue;
    const auto dash = range.find('-');
    const auto lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A sanitizer's shadow reservations are terabytes of untouched pages: not program memory.
    if (hi - lo > (1ULL << 32)) continue;
    out.push_back({reinterpret_cast<const unsigned char*>(lo), static_cast<std::size_t>(hi - lo)});
  }
  return out;
}

// Reads freed blocks on purpose, so the address sanitizer must not check it.
__attribute__((no_sanitize("address"))) std::size_t count_masked(const std::vector<unsigned char>& masked) {
  std::size_t hits = 0;
  for (const Region& r : writable_regions()) {
    for (std::size_t i = 0; i + masked.size() <= r.size; ++i) {
      if ((r.begin[i] ^ kMask) != masked[0]) continue;
      std::size_t k = 1;
      while (k < masked.size() && (r.begin[i + k] ^ kMask) == masked[k]) ++k;
      if (k == masked.size()) ++hits;
    }
  }
  return hits;
}

TEST(SecretResidue, APasswordLineLeavesNoCopyAfterItsCall) {
  quillmar::testing::TempDir dir;
  std::vector<unsigned char> masked;
  std::string message;
  message.reserve(4096);
  {
    // A random password of 2,000 letters: a block that size is not handed straight to the
    // next small allocation, so what is left in it stays visible to the scan. Every 40th
    // letter is sent as a \u escape, so that the parsed text is built up piece by piece.
    std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> letter(0, 25);
    char password[2000];
    for (char& c : password) c = static_cast<char>('a' + letter(gen));
    for (std::size_t i = 600; i < 624; ++i) masked.push_back(static_cast<unsigned char>(password[i]) ^ kMask);
    message += R"({"id":1,"cmd":"create_and_register_notebook_key","args":{"notebookId":"residue","password":")";
    for (std::size_t i = 0; i < sizeof password; ++i) {
      if (i % 40 == 39) {
        message += "\\u00";
        message += "0123456789abcdef"[password[i] >> 4];
        message += "0123456789abcdef"[password[i] & 0xF];
      } else {
        message += password[i];
      }
    }
    message += "\"}}\n";
    os::wipe_memory(password, sizeof password);
  }
  // Later calls that reuse the freed memory the first one left behind.
  for (int id = 2; id < 6; ++id)
    message += R"({"id":)" + std::to_string(id) +
               R"(,"cmd":"list_pending_recovery_displays"})"
               "\n";

  shell::StateRegistry states;
  manage_key_states(states);
  std::size_t served = 0;
  auto reader = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    const std::size_t n = std::min(cap, message.size() - served);
    std::memcpy(buf, message.data() + served, n);
    served += n;
    return n;
  };
  std::ostringstream out;
  {
    headless::HeadlessHost host(reader, out);
    shell::Runtime runtime{2, 4};
    shell::AppHandle app(host, runtime, states, dir.str());
    shell::CommandTable table;
    register_keys_commands(table);
    shell::Dispatcher dispatcher(app, table);
    headless::Callbacks cb;
    cb.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
    cb.wait_idle = [&] { dispatcher.wait_idle(); };
    ASSERT_EQ(host.run(cb), 0);
    runtime.shutdown();
  }
  os::wipe_string(message);
  ASSERT_NE(out.str().find("\"recovery_display_token\""), std::string::npos) << out.str();
  EXPECT_EQ(count_masked(masked), 0U);
}

}  // namespace
}  // namespace quillmar::keys
