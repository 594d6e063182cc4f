#pragma once
// The largest message a host takes from a window: a line of the headless host's input or
// a message on the serve host's socket. Byte payloads (attachments, images) travel inside
// such messages, so the limit leaves them room while bounding what one message can make
// the program hold.

#include <cstddef>

namespace quillmar::shell {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

}  // namespace quillmar::shell
