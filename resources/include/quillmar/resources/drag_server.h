#pragma once
// The drag-out server: a minimal HTTP/1.1 responder on 127.0.0.1 (a port the system
// picks) that hands the prepared files of a DragFileStore to whatever fetches
// /drag/<token>[/<name>], one request per connection, then closes. It writes no log lines.
//
// Each connection gets one read of at most 4,096 bytes; only its first line is looked at.
// Answers: 200 with the stored bytes, else exactly "405 Method Not Allowed" or
// "404 Not Found" with an empty body. Entries 60 seconds old or older (os::clock(),
// monotonic) are purged when a request reaches the lookup. The connections serving an entry
// share its one copy of the bytes, which is zeroed once the entry and they are gone.
// Thread safety: the server runs on a thread of its own; the store is shared through its
// lock with prepare_drag_file on the runtime's tasks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/records/result.h"
#include "quillmar/resources/resource_state.h"
#include "quillmar/shell/command.h"

namespace quillmar::resources {

inline constexpr std::size_t kDragStoreLimit = 20;
inline constexpr std::chrono::seconds kDragEntryLifetime{60};

struct DragServerOptions {
  // A peer that sends nothing for this long is closed without an answer.
  std::chrono::milliseconds read_deadline{10000};
  // A peer that takes no byte of its answer for this long is closed, so that clients that
  // never read cannot keep entries (and connections) alive.
  std::chrono::milliseconds write_deadline{10000};
  // After a failed accept, so that a persistent failure cannot spin.
  std::chrono::milliseconds accept_pause{100};
};

class DragHttpServer final {
 public:
  // Binds 127.0.0.1:0, publishes the port in `store->port` and starts serving. Null when
  // binding fails: the port then stays 0.
  static std::shared_ptr<DragHttpServer> start(std::shared_ptr<DragFileStore> store, DragServerOptions options = {});
  // Stops accepting and drops open connections; waits for the server thread.
  ~DragHttpServer();
  DragHttpServer(const DragHttpServer&) = delete;
  DragHttpServer& operator=(const DragHttpServer&) = delete;

  struct Impl;
  explicit DragHttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The start hook's step: starts the server for the handle's store once; later calls and a
// failed bind leave things as they are.
void spawn_drag_http_server(DragFileStoreHandle& handle);

// The Content-Type sent for a stored MIME type: itself when at most 128 bytes of ASCII
// letters, digits and "+-./_" (empty included), else "application/octet-stream".
std::string drag_content_type(std::string_view mime_type);

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>
std::string content_disposition_value(std::string_view filename);

// Stores a file under a new random token: the strict base64 decode first ("base64 decode
// error: <reason>"), then "drag server not started" while the port is 0. A full store
// (20 entries) loses the first entry of its map order. Answers the port and the token.
// Waits for the store lock by stepping aside when called on a task.
Result<std::pair<std::uint16_t, std::string>> prepare_drag_file(DragFileStore& store, std::string_view base64_data,
                                                                std::string mime_type, std::string filename);

// `prepare_drag_http`: answers [port, token].
void register_drag_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
