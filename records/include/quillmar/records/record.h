#pragma once
// Typed readers and writers of the program's records.
//
// A record type T is described once by specialising RecordTraits<T>:
//
//   template <> struct RecordTraits<EncryptedBlob> {
//     static constexpr std::string_view kName = "EncryptedBlob";
//     static constexpr auto kFields = std::make_tuple(
//         required("nonce", &EncryptedBlob::nonce),
//         required("ciphertext", &EncryptedBlob::ciphertext));
//   };
//
// The field list is the declaration order: the array-form position of each field, the
// order keys are written in and the order absent required fields are reported in.
// Value kinds follow the C++ member type (std::string text, bool, the fixed-width
// integers, std::vector list, std::map<std::string, X> map, std::pair pair, Json any,
// std::optional optional, Tolerant a value of the wrong kind read as none, another record).
// Other types specialise Codec<T>.
//
// Readers take either an in-memory Json value (members walked in key order) or JSON text
// (members walked in document order, a repeated field key is an error, and every error
// ends with " at line L column C"). A read yields the whole value or an error; nothing
// partial. Thread safety: stateless.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::json {

// ---------------------------------------------------------------------------------------
// Field descriptions.

enum class Presence : std::uint8_t {
  kRequired,
  kOptional,          // std::optional member: absent or null is none, written as null
  kOptionalOmitted,   // as kOptional, but the key is left out when there is no value
  kDefaulted,         // absent keeps the member's default value
  kDefaultedOmitted,  // as kDefaulted (an array may stop before it), left out when none
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Presence::kRequired};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  return {key, member, Presence::kOptional};
}
template <class C, class M>
constexpr Field<C, M> omitted_if_none(std::string_view key, M C::*member) {
  return {key, member, Presence::kOptionalOmitted};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::kDefaulted};
}

template <class C, class M>
constexpr Field<C, M> defaulted_omitted_if_none(std::string_view key, M C::*member) {
  return {key, member, Presence::kDefaultedOmitted};
}

template <class T>
struct RecordTraits;  // specialised per record type

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(RecordTraits<T>::kFields)>> : std::true_type {};

// ---------------------------------------------------------------------------------------
// Read sources. Both node kinds offer the same members; readers are templates over them.

struct ReadCtx {
  std::size_t offset = 0;  // where a text read stopped, for the position suffix
};

class ValueNode {
 public:
  static constexpr bool kFromText = false;
  explicit ValueNode(const Json& v) : v_(&v) {}
  Kind kind() const { return kind_of(*v_); }
  bool boolean() const { return v_->get<bool>(); }
  std::uint64_t u() const { return v_->get<std::uint64_t>(); }
  std::int64_t i() const { return v_->get<std::int64_t>(); }
  double f() const { return v_->get<double>(); }
  const std::string& str() const { return v_->get_ref<const std::string&>(); }
  std::size_t size() const { return v_->size(); }
  ValueNode at(std::size_t index) const { return ValueNode((*v_)[index]); }
  template <class F>
  Status each_member(F&& f) const {
    for (auto it = v_->begin(); it != v_->end(); ++it) {
      QM_TRY(f(std::string_view(it.key()), ValueNode(it.value()), std::size_t{0}));
    }
    return Status::Ok();
  }
  std::string describe() const { return json::describe(*v_); }
  Json to_value() const { return *v_; }
  std::size_t start() const { return 0; }
  std::size_t end() const { return 0; }

 private:
  const Json* v_;
};

class DocNode {
 public:
  static constexpr bool kFromText = true;
  explicit DocNode(const DocValue& v) : v_(&v) {}
  Kind kind() const { return v_->kind; }
  bool boolean() const { return v_->boolean; }
  std::uint64_t u() const { return v_->u; }
  std::int64_t i() const { return v_->i; }
  double f() const { return v_->f; }
  const std::string& str() const { return v_->str; }
  std::size_t size() const { return v_->kind == Kind::kArray ? v_->elements.size() : v_->keys.size(); }
  DocNode at(std::size_t index) const { return DocNode(v_->elements[index]); }
  template <class F>
  Status each_member(F&& f) const {
    for (std::size_t k = 0; k < v_->keys.size(); ++k) {
      QM_TRY(f(std::string_view(v_->keys[k].text), DocNode(v_->member_values[k]), v_->keys[k].end));
    }
    return Status::Ok();
  }
  std::string describe() const { return json::describe(*v_); }
  Json to_value() const { return to_json(*v_); }
  std::size_t start() const { return v_->start; }
  std::size_t end() const { return v_->end; }

 private:
  const DocValue* v_;
};

// The last byte of a value read from text (its end for errors found after reading it).
template <class Node>
std::size_t last_byte(const Node& n) {
  return n.end() > 0 ? n.end() - 1 : 0;
}

// Reader error constructors; `ctx.offset` records the position for text reads.
template <class Node>
Status invalid_type(const Node& n, std::string_view expected, ReadCtx& ctx) {
  ctx.offset = last_byte(n);
  return Status::InvalidArgument("invalid type: " + n.describe() + ", expected " + std::string(expected));
}
template <class Node>
Status invalid_value(const Node& n, std::string_view expected, ReadCtx& ctx) {
  ctx.offset = last_byte(n);
  return Status::InvalidArgument("invalid value: " + n.describe() + ", expected " + std::string(expected));
}
inline Status invalid_length(std::size_t n, std::string_view expected) {
  return Status::InvalidArgument("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------
// Codecs: read, write (compact text), to_value and the expectation text of each kind.

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expectation() { return "a string"; }
  template <class Node>
  static Result<std::string> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() != Kind::kString) return invalid_type(n, expectation(), ctx);
    return n.str();
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string expectation() { return "a boolean"; }
  template <class Node>
  static Result<bool> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() != Kind::kBool) return invalid_type(n, expectation(), ctx);
    return n.boolean();
  }
  static void write(std::string& out, bool v) { out += v ? std::string_view("true") : std::string_view("false"); }
  static Json to_value(bool v) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static std::string expectation() { return std::string(integer_name<T>()); }
  template <class Node>
  static Result<T> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() == Kind::kUnsigned) {
      if (n.u() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value(n, expectation(), ctx);
      return static_cast<T>(n.u());
    }
    if (n.kind() == Kind::kSigned) {
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(n, expectation(), ctx);
      } else {
        if (n.i() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return invalid_value(n, expectation(), ctx);
        return static_cast<T>(n.i());
      }
    }
    return invalid_type(n, expectation(), ctx);
  }
  static void write(std::string& out, T v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  }
  static Json to_value(T v) { return v; }
};

template <>
struct Codec<double> {
  static std::string expectation() { return "f64"; }
  template <class Node>
  static Result<double> read(const Node& n, ReadCtx& ctx) {
    switch (n.kind()) {
      case Kind::kFloat:
        return n.f();
      case Kind::kUnsigned:
        return static_cast<double>(n.u());
      case Kind::kSigned:
        return static_cast<double>(n.i());
      default:
        return invalid_type(n, expectation(), ctx);
    }
  }
  static void write(std::string& out, double v) { write_json(out, Json(v)); }
  static Json to_value(double v) { return v; }
};

template <>
struct Codec<Json> {
  static std::string expectation() { return "any valid JSON value"; }
  template <class Node>
  static Result<Json> read(const Node& n, ReadCtx&) {
    return n.to_value();
  }
  static void write(std::string& out, const Json& v) { write_json(out, v); }
  static Json to_value(const Json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expectation() { return Codec<T>::expectation(); }
  template <class Node>
  static Result<std::optional<T>> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() == Kind::kNull) return std::optional<T>();
    auto r = Codec<T>::read(n, ctx);
    if (!r.ok()) return r.take_status();
    return std::optional<T>(std::move(r).value());
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out += std::string_view("null");
  }
  static Json to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Json(nullptr); }
};

// A member of a format whose readers pass over a value of the wrong kind: it reads as T when
// the JSON value is one, and as none (never an error) otherwise; none is written as null.
template <class T>
struct Tolerant {
  std::optional<T> value;
};

template <class T>
struct Codec<Tolerant<T>> {
  static std::string expectation() { return Codec<T>::expectation(); }
  template <class Node>
  static Result<Tolerant<T>> read(const Node& n, ReadCtx& ctx) {
    ReadCtx own = ctx;  // a refused value leaves no error position behind
    auto r = Codec<T>::read(n, own);
    if (!r.ok()) return Tolerant<T>{};
    return Tolerant<T>{std::move(r).value()};
  }
  static void write(std::string& out, const Tolerant<T>& v) { Codec<std::optional<T>>::write(out, v.value); }
  static Json to_value(const Tolerant<T>& v) { return Codec<std::optional<T>>::to_value(v.value); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expectation() { return "a sequence"; }
  template <class Node>
  static Result<std::vector<T>> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() != Kind::kArray) return invalid_type(n, expectation(), ctx);
    std::vector<T> out;
    out.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto r = Codec<T>::read(n.at(i), ctx);
      if (!r.ok()) return r.take_status();
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  static Json to_value(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expectation() { return "a map"; }
  template <class Node>
  static Result<std::map<std::string, T>> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() != Kind::kObject) return invalid_type(n, expectation(), ctx);
    std::map<std::string, T> out;
    Status st = n.each_member([&](std::string_view key, const auto& child, std::size_t) -> Status {
      auto r = Codec<T>::read(child, ctx);
      if (!r.ok()) return r.take_status();
      out.insert_or_assign(std::string(key), std::move(r).value());
      return Status::Ok();
    });
    if (!st.ok()) return st;
    return out;
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, e);
    }
    out += '}';
  }
  static Json to_value(const std::map<std::string, T>& v) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::to_value(e);
    return o;
  }
};

// Elements left over after the last expected one: a value read reports the total count,
// a text read stops at the first extra element.
template <class Node>
Status leftover_elements(const Node& n, std::size_t expected_count, ReadCtx& ctx) {
  if constexpr (Node::kFromText) {
    ctx.offset = n.at(expected_count).start();
    return Status::InvalidArgument("trailing characters");
  } else {
    (void)expected_count;
    (void)ctx;
    return invalid_length(n.size(), "fewer elements in array");
  }
}

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string expectation() { return "a tuple of size 2"; }
  template <class Node>
  static Result<std::pair<A, B>> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() != Kind::kArray) return invalid_type(n, expectation(), ctx);
    if (n.size() < 1) {
      ctx.offset = last_byte(n);
      return invalid_length(0, expectation());
    }
    auto a = Codec<A>::read(n.at(0), ctx);
    if (!a.ok()) return a.take_status();
    if (n.size() < 2) {
      ctx.offset = last_byte(n);
      return invalid_length(1, expectation());
    }
    auto b = Codec<B>::read(n.at(1), ctx);
    if (!b.ok()) return b.take_status();
    if (n.size() > 2) return leftover_elements(n, 2, ctx);
    return std::pair<A, B>(std::move(a).value(), std::move(b).value());
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out += '[';
    Codec<A>::write(out, v.first);
    out += ',';
    Codec<B>::write(out, v.second);
    out += ']';
  }
  static Json to_value(const std::pair<A, B>& v) {
    return Json::array({Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
  }
};

// ---------------------------------------------------------------------------------------
// Records.

// A record that is one alternative of a tagged enumeration names it in
// `RecordTraits<T>::kVariantOf`; its texts then read "struct variant Enum::Name".
template <class T, class = void>
struct IsVariantRecord : std::false_type {};
template <class T>
struct IsVariantRecord<T, std::void_t<decltype(RecordTraits<T>::kVariantOf)>> : std::true_type {};

template <class T>
std::string struct_text() {
  if constexpr (IsVariantRecord<T>::value) {
    return "struct variant " + std::string(RecordTraits<T>::kVariantOf) + "::" + std::string(RecordTraits<T>::kName);
  } else {
    return "struct " + std::string(RecordTraits<T>::kName);
  }
}
template <class T>
std::string struct_array_text() {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::kFields)>>;
  return struct_text<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T, class Node, class F, std::size_t I = 0>
Status read_field_at(std::size_t index, T& rec, const F& field, const Node& n, ReadCtx& ctx) {
  using M = std::remove_reference_t<decltype(rec.*(field.member))>;
  (void)index;
  auto r = Codec<M>::read(n, ctx);
  if (!r.ok()) return r.take_status();
  rec.*(field.member) = std::move(r).value();
  return Status::Ok();
}

template <class T, std::size_t... I>
constexpr std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
  constexpr auto& fields = RecordTraits<T>::kFields;
  (void)key;  // a record without fields names no key
  std::size_t found = sizeof...(I);
  ((found == sizeof...(I) && std::get<I>(fields).key == key ? (found = I, 0) : 0), ...);
  return found;
}

template <class T, class Node, std::size_t... I>
Status read_field_by_index(std::size_t index, T& rec, const Node& n, ReadCtx& ctx, std::index_sequence<I...>) {
  constexpr auto& fields = RecordTraits<T>::kFields;
  Status st;
  ((I == index ? (st = read_field_at(I, rec, std::get<I>(fields), n, ctx), 0) : 0), ...);
  return st;
}

// True when the writer's escaping would leave `key` unchanged: printable ASCII without a
// quote or backslash.
constexpr bool is_plain_key(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `,"key":` for a plain key of N bytes.
template <std::size_t N>
constexpr std::array<char, N + 4> member_piece(std::string_view key) {
  std::array<char, N + 4> piece{};
  piece[0] = ',';
  piece[1] = '"';
  for (std::size_t i = 0; i < N; ++i) piece[i + 2] = key[i];
  piece[N + 2] = '"';
  piece[N + 3] = ':';
  return piece;
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
  static constexpr auto& fields() { return RecordTraits<T>::kFields; }
  static constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::kFields)>>;
  using Seq = std::make_index_sequence<kCount>;

  static std::string expectation() { return struct_text<T>(); }

  template <class Node>
  static Result<T> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() == Kind::kObject) return read_object(n, ctx);
    if (n.kind() == Kind::kArray) return read_array(n, ctx);
    return invalid_type(n, expectation(), ctx);
  }

  template <class Node>
  static Result<T> read_object(const Node& n, ReadCtx& ctx) {
    T rec{};
    bool seen[kCount > 0 ? kCount : 1] = {};
    Status st = n.each_member([&](std::string_view key, const auto& child, std::size_t key_end) -> Status {
      std::size_t idx = detail::field_index<T>(key, Seq{});
      if (idx == kCount) return Status::Ok();  // unknown member: skipped
      if (seen[idx]) {
        ctx.offset = key_end > 0 ? key_end - 1 : 0;
        return Status::InvalidArgument("duplicate field `" + std::string(key) + "`");
      }
      seen[idx] = true;
      return detail::read_field_by_index(idx, rec, child, ctx, Seq{});
    });
    if (!st.ok()) return st;
    Status missing;
    check_missing(seen, missing, Seq{});
    if (!missing.ok()) {
      ctx.offset = last_byte(n);
      return missing;
    }
    return rec;
  }

  template <class Node>
  static Result<T> read_array(const Node& n, ReadCtx& ctx) {
    T rec{};
    Status st;
    bool done = false;
    read_elements(rec, n, ctx, st, done, Seq{});
    if (!st.ok()) return st;
    if (n.size() > kCount) {
      if constexpr (IsVariantRecord<T>::value) {
        // A variant's content counts its own elements, after the tag.
        return invalid_length(n.size(), std::to_string(kCount) + " elements in sequence");
      } else {
        return leftover_elements(n, kCount, ctx);
      }
    }
    return rec;
  }

  static void write(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    write_fields(out, rec, first, Seq{});
    out += '}';
  }

  static Json to_value(const T& rec) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { (value_field(o, rec, f), ...); }, fields());
    return o;
  }

 private:
  template <std::size_t... I>
  static void check_missing(const bool* seen, Status& missing, std::index_sequence<I...>) {
    ((missing.ok() && !seen[I] && std::get<I>(fields()).presence == Presence::kRequired
          ? (missing = Status::InvalidArgument("missing field `" + std::string(std::get<I>(fields()).key) + "`"), 0)
          : 0),
     ...);
  }

  template <class Node, std::size_t... I>
  static void read_elements(T& rec, const Node& n, ReadCtx& ctx, Status& st, bool& done, std::index_sequence<I...>) {
    (read_element<I>(rec, n, ctx, st, done), ...);
  }

  template <std::size_t I, class Node>
  static void read_element(T& rec, const Node& n, ReadCtx& ctx, Status& st, bool& done) {
    if (!st.ok() || done) return;
    const auto& f = std::get<I>(fields());
    if (I >= n.size()) {
      // Remaining fields: defaulted ones keep their default; the first other one fails.
      if (f.presence == Presence::kDefaulted || f.presence == Presence::kDefaultedOmitted) return;
      ctx.offset = last_byte(n);
      st = invalid_length(I, struct_array_text<T>());
      done = true;
      return;
    }
    st = detail::read_field_at(I, rec, f, n.at(I), ctx);
  }

  template <std::size_t... I>
  static void write_fields(std::string& out, const T& rec, bool& first, std::index_sequence<I...>) {
    (write_field<I>(out, rec, first), ...);
  }

  template <std::size_t I>
  static void write_field(std::string& out, const T& rec, bool& first) {
    constexpr const auto& f = std::get<I>(fields());
    const auto& v = rec.*(f.member);
    using M = std::decay_t<decltype(v)>;
    if constexpr (detail::IsOptional<M>::value) {
      if ((f.presence == Presence::kOptionalOmitted || f.presence == Presence::kDefaultedOmitted) && !v) return;
    }
    // A key that escaping leaves as it is goes out with its quotes, colon and the comma
    // before it as one piece made at compile time: in a long list of small records the keys
    // are most of the text.
    if constexpr (detail::is_plain_key(f.key)) {
      static constexpr auto kPiece = detail::member_piece<f.key.size()>(f.key);
      out.append(kPiece.data() + (first ? 1 : 0), kPiece.size() - (first ? 1 : 0));
    } else {
      if (!first) out += ',';
      write_string(out, f.key);
      out += ':';
    }
    first = false;
    Codec<M>::write(out, v);
  }

  template <class F>
  static void value_field(Json& o, const T& rec, const F& f) {
    const auto& v = rec.*(f.member);
    using M = std::decay_t<decltype(v)>;
    if constexpr (detail::IsOptional<M>::value) {
      if ((f.presence == Presence::kOptionalOmitted || f.presence == Presence::kDefaultedOmitted) && !v) return;
    }
    o[std::string(f.key)] = Codec<M>::to_value(v);
  }
};

// ---------------------------------------------------------------------------------------
// Entry points.

// Reads T from an in-memory value. Errors carry no position.
template <class T>
Result<T> read_value(const Json& v) {
  ReadCtx ctx;
  return Codec<T>::read(ValueNode(v), ctx);
}

// Reads T from a whole JSON text document; errors end with " at line L column C".
template <class T>
Result<T> read_text(std::string_view text) {
  DocValue doc;
  SyntaxError syntax;
  if (!parse_document(text, doc, syntax)) {
    return Status::InvalidArgument(syntax.reason + position_suffix(text, syntax.offset));
  }
  ReadCtx ctx;
  auto r = Codec<T>::read(DocNode(doc), ctx);
  if (!r.ok()) return Status::InvalidArgument(r.status().message() + position_suffix(text, ctx.offset));
  return r;
}

// Appends the compact JSON text of `v`.
template <class T>
void write(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}
template <class T>
std::string to_text(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}
// Builds `v` into a JSON value (objects then hold their keys sorted).
template <class T>
Json to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quillmar::json
