#pragma once
// The pictures a HEIF file's derived images (grids and overlays) ask libheif to allocate,
// read from the file's boxes before anything is decoded. libheif 1.15 sizes a grid's or an
// overlay's canvas from the item's own data and checks only that each side is under 32768,
// so a few hundred bytes could otherwise make it allocate gigabytes.
// Thread safety: free function; calls do not share state.
#include <cstdint>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::os {

// The sum of width x height over every grid and overlay item of `file` (0 when there is
// none). Where an item has two entries, the first holds, as in libheif. Errors:
// InvalidArgument naming the box that could not be read: a truncated or overlong box, an
// unknown item-location version or field size, more item locations or extents than
// libheif reads, a derived item's data that is short or lies outside the file.
Result<std::uint64_t> heif_derived_canvas_pixels(std::string_view file);

}  // namespace quillmar::os
