/*
 * Helpers shared by the key commands: one takes a secret argument out of an invocation as
 * SecretBytes, the other wraps a handler so that poisoned-lock errors also reach stderr.
 */
#include "command_support.h"

#include <fmt/core.h>

namespace quillmar::keys {
namespace {

// The kind of a JSON value as the reader errors name it, without the value itself.
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

// The reference reaches the string inside the JSON value, so the wipe clears that buffer and not a
// copy; it must follow the construction of the result. A wrong type is reported by kind only,
// which keeps the value out of the error text.
Result<SecretBytes> secret_arg(shell::Invocation& inv, std::string_view key) {
  QM_ASSIGN_OR_RETURN(Json value, inv.take_arg(key));
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    SecretBytes out(crypto::as_bytes(text));
    crypto::wipe(text);
    return out;
  }
  return Status::InvalidArgument("invalid args `" + std::string(key) + "` for command `" + inv.command() +
                                 "`: invalid type: " + kind_of(value) + ", expected a string");
}

// The reply passes through unchanged; other errors are not logged.
shell::Handler key_command(shell::Reply (*handler)(shell::Invocation&)) {
  return [handler](shell::Invocation& inv) -> shell::Reply {
    shell::Reply reply = handler(inv);
    if (!reply.ok() && reply.status().message().starts_with("mutex poisoned: ")) {
      fmt::print(stderr, "[{}] {}\n", inv.command(), reply.status().message());
    }
    return reply;
  };
}

}  // namespace quillmar::keys
