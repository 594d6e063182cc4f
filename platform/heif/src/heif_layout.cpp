#include "heif_layout.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmar::os {

namespace {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t{static_cast<unsigned char>(s[0])} << 24 | std::uint32_t{static_cast<unsigned char>(s[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[2])} << 8 | std::uint32_t{static_cast<unsigned char>(s[3])};
}

// The most a derived item's data is read for: an overlay's version, flags, four fill
// values and two 32-bit sides.
constexpr std::size_t kHeadBytes = 18;

Status unreadable(const std::string& what) {
  return Status::InvalidArgument("the HEIF file's " + what + " could not be read");
}

// Big-endian fields from the front of a span, each read checked against its end.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  bool read(std::size_t bytes, std::uint64_t& value) {
    if (bytes > 8 || data_.size() - at_ < bytes) return false;
    value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(data_[at_++]);
    return true;
  }
  bool skip(std::size_t bytes) {
    if (data_.size() - at_ < bytes) return false;
    at_ += bytes;
    return true;
  }
  std::string_view rest() const { return data_.substr(at_); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

struct Box {
  std::uint32_t type = 0;
  std::string_view body;
};

// The box at the front of `span`, which it then leaves. One of size 0 runs to the end, one
// of size 1 gives a 64-bit size after its type.
Result<Box> next_box(std::string_view& span, const std::string& where) {
  Fields f(span);
  std::uint64_t size = 0, type = 0;
  if (!f.read(4, size) || !f.read(4, type)) return unreadable(where);
  std::size_t header = 8;
  if (size == 1) {
    if (!f.read(8, size)) return unreadable(where);
    header = 16;
  } else if (size == 0) {
    size = span.size();
  }
  if (size < header || size > span.size()) return unreadable(where);
  const Box box{static_cast<std::uint32_t>(type), span.substr(header, static_cast<std::size_t>(size) - header)};
  span.remove_prefix(static_cast<std::size_t>(size));
  return box;
}

// The boxes laid end to end in `span`.
Result<std::vector<Box>> boxes(std::string_view span, const std::string& where) {
  std::vector<Box> out;
  while (!span.empty()) {
    QM_ASSIGN_OR_RETURN(Box box, next_box(span, where));
    out.push_back(box);
  }
  return out;
}

// The first top-level meta box, the one libheif reads. What follows it is not looked at:
// libheif reads files that end in a few stray bytes.
Result<std::optional<Box>> top_level_meta(std::string_view file) {
  while (!file.empty()) {
    QM_ASSIGN_OR_RETURN(Box box, next_box(file, "boxes"));
    if (box.type == fourcc("meta")) return std::optional<Box>(box);
  }
  return std::optional<Box>();
}

const Box* first(const std::vector<Box>& list, std::uint32_t type) {
  auto it = std::find_if(list.begin(), list.end(), [type](const Box& b) { return b.type == type; });
  return it == list.end() ? nullptr : &*it;
}

// The items whose data declares a canvas: grids and overlays, by item number.
Result<std::map<std::uint32_t, std::uint32_t>> derived_items(const Box& iinf) {
  Fields f(iinf.body);
  std::uint64_t version = 0, count = 0;
  if (!f.read(1, version) || !f.skip(3) || !f.read(version == 0 ? 2 : 4, count)) return unreadable("item list");
  QM_ASSIGN_OR_RETURN(std::vector<Box> entries, boxes(f.rest(), "item list"));
  std::map<std::uint32_t, std::uint32_t> derived;
  std::set<std::uint64_t> seen;
  for (const Box& e : entries) {
    if (e.type != fourcc("infe")) continue;
    Fields g(e.body);
    std::uint64_t v = 0, id = 0, type = 0;
    if (!g.read(1, v) || !g.skip(3) || !g.read(v == 3 ? 4 : 2, id)) return unreadable("item entry");
    if (!seen.insert(id).second) continue;  // as in libheif, an item's first entry holds
    if (v < 2) continue;                    // entries of versions 0 and 1 carry no item type
    if (!g.skip(2) || !g.read(4, type)) return unreadable("item entry");
    if (type == fourcc("grid") || type == fourcc("iovl")) {
      derived.emplace(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(type));
    }
  }
  return derived;
}

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // as libheif reads it, 0 gives no bytes
};

struct Location {
  std::uint64_t method = 0;  // 0: offsets in the file, 1: in the idat box
  std::vector<Extent> extents;
};

bool is_field_size(std::uint64_t n) { return n == 0 || n == 4 || n == 8; }

// libheif's own limits on item locations, which bound the walk: with fields of 0 bytes an
// extent takes no room in the file.
constexpr std::uint64_t kMaxLocatedItems = 20000;
constexpr std::uint64_t kMaxExtentsPerItem = 32;

// Where the data of each item in `wanted` lies. Every entry is stepped through, so a
// malformed one anywhere is refused as libheif would.
Result<std::map<std::uint32_t, Location>> locations(const Box& iloc,
                                                    const std::map<std::uint32_t, std::uint32_t>& wanted) {
  Fields f(iloc.body);
  std::uint64_t version = 0, sizes = 0, more = 0, count = 0;
  if (!f.read(1, version) || !f.skip(3) || !f.read(1, sizes) || !f.read(1, more)) return unreadable("item locations");
  if (version > 2) return unreadable("item locations (version " + std::to_string(version) + ")");
  const std::uint64_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
  // libheif reads an extent's index only in version 2.
  const std::uint64_t index_size = version == 2 ? more & 15 : 0;
  if (!is_field_size(offset_size) || !is_field_size(length_size) || !is_field_size(base_size) ||
      !is_field_size(index_size)) {
    return unreadable("item locations (field sizes)");
  }
  if (!f.read(version < 2 ? 2 : 4, count)) return unreadable("item locations");
  if (count > kMaxLocatedItems) return unreadable("item locations (" + std::to_string(count) + " items)");
  std::map<std::uint32_t, Location> out;
  std::set<std::uint64_t> seen;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0, method = 0, base = 0, extents = 0;
    if (!f.read(version < 2 ? 2 : 4, id)) return unreadable("item locations");
    if (version >= 1 && !f.read(2, method)) return unreadable("item locations");
    if (!f.skip(2) || !f.read(base_size, base) || !f.read(2, extents)) return unreadable("item locations");
    if (extents > kMaxExtentsPerItem) return unreadable("item locations (" + std::to_string(extents) + " extents)");
    // As in libheif, an item's first location holds.
    const bool keep = wanted.count(static_cast<std::uint32_t>(id)) != 0 && seen.insert(id).second;
    Location loc;
    loc.method = method & 15;
    for (std::uint64_t e = 0; e < extents; ++e) {
      Extent x;
      if (!f.skip(index_size) || !f.read(offset_size, x.offset) || !f.read(length_size, x.length)) {
        return unreadable("item locations");
      }
      if (x.offset > UINT64_MAX - base) return unreadable("item locations (an offset past 2^64)");
      x.offset += base;
      if (keep) loc.extents.push_back(x);
    }
    if (keep) out.emplace(static_cast<std::uint32_t>(id), std::move(loc));
  }
  return out;
}

// The first bytes of an item's data, at most kHeadBytes of them.
Result<std::string> item_head(const Location& loc, std::string_view file, std::string_view idat) {
  if (loc.method > 1) return unreadable("item data (construction method " + std::to_string(loc.method) + ")");
  const std::string_view source = loc.method == 0 ? file : idat;
  std::string head;
  for (const Extent& x : loc.extents) {
    if (x.offset > source.size() || x.length > source.size() - x.offset) {
      return unreadable("item data (an extent outside the file)");
    }
    const std::string_view part = source.substr(static_cast<std::size_t>(x.offset), static_cast<std::size_t>(x.length));
    head.append(part.substr(0, kHeadBytes - head.size()));
    if (head.size() == kHeadBytes) break;
  }
  return head;
}

// The canvas a grid's or an overlay's data declares, as libheif reads it.
Result<std::uint64_t> canvas_pixels(std::uint32_t type, std::string_view head) {
  Fields f(head);
  std::uint64_t flags = 0, width = 0, height = 0;
  const bool ok = f.skip(1) && f.read(1, flags) && (type == fourcc("grid") ? f.skip(2) : f.skip(8)) &&
                  f.read(flags & 1 ? 4 : 2, width) && f.read(flags & 1 ? 4 : 2, height);
  if (!ok) return unreadable(type == fourcc("grid") ? "grid data" : "overlay data");
  return width * height;  // each side below 2^32
}

}  // namespace

Result<std::uint64_t> heif_derived_canvas_pixels(std::string_view file) {
  QM_ASSIGN_OR_RETURN(std::optional<Box> meta, top_level_meta(file));
  if (!meta || meta->body.size() < 4) return unreadable("meta box");
  QM_ASSIGN_OR_RETURN(std::vector<Box> inner, boxes(meta->body.substr(4), "meta box"));
  const Box* iinf = first(inner, fourcc("iinf"));
  if (iinf == nullptr) return std::uint64_t{0};
  QM_ASSIGN_OR_RETURN(auto derived, derived_items(*iinf));
  if (derived.empty()) return std::uint64_t{0};
  const Box* iloc = first(inner, fourcc("iloc"));
  if (iloc == nullptr) return unreadable("item locations");
  QM_ASSIGN_OR_RETURN(auto where, locations(*iloc, derived));
  const Box* idat = first(inner, fourcc("idat"));
  std::uint64_t sum = 0;
  for (const auto& [id, type] : derived) {
    auto loc = where.find(id);
    if (loc == where.end()) return unreadable("item data (item " + std::to_string(id) + " has no location)");
    QM_ASSIGN_OR_RETURN(std::string head, item_head(loc->second, file, idat == nullptr ? "" : idat->body));
    QM_ASSIGN_OR_RETURN(std::uint64_t pixels, canvas_pixels(type, head));
    sum = pixels > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + pixels;
  }
  return sum;
}

}  // namespace quillmar::os
