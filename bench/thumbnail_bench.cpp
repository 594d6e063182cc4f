// A thumbnail of a 24-megapixel JPEG (maxSize 400), for comparison with djpeg decoding the
// same file in full (see run_thumbnail_bench.sh). BM_WriteFixture makes the photo once in
// $QUILLMAR_BENCH_DIR (default /tmp); BM_MakeThumbnailJpeg reads it and thumbnails it, and
// reports the process's peak resident memory; BM_ThumbnailDifference compares the thumbnail
// with the one shrunk from the fully decoded picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "quillmar/resources/thumbnail.h"

namespace {

namespace fs = std::filesystem;
using quillmar::resources::DecodedImage;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

fs::path fixture() {
  const char* env = std::getenv("QUILLMAR_BENCH_DIR");
  fs::path dir = fs::path(env != nullptr ? env : "/tmp") / "quillmar-thumbnail-bench";
  fs::create_directories(dir);
  return dir / "photo24mp.jpg";
}

// Smooth gradients with fine grain, so the entropy coder has a photo's amount of work.
void BM_WriteFixture(benchmark::State& state) {
  for (auto _ : state) {
    DecodedImage img;
    img.width = kWidth, img.height = kHeight, img.type = quillmar::resources::PixelType::kRGB8;
    img.samples8.resize(std::size_t{kWidth} * kHeight * 3);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        noise = noise * 1103515245 + 12345;
        const int grain = static_cast<int>((noise >> 16) % 24) - 12;
        std::uint8_t* p = img.samples8.data() + (std::size_t{y} * kWidth + x) * 3;
        const double u = x / 6000.0, v = y / 4000.0;
        p[0] = static_cast<std::uint8_t>(std::clamp(128 + 100 * std::sin(6 * u + 2 * v) + grain, 0.0, 255.0));
        p[1] = static_cast<std::uint8_t>(std::clamp(128 + 90 * std::cos(5 * v - 3 * u) + grain, 0.0, 255.0));
        p[2] = static_cast<std::uint8_t>(std::clamp(128 + 80 * std::sin(9 * u * v) + grain, 0.0, 255.0));
      }
    }
    auto jpeg = quillmar::resources::encode_thumbnail_jpeg(img);
    if (!jpeg.ok()) {
      state.SkipWithError(jpeg.status().message().c_str());
      return;
    }
    std::ofstream(fixture(), std::ios::binary).write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  }
}
BENCHMARK(BM_WriteFixture)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MakeThumbnailJpeg(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(fixture(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    auto thumb = quillmar::resources::make_thumbnail_jpeg(data, 400);
    if (!thumb.ok()) state.SkipWithError(thumb.status().message().c_str());
    benchmark::DoNotOptimize(thumb);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(quillmar::bench::peak_rss_kib());
}
BENCHMARK(BM_MakeThumbnailJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

// The thumbnail against the one made from the fully decoded picture (decode_image, then
// shrink_image: the box filter over every pixel): both read back, and the mean absolute
// difference of each channel reported.
void BM_ThumbnailDifference(benchmark::State& state) {
  std::ifstream in(fixture(), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  std::vector<double> diff;
  for (auto _ : state) {
    auto fast = quillmar::resources::make_thumbnail_jpeg(data, 400);
    auto full = quillmar::resources::decode_image(data);
    if (!fast.ok() || !full.ok()) {
      state.SkipWithError("thumbnail");
      return;
    }
    auto slow = quillmar::resources::encode_thumbnail_jpeg(quillmar::resources::shrink_image(std::move(*full), 400));
    auto a = quillmar::resources::decode_image(*fast);
    auto b = slow.ok() ? quillmar::resources::decode_image(*slow) : slow.status();
    if (!a.ok() || !b.ok() || a->width != b->width || a->height != b->height || a->type != b->type) {
      state.SkipWithError("thumbnails differ in size or type");
      return;
    }
    const std::uint32_t channels = quillmar::resources::channel_count(a->type);
    diff.assign(channels, 0);
    for (std::size_t i = 0; i < a->samples8.size(); ++i) {
      diff[i % channels] += std::abs(int{a->samples8[i]} - int{b->samples8[i]});
    }
    for (double& d : diff) d /= static_cast<double>(a->samples8.size() / channels);
    state.counters["width"] = a->width;
    state.counters["height"] = a->height;
  }
  for (std::size_t c = 0; c < diff.size(); ++c) state.counters["mad_" + std::to_string(c)] = diff[c];
}
BENCHMARK(BM_ThumbnailDifference)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
