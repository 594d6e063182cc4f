#pragma once
// The real program in headless mode for the batch tests, with the notebook "nb" unlocked by
// a key the program made: calls with their replies and the events before them, hooks, and
// the key itself for fixtures that the program's writers never make.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::batch::test_program {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;

inline constexpr const char* kClock = "QUILLMAR_MANUAL_CLOCK=1700000000000";

struct Event {
  std::string name;
  Json payload;
};

// What one call left: its reply and the events written before it.
struct Outcome {
  Json reply;
  std::vector<Event> events;
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const Event& e : events) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
};

// One run of the program with the notebook "nb" unlocked.
class Program {
 public:
  explicit Program(const std::string& faults = "")
      : program_(QUILLMAR_BINARY, data_.str(), faults, {kClock}, {}, (data_ / "stderr.txt").string()) {
    Outcome key = call("create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", "pw"}});
    EXPECT_TRUE(key.reply.contains("ok")) << key.reply.dump();
    created_ = key.reply.value("ok", Json());
  }
  ~Program() { finish(); }

  // Sends a command; the id it carries.
  int send(const std::string& cmd, const Json& args) {
    program_.send(json::dump(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}));
    return id_;
  }
  void hook(const Json& line) { program_.send(json::dump(line)); }
  // Reads lines until the reply to `id`, gathering events into `out` (and replies to other
  // calls into `others`).
  Outcome& await(int id, Outcome& out) {
    for (std::string line = program_.next_line(); !line.empty(); line = program_.next_line()) {
      Json j = Json::parse(line);
      if (j.contains("event")) {
        out.events.push_back({j["event"].get<std::string>(), j["payload"]});
      } else if (j.value("id", Json()) == Json(id)) {
        out.reply = j;
        return out;
      }
    }
    ADD_FAILURE() << "the program ended before reply " << id;
    return out;
  }
  // Reads until `count` events of `name` have come.
  void await_events(Outcome& out, const std::string& name, std::size_t count) {
    while (out.payloads(name).size() < count) {
      std::string line = program_.next_line();
      if (line.empty()) return ADD_FAILURE() << "the program ended before " << name;
      Json j = Json::parse(line);
      if (j.contains("event")) out.events.push_back({j["event"].get<std::string>(), j["payload"]});
    }
  }
  Outcome call(const std::string& cmd, const Json& args) {
    Outcome out;
    await(send(cmd, args), out);
    return out;
  }
  std::string decrypt(const fs::path& resource, const fs::path& output) {
    Outcome o = call("decrypt_resource_to_file",
                     {{"resourcePath", resource.string()}, {"notebookId", "nb"}, {"outputPath", output.string()}});
    EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
    return fs::exists(output) ? read_file(output) : "";
  }
  Json header(const fs::path& resource) {
    return call("read_resource_v2_header", {{"resourcePath", resource.string()}, {"notebookId", "nb"}})
        .reply.value("ok", Json());
  }
  // A run that a test makes crash ends with this code instead of 0.
  void expect_exit(int code) { expected_exit_ = code; }
  // The notebook's master key, unwrapped from what the program answered when it made it.
  crypto::SecretBytes master_key() const {
    const Json& params = created_["argon2_params"];
    auto wrap = crypto::encrypted_blob_from_value(created_["password_wrapped_key"]);
    EXPECT_TRUE(wrap.ok());
    auto plain = keys::unwrap_master_key_with_password(
        crypto::SecretBytes::from_text("pw"), created_.value("salt", ""),
        {params.value("m_cost", 0u), params.value("t_cost", 0u), params.value("p_cost", 0u)}, *wrap);
    EXPECT_TRUE(plain.has_value());
    if (!plain) return {};
    if (plain->size() == 32) return std::move(*plain);
    auto key = crypto::decode_master_key_hex(crypto::as_text(plain->view()));
    EXPECT_TRUE(key.ok());
    return key.ok() ? std::move(*key) : crypto::SecretBytes();
  }
  // Standard error of the run, once it has ended.
  std::string finish() {
    if (exit_code_ < 0) exit_code_ = program_.finish();
    EXPECT_EQ(exit_code_, expected_exit_);
    return read_file(data_ / "stderr.txt");
  }

 private:
  TempDir data_;
  quillmar::testing::HeadlessProgram program_;
  int id_ = 0;
  int exit_code_ = -1;
  int expected_exit_ = 0;
  Json created_;
};

// Writes a file, making the folders above it first.
inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  quillmar::testing::write_file(path, bytes);
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A PNG of w x h RGB pixels.
inline std::string png(std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

inline Json last(const std::vector<Json>& payloads) { return payloads.empty() ? Json() : payloads.back(); }

}  // namespace quillmar::batch::test_program
