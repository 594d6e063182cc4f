#pragma once
// Decoding of HEIF files (HEIC, AVIF and the other ISO base media brands libheif reads):
// the primary image as 8-bit RGBA, not premultiplied, rows top to bottom.
// Thread safety: free function; calls do not share state.
#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::os {

struct HeifRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * 4 bytes per row
};

// The primary image of `data`. Refuses, before any pixel buffer exists, an image whose
// RGBA form, or whose grids' and overlays' canvases together, would exceed `max_bytes`.
// Errors: libheif's message for data it cannot read or decode;
// "WICデコード結果のサイズが不正です" for a side of 0;
// "WICバッファサイズ計算オーバーフロー" when width x 4 x height overflows 64 bits;
// "decoded image needs {n} bytes, more than the limit of {max_bytes}" above the limit;
// "the HEIF file's grids and overlays declare {n} pixels, more than the limit of {m}" when
// the canvases its derived images are put together on would exceed it in RGBA
// (m = max_bytes / 4); "the HEIF file's {part} could not be read" for boxes libheif
// accepted but that do not say where those canvases' sizes lie.
Result<HeifRgba> decode_heif_rgba(std::string_view data, std::uint64_t max_bytes);

}  // namespace quillmar::os
