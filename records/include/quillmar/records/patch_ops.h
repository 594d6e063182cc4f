#pragma once
// `DbPatchOp`: one operation of a database patch, read from the `ops` list argument of the
// clone-apply command (never written).
//
// SECURITY CONTRACT: `table`, `column`, `keyColumn`, the keys of `values`/`set` and every
// other name in an operation are data from the caller, nothing more. This reader checks
// JSON kinds only. Whoever applies an operation must check each name against the live
// schema of the clone (the table exists, the column is one of its columns) and use it only
// as a quoted identifier; cell values go in as bound parameters, never into SQL text.
//
// Forms: an object tagged by the member `kind` (anywhere in the object; every other member
// is held and then read by the kind's fields, unknown keys skipped), or an array whose
// first element is the tag and whose remaining elements are the kind's fields in order.
// Every field of every kind is required. Error texts: "internally tagged enum DbPatchOp",
// "variant identifier", "unknown variant `X`, expected one of ...", "struct variant
// DbPatchOp::<Kind> with N elements", "N elements in sequence". Value and text maps keep
// one entry per key in ascending byte order. Thread safety: plain values.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

enum class RemapPrefixOp : std::uint8_t { kReplace, kDelete };

using ValueMap = std::map<std::string, Json>;
using TextMap = std::map<std::string, std::string>;

struct UpdateCell {
  std::string table;
  std::string key_column;
  Json key_value;
  std::string column;
  Json value;
};
struct SetColumnAll {
  std::string table;
  std::string column;
  Json value;
};
struct RemapValues {
  std::string table;
  std::string column;
  TextMap map;
};
struct RemapJsonArray {
  std::string table;
  std::string column;
  TextMap map;
};
struct RemapPrefix {
  std::string table;
  std::string column;
  std::string from;
  std::string to;  // required even for kDelete
  RemapPrefixOp op = RemapPrefixOp::kReplace;
};
struct DeleteRows {
  std::string table;
  std::string column;
  std::vector<Json> values;
};
struct InsertRow {
  std::string table;
  ValueMap values;
};
struct UpdateRow {
  std::string table;
  std::string key_column;
  Json key_value;
  ValueMap set;
};
struct UpsertRow {
  std::string table;
  ValueMap values;
};
struct PurgeTrashedNotes {};
struct PatchFolio {
  std::string id;
  ValueMap set;
};

// The alternatives in their fixed order (the order of the unknown-variant message).
using DbPatchOp = std::variant<UpdateCell, SetColumnAll, RemapValues, RemapJsonArray, RemapPrefix, DeleteRows,
                               InsertRow, UpdateRow, UpsertRow, PurgeTrashedNotes, PatchFolio>;

// Reads one element of `ops`.
Result<DbPatchOp> read_dbpatchop(const Json& value);
// Reads the `op` member of `RemapPrefix`: "replace"/"delete", or a one-member object.
Result<RemapPrefixOp> read_remap_prefix_op(const Json& value);

}  // namespace quillmar::records

namespace quillmar::json {

namespace detail {

inline constexpr std::string_view kPatchOpName = "DbPatchOp";

// Presents the members held while looking for the tag as an object of their own.
template <class Node>
class HeldMembers {
 public:
  static constexpr bool kFromText = Node::kFromText;
  static constexpr bool kIsHeldMembers = true;
  struct Member {
    std::string_view key;
    Node value;
    std::size_t key_end;
  };
  HeldMembers(std::vector<Member> members, const Node& whole) : members_(std::move(members)), whole_(whole) {}
  Kind kind() const { return Kind::kObject; }
  template <class F>
  Status each_member(F&& f) const {
    for (const auto& m : members_) QM_TRY(f(m.key, m.value, m.key_end));
    return Status::Ok();
  }
  std::string describe() const { return "map"; }
  std::size_t start() const { return whole_.start(); }
  std::size_t end() const { return whole_.end(); }

 private:
  std::vector<Member> members_;
  Node whole_;
};

// The elements of an array after its first one (the tag).
template <class Node>
class AfterTag {
 public:
  static constexpr bool kFromText = Node::kFromText;
  static constexpr bool kIsHeldMembers = false;
  explicit AfterTag(const Node& whole) : whole_(whole) {}
  Kind kind() const { return Kind::kArray; }
  std::size_t size() const { return whole_.size() - 1; }
  Node at(std::size_t i) const { return whole_.at(i + 1); }
  std::string describe() const { return "sequence"; }
  std::size_t start() const { return whole_.start(); }
  std::size_t end() const { return whole_.end(); }

 private:
  Node whole_;
};

template <class Node>
Status unknown_variant(std::string_view given, std::string_view expected_list, const Node& n, ReadCtx& ctx) {
  ctx.offset = last_byte(n);
  return Status::InvalidArgument("unknown variant `" + std::string(given) + "`, expected " +
                                 std::string(expected_list));
}

}  // namespace detail

template <>
struct Codec<records::RemapPrefixOp> {
  static std::string expectation() { return "string or map"; }
  template <class Node>
  static Result<records::RemapPrefixOp> from_name(std::string_view name, const Node& n, ReadCtx& ctx) {
    if (name == "replace") return records::RemapPrefixOp::kReplace;
    if (name == "delete") return records::RemapPrefixOp::kDelete;
    return detail::unknown_variant(name, "`replace` or `delete`", n, ctx);
  }
  template <class Node>
  static Result<records::RemapPrefixOp> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() == Kind::kString) return from_name(n.str(), n, ctx);
    if (n.kind() != Kind::kObject) return invalid_type(n, expectation(), ctx);
    if (n.size() != 1) return invalid_value(n, "map with a single key", ctx);
    Result<records::RemapPrefixOp> out = Status::InvalidArgument("");
    Status st = n.each_member([&](std::string_view key, const auto& child, std::size_t) -> Status {
      out = from_name(key, child, ctx);
      if (!out.ok()) return out.status();
      const bool unit = child.kind() == Kind::kNull || (child.kind() == Kind::kObject && child.size() == 0);
      if (!unit) return invalid_type(child, "unit", ctx);
      return Status::Ok();
    });
    if (!st.ok()) return st;
    return out;
  }
};

#define QM_PATCH_KIND(Type, ...)                                         \
  template <>                                                            \
  struct RecordTraits<records::Type> {                                   \
    using R = records::Type;                                             \
    static constexpr std::string_view kVariantOf = detail::kPatchOpName; \
    static constexpr std::string_view kName = #Type;                     \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);        \
  };

QM_PATCH_KIND(UpdateCell, required("table", &R::table), required("keyColumn", &R::key_column),
              required("keyValue", &R::key_value), required("column", &R::column), required("value", &R::value))
QM_PATCH_KIND(SetColumnAll, required("table", &R::table), required("column", &R::column), required("value", &R::value))
QM_PATCH_KIND(RemapValues, required("table", &R::table), required("column", &R::column), required("map", &R::map))
QM_PATCH_KIND(RemapJsonArray, required("table", &R::table), required("column", &R::column), required("map", &R::map))
QM_PATCH_KIND(RemapPrefix, required("table", &R::table), required("column", &R::column), required("from", &R::from),
              required("to", &R::to), required("op", &R::op))
QM_PATCH_KIND(DeleteRows, required("table", &R::table), required("column", &R::column), required("values", &R::values))
QM_PATCH_KIND(InsertRow, required("table", &R::table), required("values", &R::values))
QM_PATCH_KIND(UpdateRow, required("table", &R::table), required("keyColumn", &R::key_column),
              required("keyValue", &R::key_value), required("set", &R::set))
QM_PATCH_KIND(UpsertRow, required("table", &R::table), required("values", &R::values))
QM_PATCH_KIND(PurgeTrashedNotes, )
QM_PATCH_KIND(PatchFolio, required("id", &R::id), required("set", &R::set))

#undef QM_PATCH_KIND

template <>
struct Codec<records::DbPatchOp> {
  static std::string expectation() { return "internally tagged enum DbPatchOp"; }

  template <class Node>
  static Result<records::DbPatchOp> read(const Node& n, ReadCtx& ctx) {
    if (n.kind() == Kind::kObject) {
      std::vector<typename detail::HeldMembers<Node>::Member> held;
      std::optional<std::size_t> tag;
      Status st = n.each_member([&](std::string_view key, const auto& child, std::size_t key_end) -> Status {
        if (key != "kind") {
          held.push_back({key, child, key_end});
          return Status::Ok();
        }
        if (tag) {
          ctx.offset = key_end > 0 ? key_end - 1 : 0;
          return Status::InvalidArgument("duplicate field `kind`");
        }
        auto t = read_tag(child, ctx);
        if (!t.ok()) return t.status();
        tag = *t;
        return Status::Ok();
      });
      if (!st.ok()) return st;
      if (!tag) return missing_kind(n, ctx);
      return read_kind(*tag, detail::HeldMembers<Node>(std::move(held), n), ctx, Seq{});
    }
    if (n.kind() == Kind::kArray) {
      if (n.size() == 0) return missing_kind(n, ctx);
      auto t = read_tag(n.at(0), ctx);
      if (!t.ok()) return t.status();
      return read_kind(*t, detail::AfterTag<Node>(n), ctx, Seq{});
    }
    return invalid_type(n, expectation(), ctx);
  }

 private:
  static constexpr std::size_t kKinds = std::variant_size_v<records::DbPatchOp>;
  using Seq = std::make_index_sequence<kKinds>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kKinds> names(std::index_sequence<I...>) {
    return {RecordTraits<std::variant_alternative_t<I, records::DbPatchOp>>::kName...};
  }

  template <class Node>
  static Status missing_kind(const Node& n, ReadCtx& ctx) {
    ctx.offset = last_byte(n);
    return Status::InvalidArgument("missing field `kind`");
  }

  template <class Node>
  static Result<std::size_t> read_tag(const Node& t, ReadCtx& ctx) {
    if (t.kind() != Kind::kString) return invalid_type(t, "variant identifier", ctx);
    constexpr auto all = names(Seq{});
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == t.str()) return i;
    }
    std::string list = "one of ";
    for (std::size_t i = 0; i < all.size(); ++i) list += (i ? ", `" : "`") + std::string(all[i]) + "`";
    return detail::unknown_variant(t.str(), list, t, ctx);
  }

  template <class Content, std::size_t... I>
  static Result<records::DbPatchOp> read_kind(std::size_t tag, const Content& content, ReadCtx& ctx,
                                              std::index_sequence<I...>) {
    Result<records::DbPatchOp> out = Status::InvalidArgument("");
    ((I == tag ? (out = read_one<std::variant_alternative_t<I, records::DbPatchOp>>(content, ctx), 0) : 0), ...);
    return out;
  }

  template <class K, class Content>
  static Result<records::DbPatchOp> read_one(const Content& content, ReadCtx& ctx) {
    Result<K> r = Status::InvalidArgument("");
    if constexpr (Content::kIsHeldMembers) {
      r = Codec<K>::read_object(content, ctx);
    } else {
      r = Codec<K>::read_array(content, ctx);
    }
    if (!r.ok()) return r.take_status();
    return records::DbPatchOp(std::move(r).value());
  }
};

}  // namespace quillmar::json
