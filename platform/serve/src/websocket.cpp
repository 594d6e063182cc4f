/*
 * Builds and reads WebSocket frames on in-memory bytes, with no socket or state kept between
 * calls. Outgoing data gets a header sized to its length, and that header carries no mask.
 * Incoming bytes are checked field by field, and a frame's payload is copied out and unmasked only
 * once all of it is in the buffer. The handshake answer and the body of a close frame are made
 * here too.
 */
#include "quillmar/serve/websocket.h"

#include <openssl/sha.h>

#include "quillmar/records/base64.h"

namespace quillmar::serve::ws {

std::string accept_key(std::string_view client_key) {
  std::string text(client_key);
  // The protocol's fixed GUID; a client computes the same hash to check the handshake answer.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encode_base64(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string frame_header(Opcode op, std::uint64_t n, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(op));
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. So 300 (0x012C) goes out as 126, 0x01, 0x2C.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  return out;
}

std::string encode_frame(Opcode op, std::string_view payload, bool fin) {
  std::string out = frame_header(op, payload.size(), fin);
  out.reserve(out.size() + payload.size());
  out.append(payload);
  return out;
}

ParseResult parse_frame(std::string_view buf, std::uint64_t max_payload) {
  ParseResult r;
  // Too few bytes, here and below, returns with the state as initialised and nothing consumed;
  // parsing starts over from the first byte on the next call.
  if (buf.size() < 2) return r;
  const auto b0 = static_cast<std::uint8_t>(buf[0]);
  const auto b1 = static_cast<std::uint8_t>(buf[1]);
  if ((b0 & 0x70) != 0) {  // no extension was negotiated
    r.state = ParseState::kBad;
    return r;
  }
  const std::uint8_t op = b0 & 0x0F;
  const bool control = (op & 0x08) != 0;
  if (!(op <= 2 || (op >= 8 && op <= 10))) {
    r.state = ParseState::kBad;
    return r;
  }
  r.frame.fin = (b0 & 0x80) != 0;
  r.frame.op = static_cast<Opcode>(op);
  r.frame.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    if (buf.size() < pos + 2) return r;
    // The casts to an unsigned byte keep a char of 0x80 or more from sign-extending into the
    // higher bits.
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buf[2])) << 8) | static_cast<std::uint8_t>(buf[3]);
    pos += 2;
  } else if (len == 127) {
    if (buf.size() < pos + 8) return r;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[pos + i]);
    pos += 8;
    if ((len >> 63) != 0) {
      r.state = ParseState::kBad;
      return r;
    }
  }
  // Control frames are short and never fragmented.
  if (control && (len > 125 || !r.frame.fin)) {
    r.state = ParseState::kBad;
    return r;
  }
  // Tested before the payload is awaited, so an oversized frame is refused on its header alone.
  if (len > max_payload) {
    r.state = ParseState::kTooLarge;
    return r;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (r.frame.masked) {
    if (buf.size() < pos + 4) return r;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
    pos += 4;
  }
  // The size checks above keep pos within the buffer, so this unsigned subtraction cannot wrap.
  if (buf.size() - pos < len) return r;
  r.frame.payload.assign(buf.substr(pos, static_cast<std::size_t>(len)));
  if (r.frame.masked) {
    for (std::size_t i = 0; i < r.frame.payload.size(); ++i)
      r.frame.payload[i] = static_cast<char>(r.frame.payload[i] ^ mask[i % 4]);
  }
  // Counts header, mask and payload: a masked 5-byte text takes 2 + 4 + 5 = 11 bytes, and the next
  // frame starts there.
  r.consumed = pos + static_cast<std::size_t>(len);
  r.state = ParseState::kFrame;
  return r;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>((code >> 8) & 0xFF);
  out += static_cast<char>(code & 0xFF);
  // With the two code bytes, 123 bytes of reason reach the 125 that parse_frame allows a control
  // frame.
  out.append(reason.substr(0, 123));
  return out;
}

}  // namespace quillmar::serve::ws
