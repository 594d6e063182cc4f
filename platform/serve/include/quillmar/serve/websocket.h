#pragma once
// The few pieces of RFC 6455 that the loopback host needs: the handshake's accept key and
// the framing of text, close, ping and pong messages. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::serve::ws {

enum class Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

// The header of one unmasked server frame (servers never mask) whose payload is
// `payload_size` bytes: a large payload can follow it in the same write uncopied.
std::string frame_header(Opcode op, std::uint64_t payload_size, bool fin = true);

// One whole unmasked server frame: frame_header followed by `payload`.
std::string encode_frame(Opcode op, std::string_view payload, bool fin = true);

struct Frame {
  bool fin = true;
  Opcode op = Opcode::kText;
  bool masked = false;
  std::string payload;  // unmasked
};

enum class ParseState { kNeedMore, kFrame, kBad, kTooLarge };

struct ParseResult {
  ParseState state = ParseState::kNeedMore;
  std::size_t consumed = 0;  // bytes of `buffer` that made the frame
  Frame frame;
};

// Reads one frame from the front of `buffer`; payloads above `max_payload` are refused.
ParseResult parse_frame(std::string_view buffer, std::uint64_t max_payload);

// The payload of a close frame with a status code and a short reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

}  // namespace quillmar::serve::ws
