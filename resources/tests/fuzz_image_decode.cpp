// libFuzzer target (built with -DQUILLMAR_FUZZ=ON, see scripts/fuzz.sh): the image decoders
// the thumbnails and the image answers use (JPEG, PNG, GIF, WebP, BMP by signature, HEIF as
// the fallback) and the thumbnail path, which streams JPEG rows through its own shrinker.
// Whatever the bytes, a picture or an error comes back, and a picture holds the samples its
// sides and pixel type say (a GIF frame may have a side of 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmar/resources/image_decode.h"
#include "quillmar/resources/thumbnail.h"

namespace {

constexpr std::uint64_t kThumbnailPixels = std::uint64_t{1} << 22;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar::resources;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sniff_image_format(bytes);
  has_heif_brand(bytes);
  auto image = decode_image(bytes);
  if (image.ok()) {
    const std::size_t samples = std::size_t{image->width} * image->height * channel_count(image->type);
    require(is_16_bit(image->type) ? image->samples16.size() == samples : image->samples8.size() == samples);
    // A few bytes may declare a picture of hundreds of megabytes, which the decoders allow;
    // shrinking one takes seconds under the sanitizers and finds nothing a small one would
    // not, so only pictures of up to 4 Mpx go on to the thumbnail paths.
    if (std::uint64_t{image->width} * image->height > kThumbnailPixels) return 0;
    const DecodedImage small = shrink_image(std::move(*image), 16);
    require(small.width <= 16 && small.height <= 16);
  }
  (void)make_thumbnail_jpeg(bytes, 24);
  return 0;
}
