/*
 * Turns the text of a window's message into a Call and a command's result back into reply text. On
 * the way in, the text is bounded and parsed, then its fields are checked in turn; the first
 * failure ends the reading and is left in the call's refusal, with no exception or error status.
 * On the way out, a reply is built as head, body and tail, so a large result is moved into the
 * body and not copied into a longer string.
 */
#include "quillmar/shell/call_message.h"

#include <utility>

#include "quillmar/records/base64.h"
#include "quillmar/shell/message_limits.h"

namespace quillmar::shell {

Result<Json> parse_message_object(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxMessageBytes) {
    return Status::InvalidArgument("ipc: a message is longer than the limit of " + std::to_string(kMaxMessageBytes) +
                                   " bytes");
  }
  // The parser refuses text that is not UTF-8, so such a message is no object either.
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return Status::InvalidArgument("ipc: a message must be an object");
  return parsed;
}

// Moves the name and arguments out of `v`, so the caller must not rely on them there afterwards.
Call read_call(Json& v, std::string window, bool needs_id) {
  Call call;
  call.message.window = std::move(window);
  if (needs_id) {
    auto id = v.find("id");
    if (id == v.end() || !(id->is_number_integer() || id->is_string())) {
      call.refusal = "ipc: a call needs an \"id\" that is a number or a string";
      return call;
    }
    // Kept as JSON text, quotes included, because frame_reply pastes it in unescaped. It is set
    // before the later checks, so their refusals still carry the id.
    call.id = json::dump(*id);
  }
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) {
    call.refusal = "ipc: a message needs a \"cmd\" string";
    return call;
  }
  call.message.name = std::move(cmd->get_ref<std::string&>());
  // Page service calls ignore "bytes" and take "args"; for other calls "bytes" wins when both are
  // present.
  auto bytes = call.page_service() ? v.end() : v.find("bytes");
  if (bytes != v.end()) {
    if (!bytes->is_string()) {
      call.refusal = "ipc: \"bytes\" must be a base64 string";
      return call;
    }
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded.ok()) {
      call.refusal = "ipc: \"bytes\" is not valid base64";
      return call;
    }
    call.message.bytes = std::string(decoded->begin(), decoded->end());
  } else if (auto args = v.find("args"); args != v.end() && !args->is_null()) {
    call.message.args = std::move(*args);
  }
  return call;
}

Call read_call(std::string_view text, std::string window, bool needs_id) {
  auto object = parse_message_object(text);
  if (!object.ok()) {
    Call call;
    call.message.window = std::move(window);
    call.refusal = object.status().message();
    return call;
  }
  return read_call(*object, std::move(window), needs_id);
}

// `id` must be JSON text, and so must `text` when `ok` is true: 7 and [1] give {"id":7,"ok":[1]}.
// An error is plain text, written into the head as a JSON string, leaving the body empty.
ReplyFrame frame_reply(std::string_view id, bool ok, std::string text) {
  ReplyFrame frame;
  frame.head = "{\"id\":";
  frame.head.append(id);
  frame.tail = "}";
  if (ok) {
    frame.head += ",\"ok\":";
    frame.body = std::move(text);
  } else {
    frame.head += ",\"err\":";
    json::write_string(frame.head, text);
  }
  return frame;
}

std::string reply_text(std::string_view id, bool ok, std::string text) {
  ReplyFrame frame = frame_reply(id, ok, std::move(text));
  return frame.head + frame.body + frame.tail;
}

Responder framed_responder(std::string id, std::function<void(ReplyFrame)> send) {
  return [id = std::move(id), send = std::move(send)](bool ok, std::string text) {
    send(frame_reply(id, ok, std::move(text)));
  };
}

}  // namespace quillmar::shell
