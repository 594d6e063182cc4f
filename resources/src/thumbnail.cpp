#include "quillmar/resources/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "jpeg_codec.h"

namespace quillmar::resources {

namespace {

// Box filter over rows fed in order. Coordinates are scaled so that both grids are whole
// numbers: source pixel i spans [i*t, (i+1)*t) and target pixel j spans [j*s, (j+1)*s) for
// source length s and target length t, so every overlap, and so every weight, is exact.
// Rows are summed first (whole rows in integers, the one or two rows a target row shares
// with its neighbour weighted), and each target row is reduced across once: the
// horizontal pass, the costly one, runs per target row rather than per source row.
template <class T, std::uint32_t C>
class BoxShrinker final {
 public:
  BoxShrinker(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th)
      : sh_(sh),
        th_(th),
        full_weight_(static_cast<float>(static_cast<double>(th) / sh)),
        sum_(std::size_t{sw} * C),
        cur_(sum_.size()),
        next_(sum_.size()) {
    out_.reserve(std::size_t{tw} * th * C);
    for (std::uint32_t j = 0; j < tw; ++j) {
      const std::uint64_t lo = std::uint64_t{j} * sw, hi = lo + sw;
      Span span{static_cast<std::uint32_t>(lo / tw), 0, static_cast<std::uint32_t>(weights_.size())};
      for (std::uint64_t i = span.first; i * tw < hi && i < sw; ++i, ++span.count) {
        const std::uint64_t a = std::max(lo, i * tw), b = std::min(hi, (i + 1) * tw);
        weights_.push_back(static_cast<float>(static_cast<double>(b - a) / sw));
      }
      spans_.push_back(span);
    }
  }
  BoxShrinker(const BoxShrinker&) = delete;
  BoxShrinker& operator=(const BoxShrinker&) = delete;

  void add_row(const T* row) {
    // The source row spans [y*th, (y+1)*th); the current target row ends at (t+1)*sh.
    const std::uint64_t lo = std::uint64_t{y_} * th_, hi = lo + th_, end = std::uint64_t{t_ + 1} * sh_;
    if (hi <= end || t_ + 1 >= th_) {
      for (std::size_t i = 0; i < sum_.size(); ++i) sum_[i] = static_cast<Sum>(sum_[i] + row[i]);
      if (++summed_ == kFoldEvery) fold();
    } else {
      add(cur_, row, static_cast<float>(static_cast<double>(end - lo) / sh_));
      add(next_, row, static_cast<float>(static_cast<double>(hi - end) / sh_));
    }
    ++y_;
    if (hi >= end && t_ < th_) emit();
  }

  std::vector<T> take() { return std::move(out_); }

 private:
  struct Span {
    std::uint32_t first, count, weights_at;
  };
  // The narrowest integer sums that stay exact for kFoldEvery rows (max x rows < 2^bits),
  // so the compiler packs the most samples into each vector add.
  using Sum = std::conditional_t<sizeof(T) == 1, std::uint16_t, std::uint32_t>;
  static constexpr std::uint32_t kFoldEvery = sizeof(T) == 1 ? 257 : 65537;

  static void add(std::vector<float>& into, const T* row, float weight) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] += weight * static_cast<float>(row[i]);
  }
  void fold() {
    for (std::size_t i = 0; i < sum_.size(); ++i) {
      cur_[i] += full_weight_ * static_cast<float>(sum_[i]);
      sum_[i] = 0;
    }
    summed_ = 0;
  }
  void emit() {
    fold();
    constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
    for (const Span& span : spans_) {
      float acc[C] = {};
      const float* px = cur_.data() + std::size_t{span.first} * C;
      const float* w = weights_.data() + span.weights_at;
      for (std::uint32_t k = 0; k < span.count; ++k, px += C) {
        for (std::uint32_t c = 0; c < C; ++c) acc[c] += w[k] * px[c];
      }
      for (std::uint32_t c = 0; c < C; ++c) out_.push_back(static_cast<T>(std::clamp(std::round(acc[c]), 0.0f, kMax)));
    }
    cur_.swap(next_);
    std::fill(next_.begin(), next_.end(), 0.0f);
    ++t_;
  }

  std::uint32_t sh_, th_;
  float full_weight_;
  std::uint32_t y_ = 0, t_ = 0, summed_ = 0;
  std::vector<Span> spans_;
  std::vector<float> weights_;
  std::vector<Sum> sum_;
  std::vector<float> cur_, next_;
  std::vector<T> out_;
};

template <class T, std::uint32_t C>
std::vector<T> shrink_samples(const std::vector<T>& in, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                              std::uint32_t th) {
  BoxShrinker<T, C> shrinker(w, h, tw, th);
  for (std::uint32_t y = 0; y < h; ++y) shrinker.add_row(in.data() + std::size_t{y} * w * C);
  return shrinker.take();
}

template <class T>
std::vector<T> shrink_any(const std::vector<T>& in, std::uint32_t channels, std::uint32_t w, std::uint32_t h,
                          std::uint32_t tw, std::uint32_t th) {
  switch (channels) {
    case 1:
      return shrink_samples<T, 1>(in, w, h, tw, th);
    case 2:
      return shrink_samples<T, 2>(in, w, h, tw, th);
    case 3:
      return shrink_samples<T, 3>(in, w, h, tw, th);
    default:
      return shrink_samples<T, 4>(in, w, h, tw, th);
  }
}

// Rows of one JPEG shrunk as the decoder gives them, so the full picture is never held.
struct StreamedShrink {
  std::uint32_t max_size;
  std::uint32_t full_width = 0, full_height = 0;  // the picture's sides before the decoder's scaling
  DecodedImage image;
  std::unique_ptr<BoxShrinker<std::uint8_t, 1>> grey;
  std::unique_ptr<BoxShrinker<std::uint8_t, 3>> rgb;
  std::size_t stride = 0, offset = 0;
};

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_size) {
  if (max_size >= width && max_size >= height) return {width, height};
  const double r = std::min(static_cast<double>(max_size) / width, static_cast<double>(max_size) / height);
  auto side = [r](std::uint32_t n) {
    const double v = std::round(n * r);  // half away from zero
    return v < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(v);
  };
  return {side(width), side(height)};
}

DecodedImage shrink_image(DecodedImage image, std::uint32_t max_size) {
  const auto [tw, th] = thumbnail_size(image.width, image.height, max_size);
  if (tw == image.width && th == image.height) return image;
  const std::uint32_t channels = channel_count(image.type);
  DecodedImage out;
  out.width = tw, out.height = th, out.type = image.type;
  if (is_16_bit(image.type)) {
    out.samples16 = shrink_any(image.samples16, channels, image.width, image.height, tw, th);
  } else {
    out.samples8 = shrink_any(image.samples8, channels, image.width, image.height, tw, th);
  }
  return out;
}

Result<std::string> encode_thumbnail_jpeg(const DecodedImage& image) {
  const std::uint32_t channels = channel_count(image.type);
  const std::uint32_t kept = channels <= 2 ? 1 : 3;  // alpha dropped, never blended
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> converted;
  const std::uint8_t* samples = image.samples8.data();
  if (is_16_bit(image.type) || kept != channels) {
    converted.resize(pixels * kept);
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::uint32_t c = 0; c < kept; ++c) {
        converted[p * kept + c] =
            is_16_bit(image.type) ? to8(image.samples16[p * channels + c]) : image.samples8[p * channels + c];
      }
    }
    samples = converted.data();
  }
  auto jpeg = detail::encode_jpeg(samples, image.width, image.height, kept);
  if (!jpeg.ok()) return Status::InvalidArgument("JPEGエンコードエラー: " + jpeg.status().message());
  return jpeg;
}

Result<std::string> make_thumbnail_jpeg(std::string_view data, std::uint32_t max_size) {
  if (sniff_image_format(data) == ImageFormat::kJpeg) {
    StreamedShrink s{max_size};
    detail::JpegRows rows;
    // The decoder's own DCT scaling does the first, coarse part of the shrinking; the box
    // filter takes the rows it gives to the thumbnail's exact sides.
    rows.cover = [&s](std::uint32_t w, std::uint32_t h) {
      s.full_width = w, s.full_height = h;
      return thumbnail_size(w, h, s.max_size);
    };
    rows.begin = [&s](std::uint32_t w, std::uint32_t h, PixelType type) {
      const std::uint32_t channels = channel_count(type);
      // The limit stays that of the whole picture, as without the scaling.
      if (std::string r = decoded_size_refusal(s.full_width, s.full_height, channels); !r.empty()) {
        return Status::InvalidArgument(r);
      }
      const auto [tw, th] = thumbnail_size(s.full_width, s.full_height, s.max_size);
      s.image.width = tw, s.image.height = th, s.image.type = type;
      s.stride = std::size_t{w} * channels;
      if (tw == w && th == h) {
        s.image.samples8.resize(s.stride * h);
      } else if (channels == 1) {
        s.grey = std::make_unique<BoxShrinker<std::uint8_t, 1>>(w, h, tw, th);
      } else {
        s.rgb = std::make_unique<BoxShrinker<std::uint8_t, 3>>(w, h, tw, th);
      }
      return Status::Ok();
    };
    rows.row = [&s](const std::uint8_t* row) {
      if (s.grey) {
        s.grey->add_row(row);
      } else if (s.rgb) {
        s.rgb->add_row(row);
      } else {
        std::copy(row, row + s.stride, s.image.samples8.data() + s.offset);
        s.offset += s.stride;
      }
    };
    if (detail::decode_jpeg_rows(data, rows).ok()) {
      if (s.grey) s.image.samples8 = s.grey->take();
      if (s.rgb) s.image.samples8 = s.rgb->take();
      return encode_thumbnail_jpeg(s.image);
    }
    // A JPEG that does not decode takes the ordinary path for its error text.
  }
  QM_ASSIGN_OR_RETURN(DecodedImage image, decode_image(data));
  return encode_thumbnail_jpeg(shrink_image(std::move(image), max_size));
}

}  // namespace quillmar::resources
