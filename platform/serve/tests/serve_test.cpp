/*
 * Checks the WebSocket accept key and frame parser, then the rules that turn a page request into a
 * window label, a file on disk and a cache header. The parser tests take their input from
 * masked(), which rewrites encode_frame output, so a failure there can come from the encoder as
 * well as the parser. The file lookup test builds its own folder tree in a temporary directory;
 * the other tests need no files.
 */
#include <gtest/gtest.h>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/serve/pages.h"
#include "quillmar/serve/websocket.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::serve {
namespace {

TEST(WebSocket, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

std::string masked(ws::Opcode op, std::string_view payload, bool fin = true) {
  std::string f = ws::encode_frame(op, payload, fin);
  // Turn the server frame into a client frame: set the mask bit and mask the payload.
  std::size_t header = f.size() - payload.size();
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // What precedes the payload is the server header: 2 bytes, or 4 or 10 with an extended length.
  // The key must go between it and the payload.
  std::string out = f.substr(0, header);
  // The top bit of the second byte is the mask flag and the low seven hold the length, so OR keeps
  // the length: 0x05 becomes 0x85.
  out[1] = static_cast<char>(out[1] | 0x80);
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

TEST(WebSocket, ParsesMaskedFramesOfEveryLengthForm) {
  // The sizes sit on both sides of each switch in length encoding: up to 125 fits the second byte,
  // 126 to 65535 takes 16 bits, 65536 takes 64.
  for (std::size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u}) {
    std::string payload(n, 'x');
    std::string frame = masked(ws::Opcode::kText, payload);
    auto r = ws::parse_frame(frame, 1 << 20);
    ASSERT_EQ(r.state, ws::ParseState::kFrame) << n;
    EXPECT_EQ(r.consumed, frame.size());
    EXPECT_EQ(r.frame.payload, payload);
    EXPECT_TRUE(r.frame.masked);
    // Every strict prefix asks for more bytes instead of misreading.
    if (n < 200) {
      for (std::size_t cut = 0; cut < frame.size(); ++cut)
        EXPECT_EQ(ws::parse_frame(frame.substr(0, cut), 1 << 20).state, ws::ParseState::kNeedMore);
    }
  }
}

TEST(WebSocket, RefusesBadAndOversizedFrames) {
  std::string ping(200, 'p');
  EXPECT_EQ(ws::parse_frame(masked(ws::Opcode::kPing, ping), 1 << 20).state, ws::ParseState::kBad);  // control > 125
  EXPECT_EQ(ws::parse_frame(masked(ws::Opcode::kClose, "", false), 1 << 20).state,
            ws::ParseState::kBad);  // fragmented control
  std::string reserved = masked(ws::Opcode::kText, "a");
  // 0x40 is the first reserved bit, which is invalid unless an extension was negotiated.
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  EXPECT_EQ(ws::parse_frame(reserved, 1 << 20).state, ws::ParseState::kBad);
  // The payload alone is one byte over the limit of 99.
  EXPECT_EQ(ws::parse_frame(masked(ws::Opcode::kText, std::string(100, 'a')), 99).state, ws::ParseState::kTooLarge);
}

TEST(Pages, WindowLabelComesFromThePageAddressOnly) {
  struct Case {
    const char* path;
    const char* query;
    const char* label;
  } cases[] = {
      {"/", "", "main"},
      {"/index.html", "token=abc", "main"},
      {"/note-window.html", "noteId=Ab3_x-9Z&notebookId=nb", "note-Ab3_x-9Z"},
      {"/note-window.html", "noteId=", "main"},
      {"/note-window.html", "noteId=..%2Fmain", "main"},
      {"/", "compact=1&notebookId=nb1", "compact-nb1"},
      {"/", "compact=0&notebookId=nb1", "main"},
      {"/index.html", "label=note-x", "main"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_label_for_page(c.path, parse_query(c.query)), c.label) << c.path << "?" << c.query;
}

TEST(Pages, ResolvesWithTheFallbacksAndStaysInsideTheRoot) {
  quillmar::testing::TempDir tmp;
  std::string root = tmp.path().string() + "/dist";
  ASSERT_TRUE(os::create_dirs(root + "/assets").ok());
  ASSERT_TRUE(os::write_new_file(root + "/index.html", "main").ok());
  ASSERT_TRUE(os::write_new_file(root + "/note-window.html", "note").ok());
  ASSERT_TRUE(os::write_new_file(root + "/assets/a.js", "js").ok());
  ASSERT_TRUE(os::write_new_file(tmp.path().string() + "/secret.txt", "secret").ok());
  root = *os::canonicalize(root);
  auto name = [&](std::string_view p) {
    auto f = resolve_page_file(root, p);
    return f ? os::file_name(*f) : std::string("<none>");
  };
  EXPECT_EQ(name("/"), "index.html");
  EXPECT_EQ(name("/note-window.html"), "note-window.html");
  EXPECT_EQ(name("/note-window"), "note-window.html");
  EXPECT_EQ(name("/settings/display"), "index.html");
  EXPECT_EQ(name("/assets/missing.js"), "index.html");
  EXPECT_EQ(name("/assets/a.js"), "a.js");
  EXPECT_EQ(name("/../secret.txt"), "<none>");
  // %2e%2e decodes to "..", so the check must hold for the decoded path too.
  EXPECT_EQ(name("/%2e%2e/secret.txt"), "<none>");
  // A malformed escape is refused outright, unlike an unknown path, which falls back to
  // index.html.
  EXPECT_EQ(name("/%zz"), "<none>");
}

TEST(Pages, OnlyTheHashedAssetsAreKeptForGood) {
  struct Case {
    const char* key;
    const char* cache;
  } cases[] = {
      {"/assets/main-hgm5RcVE.js", "private, max-age=31536000, immutable"},
      {"/assets/index-B0kjOnYu.css", "private, max-age=31536000, immutable"},
      {"/index.html", "no-cache"},
      {"/theme-init.js", "no-cache"},
      {"/assetsx/a.js", "no-cache"},
  };
  // The /assetsx/ case shows that the folder must match up to its slash; 31536000 seconds is 365
  // days.
  for (const auto& c : cases) EXPECT_EQ(cache_control_for(c.key), c.cache) << c.key;
}

}  // namespace
}  // namespace quillmar::serve
