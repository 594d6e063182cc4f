#pragma once
// The call message a page sends to the back end, read the same way by every host, and the
// framing of its reply where the channel needs one.
//
// A call is a JSON object {"id": <integer|string>, "cmd": "<name>", "args": {...}} or, for a
// raw byte payload, {"id": ..., "cmd": ..., "bytes": "<base64>"}. "args" absent or null is
// {}; "bytes" wins over "args". The desktop pairs each reply with its call itself, so its
// messages carry no "id". A name that starts with "plugin:" is a page-service call: it
// keeps its "args" and its "bytes" are not read. Other members are the host's own (the
// desktop's token, the headless host's "window" and hooks, the serve host's "emit") and are
// not looked at here.
//
// The calling window's label is the channel's (the page's socket or web view, the headless
// line's "window"): never a member of the message or of its arguments.
//
// Refusals, each answered to the call (its id, or null when the id is not known yet):
//   "ipc: a message is longer than the limit of <kMaxMessageBytes> bytes"
//   "ipc: a message must be an object"  (not JSON, not UTF-8, not an object)
//   "ipc: a call needs an \"id\" that is a number or a string"  (channels that need an id)
//   "ipc: a message needs a \"cmd\" string"
//   "ipc: \"bytes\" must be a base64 string", "ipc: \"bytes\" is not valid base64"
// An unknown name is not refused here: the dispatcher answers "Command <name> not found".
//
// Thread safety: pure functions, from any thread.

#include <string>
#include <string_view>

#include "quillmar/records/json.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::shell {

inline constexpr std::string_view kPageServicePrefix = "plugin:";

// Reads `text` as the JSON object of one message; the first two refusals above.
Result<Json> parse_message_object(std::string_view text);

// One call read from its message.
struct Call {
  std::string id = "null";  // the call's id as JSON text: "null" when refused before it was read, or not needed
  std::string refusal;      // empty for a good call
  CommandMessage message;   // name, arguments or bytes, and the channel's window label; no responder yet

  bool ok() const { return refusal.empty(); }
  // A page-service call: the service operation, after the prefix ("event|emit").
  bool page_service() const { return message.name.starts_with(kPageServicePrefix); }
  std::string service_op() const { return message.name.substr(kPageServicePrefix.size()); }
};

// Reads the call fields of a message object (moving its arguments out of it). `window` is the
// channel's label; `needs_id` is false where the channel pairs replies with calls itself.
Call read_call(Json& object, std::string window, bool needs_id);
// parse_message_object, then read_call.
Call read_call(std::string_view text, std::string window, bool needs_id);

// A reply to the call of JSON id `id`, for channels that carry it as text:
// {"id":<id>,"ok":<text>} or {"id":<id>,"err":"<escaped text>"}. In three pieces, so that a
// large reply body is written out as it is, never joined into a copy first.
struct ReplyFrame {
  std::string head;
  std::string body;
  std::string tail;
};
ReplyFrame frame_reply(std::string_view id, bool ok, std::string text);
// The same, joined: for short replies such as refusals.
std::string reply_text(std::string_view id, bool ok, std::string text);

// A responder that frames its reply for `id` and hands it to `send`.
Responder framed_responder(std::string id, std::function<void(ReplyFrame)> send);

}  // namespace quillmar::shell
