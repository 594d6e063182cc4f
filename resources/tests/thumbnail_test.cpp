// Decoding, shrinking and encoding of thumbnails over small images made by the image
// libraries themselves; every output JPEG is read back with libjpeg.
#include "quillmar/resources/thumbnail.h"

#include <gtest/gtest.h>

#include <cmath>

#include "image_fixtures.h"
#include "quillmar/records/base64.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

namespace fx = fixtures;

// What libjpeg finds in a thumbnail.
struct JpegView {
  // Size and component count are libjpeg's output values, so a grey thumbnail gives 1 and a colour
  // one 3.
  std::uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<int> markers;  // every marker code before the scan
  // The 64 divisors of table slots 0 and 1. chroma_q stays empty when the file has no second
  // table, as with a grey thumbnail.
  std::vector<std::uint16_t> luma_q, chroma_q;
  // One average per component, over all pixels.
  std::vector<double> mean;
};

// Looks at the data twice: first it walks the marker segments by hand, because the test wants to
// know which ones are present, then libjpeg decodes the picture. The data must be a valid JPEG,
// since the standard error handler ends the whole process on a fatal error.
JpegView read_jpeg(const std::string& data) {
  JpegView v;
  // Starts behind the two bytes of the start-of-image marker. Each turn needs four more bytes, two
  // for the marker and two for its length.
  for (std::size_t at = 2; at + 4 <= data.size() && static_cast<unsigned char>(data[at]) == 0xFF;) {
    const int code = static_cast<unsigned char>(data[at + 1]);
    v.markers.push_back(code);
    // Compressed data follows the scan header and has no lengths to step over, so the walk ends
    // here.
    if (code == 0xDA) break;
    // The length is big-endian and counts its own two bytes but not the marker's. A first segment
    // of length 16 thus puts the next marker at 2 + 2 + 16 = 20.
    at += 2 + (static_cast<unsigned char>(data[at + 2]) << 8 | static_cast<unsigned char>(data[at + 3]));
  }
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&c, TRUE);
  // The tables are there once the header has been read; an unused slot is a null pointer. libjpeg
  // holds them in natural order, the same order as the tables below.
  for (int t = 0; t < 2; ++t) {
    if (c.quant_tbl_ptrs[t] == nullptr) continue;
    auto& into = t == 0 ? v.luma_q : v.chroma_q;
    into.assign(c.quant_tbl_ptrs[t]->quantval, c.quant_tbl_ptrs[t]->quantval + 64);
  }
  jpeg_start_decompress(&c);
  v.width = c.output_width, v.height = c.output_height, v.components = c.output_components;
  v.mean.assign(static_cast<std::size_t>(v.components), 0);
  std::vector<unsigned char> row(std::size_t{v.width} * v.components);
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&c, &r, 1);
    // Samples are interleaved, so the remainder picks the channel: with three components, bytes 0,
    // 3 and 6 of a row all add to the first.
    for (std::size_t i = 0; i < row.size(); ++i) v.mean[i % v.components] += row[i];
  }
  for (double& m : v.mean) m /= static_cast<double>(v.width) * v.height;
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return v;
}

// The example tables of the JPEG standard (natural order) at quality 75.
std::vector<std::uint16_t> quality75(const std::vector<int>& base) {
  std::vector<std::uint16_t> out;
  // Quality 75 scales the base tables by 200 - 2 * 75 = 50 percent, rounded: 16 gives 850 / 100 =
  // 8, and 11 gives 600 / 100 = 6. A divisor may not be 0, hence the lower bound of 1.
  for (int q : base) out.push_back(static_cast<std::uint16_t>(std::max(1, (q * 50 + 50) / 100)));
  return out;
}
const std::vector<int> kLuma = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Fills the table with 99 and then sets the 4 x 4 corner of low frequencies, the only part with
// other values. Row 3, column 0 lands at index 3 * 8 + 0 = 24 and gets 47.
std::vector<int> chroma() {
  std::vector<int> t(64, 99);
  const int top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) t[static_cast<std::size_t>(y * 8 + x)] = top[y][x];
  }
  return t;
}

std::string cut(std::string s, std::size_t n) { return s.substr(0, n); }
// Writes the box size exactly as given and never works it out, so a test can declare a box shorter
// or longer than its data. The major brand is at byte 8, four zero bytes of minor version follow
// at 12, and the compatible brands start at 16.
std::string ftyp(std::uint32_t box, const std::string& major, const std::string& rest) {
  std::string s;
  fx::put_be(s, box, 4);
  return s + "ftyp" + major + std::string(4, '\0') + rest;
}
// The explicit length keeps the zero bytes, at which a plain literal would end. In its test case,
// colour 1 is 0x0AC81E, so the expected means are 10, 200 and 30.
std::string rle8_rows() {  // 4 x 2, each row a run of four index-1 pixels
  return std::string("\x04\x01\x00\x00\x04\x01\x00\x01", 8);
}

TEST(Thumbnail, FormatsSizesAndErrors) {
  const std::string kPrefix = "画像デコードエラー: ";
  const std::string kUnknown = kPrefix + "the image format could not be determined";
  // Strongly varying pixels compress badly, so this file has more scan data to cut into than a
  // solid picture would have.
  const std::string noisy = fx::jpeg(64, 64, 3, [](std::uint32_t x, std::uint32_t y) {
    return std::vector<int>{static_cast<int>(x * 37 % 256), static_cast<int>(y * 91 % 256),
                            static_cast<int>((x ^ y) * 13 % 256)};
  });
  // One input and what should come of it. A case with an error text leaves size, components and
  // means at zero or empty, because the loop never looks at them.
  struct Case {
    std::string name;
    std::string data;
    std::uint32_t max;
    std::uint32_t width, height;
    int components;
    std::vector<int> mean;  // expected channel means of the thumbnail
    std::string error;      // the start of the expected error text; "" for success
  };
  // Solid colours survive shrinking, so a mean can be checked directly. 16-bit samples come down
  // to 8 bits by 257: 0x8080 gives 128 and 0x4040 gives 64. Alpha is dropped and not blended, so
  // the fully transparent PNG still shows 200, 20, 20. BMP pixels are stored blue first, which
  // turns the bytes 0x32, 0x64, 0x96 into 150, 100, 50. The two pictures of 70000 x 70000 carry
  // next to no data, so they have to be refused from their headers.
  const Case cases[] = {
      {"jpeg", fx::jpeg(640, 480, 3, fx::solid({30, 120, 200})), 400, 400, 300, 3, {30, 120, 200}, ""},
      {"jpeg that fits", fx::jpeg(300, 300, 3, fx::solid({90, 90, 90})), 300, 300, 300, 3, {90, 90, 90}, ""},
      {"jpeg rotation not applied",
       fx::with_exif_rotation(fx::jpeg(640, 320, 3, fx::solid({10, 10, 10}))),
       400,
       400,
       200,
       3,
       {10, 10, 10},
       ""},
      {"grey jpeg, max 0", fx::jpeg(100, 50, 1, fx::solid({77})), 0, 1, 1, 1, {77}, ""},
      {"truncated jpeg", cut(noisy, noisy.size() / 2), 400, 0, 0, 0, {}, kPrefix},
      {"grey png", fx::png(1000, 10, PNG_COLOR_TYPE_GRAY, 8, fx::solid({77})), 300, 300, 3, 1, {77}, ""},
      {"16-bit grey png with alpha",
       fx::png(10, 1000, PNG_COLOR_TYPE_GRAY_ALPHA, 16, fx::solid({0x8080, 0x1000})),
       300,
       3,
       300,
       1,
       {128},
       ""},
      {"transparent png keeps its stored colour",
       fx::png(5000, 1, PNG_COLOR_TYPE_RGBA, 8, fx::solid({200, 20, 20, 0})),
       300,
       300,
       1,
       3,
       {200, 20, 20},
       ""},
      {"16-bit rgb png",
       fx::png(8, 8, PNG_COLOR_TYPE_RGB, 16, fx::solid({0xFFFF, 0, 0x4040})),
       400,
       8,
       8,
       3,
       {255, 0, 64},
       ""},
      {"animated gif: its first image",
       fx::animated_gif(40, 30, {{250, 0, 0}, {0, 0, 250}}),
       400,
       40,
       30,
       3,
       {250, 0, 0},
       ""},
      {"animated webp: its first frame",
       fx::animated_webp(40, 30, {{0, 250, 0}, {250, 0, 0}}),
       20,
       20,
       15,
       3,
       {0, 250, 0},
       ""},
      {"bmp 1 bit",
       fx::bmp(16, 8, 1, 0, std::string(8 * 4, '\xFF'), {0x000000, 0xFFFFFF}),
       400,
       16,
       8,
       3,
       {255, 255, 255},
       ""},
      {"bmp 8 bit rle", fx::bmp(4, 2, 8, 1, rle8_rows(), {0, 0x0AC81E}), 400, 4, 2, 3, {10, 200, 30}, ""},
      {"bmp 24 bit",
       fx::bmp(3, 2, 24, 0,
               std::string("\x32\x64\x96\x32\x64\x96\x32\x64\x96\0\0\0", 12) +
                   std::string("\x32\x64\x96\x32\x64\x96\x32\x64\x96\0\0\0", 12)),
       400,
       3,
       2,
       3,
       {150, 100, 50},
       ""},
      {"bmp 16 bit 565 fields",
       fx::bmp(2, 2, 16, 3, std::string(8, '\0') + "", {}, {0xF800, 0x07E0, 0x001F}),
       400,
       2,
       2,
       3,
       {0, 0, 0},
       ""},
      {"bmp 32 bit fields with alpha",
       fx::bmp(2, 1, 32, 3, std::string("\x10\x20\xF0\x00\x10\x20\xF0\x00", 8), {},
               {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}),
       400,
       2,
       1,
       3,
       {240, 32, 16},
       ""},
      {"heic", fx::heif_file(64, 48, heif_compression_HEVC, {40, 160, 220}), 32, 32, 24, 3, {40, 160, 220}, ""},
      {"avif", fx::heif_file(64, 48, heif_compression_AV1, {220, 60, 30}), 400, 64, 48, 3, {220, 60, 30}, ""},
      {"text", "hello, not a picture\n", 400, 0, 0, 0, {}, kUnknown},
      {"png claiming 70000 x 70000",
       fx::png_header_only(70000, 70000),
       400,
       0,
       0,
       0,
       {},
       kPrefix + "image of 70000 x 70000 pixels is larger than the decoding limit of 536870912 bytes"},
      {"bmp claiming 70000 x 70000",
       fx::bmp(70000, 70000, 24, 0, ""),
       400,
       0,
       0,
       0,
       {},
       kPrefix + "BMP: image of 70000 x 70000 pixels is larger than the decoding limit of 536870912 bytes"},
      {"heif brand, undecodable",
       ftyp(24, "heic", "mif1junkjunk"),
       400,
       0,
       0,
       0,
       {},
       kUnknown + "（HEIC/HEIF WICフォールバックも失敗: "},
      {"short ftyp box hides its brands", ftyp(16, "isom", "heicheic"), 400, 0, 0, 0, {}, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = make_thumbnail_jpeg(c.data, c.max);
    if (!c.error.empty()) {
      ASSERT_FALSE(jpeg.ok());
      // Only the start is compared, since the libraries' own wording may follow it.
      EXPECT_EQ(jpeg.status().message().substr(0, c.error.size()), c.error) << jpeg.status().message();
      // A comparison of beginnings would also accept the longer message of the HEIF fallback.
      // These cases are not HEIF files, so that part must be absent.
      if (c.error == kUnknown || c.error == kPrefix) {
        EXPECT_EQ(jpeg.status().message().find("WIC"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(jpeg.ok()) << jpeg.status().message();
    const JpegView v = read_jpeg(*jpeg);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    EXPECT_EQ(v.components, c.components);
    EXPECT_EQ(v.markers.front(), 0xE0);  // JFIF only
    // These are the segments for Exif, colour profile and comment, and the frame types for
    // extended and progressive coding. Even the source with Exif data must give a thumbnail
    // without them, coded as the single baseline frame counted below.
    for (int banned : {0xE1, 0xE2, 0xFE, 0xC1, 0xC2})
      EXPECT_EQ(std::count(v.markers.begin(), v.markers.end(), banned), 0);
    EXPECT_EQ(std::count(v.markers.begin(), v.markers.end(), 0xC0), 1);
    EXPECT_EQ(v.luma_q, quality75(kLuma));
    // A grey thumbnail uses the luma table alone, so there is no second one to compare.
    if (c.components == 3) {
      EXPECT_EQ(v.chroma_q, quality75(chroma()));
    }
    ASSERT_EQ(v.mean.size(), c.mean.size());
    // JPEG is lossy, and some of the sources have been through a lossy codec before, so each mean
    // may be off by up to 6.
    for (std::size_t k = 0; k < c.mean.size(); ++k) EXPECT_NEAR(v.mean[k], c.mean[k], 6) << "channel " << k;
  }
}

// The longer side comes down to the limit and the other follows in proportion, but neither falls
// below 1: 1000 x 3 at 100 would be 0.3 high and becomes 1. Pictures that already fit are not
// enlarged, so 20 x 10 stays as it is at 300. A limit of 0 still gives 1 x 1.
TEST(Thumbnail, SizesFitTheSquare) {
  struct Case {
    std::uint32_t w, h, max, tw, th;
  };
  const Case cases[] = {
      {640, 480, 0, 1, 1},         {300, 300, 300, 300, 300}, {20, 10, 300, 20, 10},
      {1000, 10, 300, 300, 3},     {10, 1000, 300, 3, 300},   {5000, 1, 300, 300, 1},
      {4000, 1000, 400, 400, 100}, {1000, 3, 100, 100, 1},    {8, 3, 4, 4, 2},  // 1.5 rounds up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.max), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h << " max " << c.max;
  }
}

TEST(Thumbnail, BoxFilterWeighsCoveredArea) {
  // The first target covers all of 0 and half of 90, so 45 / 1.5 = 30. The second covers the other
  // half of 90 and all of 180, so 225 / 1.5 = 150.
  DecodedImage grey;
  grey.width = 3, grey.height = 1, grey.type = PixelType::kL8, grey.samples8 = {0, 90, 180};
  // Two target pixels over three: each covers one and a half source pixels.
  EXPECT_EQ(shrink_image(grey, 2).samples8, (std::vector<std::uint8_t>{30, 150}));
  std::swap(grey.width, grey.height);  // the same down a column
  EXPECT_EQ(shrink_image(grey, 2).samples8, (std::vector<std::uint8_t>{30, 150}));

  // A column far taller than the integer row sums hold between folds.
  DecodedImage tall;
  tall.width = 1, tall.height = 3001, tall.type = PixelType::kL8;
  // With three targets each covers about 1000.3 rows. The first has 1000 rows of 255 and rounds
  // back to 255, while the others see only zeros. With one target the mean is 255 * 1000 / 3001,
  // about 84.97, which rounds to 85.
  for (std::uint32_t y = 0; y < tall.height; ++y) tall.samples8.push_back(y < 1000 ? 255 : 0);
  EXPECT_EQ(shrink_image(tall, 3).samples8, (std::vector<std::uint8_t>{255, 0, 0}));
  EXPECT_EQ(shrink_image(tall, 1).samples8, (std::vector<std::uint8_t>{85}));

  DecodedImage rgba;
  // Each channel is averaged by itself and colours are not weighted by alpha: red is (0 + 255 +
  // 100 + 100) / 4 = 113.75, so 114, although two of those pixels are fully transparent. Alpha is
  // 510 / 4 = 127.5 and rounds up to 128.
  rgba.width = 2, rgba.height = 2, rgba.type = PixelType::kRGBA8;
  rgba.samples8 = {0, 0, 0, 0, 255, 255, 255, 255, 100, 0, 0, 255, 100, 0, 0, 0};
  EXPECT_EQ(shrink_image(rgba, 1).samples8, (std::vector<std::uint8_t>{114, 64, 64, 128}));

  DecodedImage deep;
  // Deep images keep their 16 bits through shrinking, and the result is in samples16. Each target
  // covers a 2 x 2 block of equal values, so both extremes must come out unchanged.
  deep.width = 4, deep.height = 2, deep.type = PixelType::kL16;
  deep.samples16 = {0, 0, 65535, 65535, 0, 0, 65535, 65535};
  const DecodedImage small = shrink_image(deep, 2);
  EXPECT_EQ(small.width, 2u);
  EXPECT_EQ(small.height, 1u);
  EXPECT_EQ(small.samples16, (std::vector<std::uint16_t>{0, 65535}));
}

// Decoding keeps the depth and channels of the stored picture; reducing to 8 bits and dropping
// alpha happen later, on the way to the JPEG. A GIF comes out as RGBA even when none of its pixels
// is transparent.
TEST(Thumbnail, DecodedPixelTypes) {
  struct Case {
    std::string name, data;
    PixelType type;
  };
  const Case cases[] = {
      {"grey png", fx::png(2, 2, PNG_COLOR_TYPE_GRAY, 8, fx::solid({1})), PixelType::kL8},
      {"16-bit grey alpha png", fx::png(2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 16, fx::solid({1, 2})), PixelType::kLA16},
      {"rgba png", fx::png(2, 2, PNG_COLOR_TYPE_RGBA, 8, fx::solid({1, 2, 3, 4})), PixelType::kRGBA8},
      {"16-bit rgb png", fx::png(2, 2, PNG_COLOR_TYPE_RGB, 16, fx::solid({1, 2, 3})), PixelType::kRGB16},
      {"grey jpeg", fx::jpeg(2, 2, 1, fx::solid({1})), PixelType::kL8},
      {"gif", fx::animated_gif(2, 2, {{1, 2, 3}, {4, 5, 6}}), PixelType::kRGBA8},
  };
  for (const Case& c : cases) {
    auto img = decode_image(c.data);
    ASSERT_TRUE(img.ok()) << c.name << ": " << img.status().message();
    EXPECT_EQ(img->type, c.type) << c.name;
  }
  // Two different values show that grey comes before alpha and that the bytes of each 16-bit
  // sample are in the right order.
  auto deep = decode_image(fx::png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, fx::solid({0x1234, 0xABCD})));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->samples16, (std::vector<std::uint16_t>{0x1234, 0xABCD}));
}

// Every prefix and a byte changed at every position: a picture or the decoder's error text,
// never a read outside the data (the sanitizer build watches).
TEST(Thumbnail, CutAndDamagedDataIsRefusedCleanly) {
  // The pictures are tiny because a file of n bytes gives 2n variants, and each of those is
  // decoded.
  const std::string samples[] = {
      fx::jpeg(20, 12, 3,
               [](std::uint32_t x, std::uint32_t y) {
                 return std::vector<int>{static_cast<int>(x * 12), static_cast<int>(y * 20), 90};
               }),
      fx::png(9, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 16, fx::solid({0x1234, 0xFFFF})),
      fx::animated_gif(9, 7, {{1, 2, 3}, {4, 5, 6}}),
      fx::animated_webp(9, 7, {{10, 20, 30}, {40, 50, 60}}),
      fx::bmp(5, 3, 4, 2, std::string("\x05\x12\x00\x00\x00\x03\x34\x50\x00\x02\x01\x01\x00\x01", 14), {0, 0xFFFFFF}),
      fx::bmp(3, 2, 32, 3, std::string(24, '\x7F'), {}, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
      fx::bmp(7, 2, 1, 0, std::string(8, '\x5A'), {0, 0xFFFFFF}),
  };
  std::size_t decoded = 0;
  for (const std::string& whole : samples) {
    std::vector<std::string> variants;
    // Starts with no data at all and stops one byte short of the whole file.
    for (std::size_t n = 0; n < whole.size(); ++n) variants.push_back(whole.substr(0, n));
    for (std::size_t i = 0; i < whole.size(); ++i) {
      std::string damaged = whole;
      // XOR with a value other than zero changes the byte whatever it was, so no variant equals
      // the original.
      damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
      variants.push_back(damaged);
    }
    for (const std::string& v : variants) {
      auto img = decode_image(v);
      if (img.ok()) {
        ++decoded;
        // Samples are held in one of the two vectors according to depth, so their sum is the
        // sample count for either kind. Damage to the header may change the size, but size and
        // samples still have to agree.
        EXPECT_EQ(img->samples8.size() + img->samples16.size(),
                  std::size_t{img->width} * img->height * channel_count(img->type));
      } else {
        EXPECT_EQ(img.status().message().rfind("画像デコードエラー: ", 0), 0u) << img.status().message();
      }
    }
  }
  // Keeps the size check above from passing merely because no variant decoded.
  EXPECT_GT(decoded, 0u);
}

// A grid of one 4 x 4 HEVC tile whose 64 x 64 image is put together on the 26725 x 26982
// canvas its grid data (in the idat box, bytes 95 to 102) declares: libheif allocates that
// canvas, over 2 GB, before it looks at a tile. Found by the fuzzer.
std::string heif_grid_on_large_canvas() {
  auto bytes = decode_base64(
      "AAAAHGZ0eXBoZWljAAAAAG1pZjFoZWljbWlhZgAAAaptZXRhAAAAAAAAACFoZGxyAAAAAAAAAABwaWN0AAAAAAAAAAAAAAAAAAAAAA5waXRtAAAA"
      "AAACAAAAEGlkYXQAAAAAaGVpZgAAADhpbG9jAQAAAERAAAIAAQAAAAAAAAHOAAEAAAAAAAAARAACAAEAAAAAAAAAAQAAAAAAAAAIAAAAOGlpbmYA"
      "AAAAAAIAAAAVaW5mZQIAAAEAAQAAaHZjMQAAAAAVaW5mZQIAAAAAAgAAZ3JpZAAAAADVaXBycAAAALNpcGNvAAAAc2h2Y0MBA3AAAAAAAAAAAAAe"
      "8AD8/fj4AAAPAyAAAQAYQAEMAf//A3AAAAMAkAAAAwAAAwAeugJAIQABACdCAQEDcAAAAwCQAAADAAADAB6gIIEFluqumubAgAAAAwCAAAADAIQi"
      "AAEABkQBwXPBiQAAABRpc3BlAAAAAAAAAEAAAABAAAAAFGlzcGUAAAAAAAAABAAAAAQAAAAQcGl4aQAAAAADCAgIAAAAGmlwbWEAAAAAAAAAAgAB"
      "AoECAAICA4QAAAAaaXJlZgAAAAAAAAAOZGltZwACAAEAAXoAAABMbWRhdAAAAEAoAa8TIXrDQA2ymR8rn0FV3sc99ebtFMaGEFn8MrD8fENm646A"
      "cp5WSrRpGnphJ9M2nqDU1K4aU9xAjfVfUWJo");
  // A failed decode gives an empty string, which the size assertion in the test below turns into a
  // clear failure.
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(Thumbnail, HeifCanvasesAreBoundedBeforeDecoding) {
  const std::string file = heif_grid_on_large_canvas();
  // The patches below use fixed offsets into exactly these bytes, so a file of another length must
  // stop the test first.
  ASSERT_EQ(file.size(), 531u);
  // Overwrites bytes in place and never changes the length, so the other offsets and box sizes in
  // the file stay right. Replacements are built with an explicit length because they contain zero
  // bytes.
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string f = file;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  const std::string kFallback =
      "画像デコードエラー: the image format could not be determined（HEIC/HEIF WICフォールバックも失敗: ";
  struct Case {
    const char* name;
    std::string data;
    std::string error;                    // the decoder's refusal; empty: anything but a refusal of ours
    std::uint32_t width = 0, height = 0;  // when set: the picture decoded
  };
  // The file as found declares 26725 * 26982 = 721,093,950 pixels, above the limit of 134,217,728.
  // Its grid data takes 8 bytes; with 32-bit sides it would need four more, past the end of its
  // box. The patch at 99 sets both 16-bit sides to 0x0040, which is 64, so the canvas is small
  // enough to pass the limit.
  const Case cases[] = {
      {"as found", file,
       kFallback + "the HEIF file's grids and overlays declare 721093950 pixels, more than the limit of 134217728）"},
      {"32-bit sides (flags 1) over the idat box's end", patched(96, std::string("\x01", 1)),
       kFallback + "the HEIF file's grid data could not be read）"},
      {"the grid's extent past the idat box (offset 9)", patched(151, std::string("\x00\x00\x00\x09", 4)),
       kFallback + "the HEIF file's item data (an extent outside the file) could not be read）"},
      {"the grid's extent of length 0, which gives libheif no bytes", patched(155, std::string("\x00\x00\x00\x00", 4)),
       kFallback + "the HEIF file's grid data could not be read）"},
      {"the tile's extent past the file's end", patched(135, std::string("\x00\x00\x02\x00", 4)), ""},
      {"a canvas of 64 x 64, the image's own size", patched(99, std::string("\x00\x40\x00\x40", 4)), ""},
      {"a real grid (from pillow-heif's tests)",
       quillmar::testing::read_file(std::string(QUILLMAR_RESOURCES_GOLDEN_DIR) + "/grid-29x100.heif"), "", 29, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.data);
    // There are three kinds of outcome: a refusal with exactly this text, a picture of a known
    // size, or either result from libheif as long as the refusal is not one of ours.
    if (!c.error.empty()) {
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.status().message(), c.error);
    } else if (c.width != 0) {
      ASSERT_TRUE(image.ok()) << image.status().message();
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
    } else if (!image.ok()) {
      // The refusals expected above all contain these words, so their absence means that the
      // canvas check let the file through and the library itself failed.
      EXPECT_EQ(image.status().message().find("the HEIF file's"), std::string::npos) << image.status().message();
    }
  }
}

TEST(Thumbnail, HeifBrandSniff) {
  struct Case {
    std::string data;
    bool heif;
  };
  // A brand counts only if its four bytes end within both the declared box and the data. The brand
  // at byte 20 ends at 24, so a box of 24 takes it and one of 23 does not. The box may claim more
  // than is there: "mif1" is accepted from 16 bytes of data in a box of 24.
  const Case cases[] = {
      {ftyp(24, "heic", "isom"), true},
      {ftyp(24, "mif1", ""), true},
      {ftyp(24, "avif", "mif1miaf"), true},   // AVIF passes by its compatible brand
      {ftyp(20, "isom", "msf1"), true},       // the bound of 20 takes the brand at 16
      {ftyp(19, "isom", "msf1"), false},      // below 20: none examined
      {ftyp(0, "isom", "heic"), false},       // a box size of 0
      {ftyp(64, "isom", "mp42he"), false},    // a brand cut by the end of the data
      {ftyp(23, "isom", "xxxxheix"), false},  // the brand at 20 ends past the box
      {ftyp(24, "isom", "xxxxheix"), true},
      {std::string("\0\0\0\x18"
                   "ftyp",
                   8) +
           "hei",
       false},
      {std::string("\0\0\0\x18"
                   "ftyx"
                   "heic",
                   12),
       false},
      {std::string("\0\0\0\x18"
                   "ftypisom"
                   "heic"
                   "isom",
                   20),
       false},  // the minor version is never a brand
  };
  // The failure text skips the four size bytes, which contain zeros; every case is longer than
  // that, so substr stays in range.
  for (const Case& c : cases) EXPECT_EQ(has_heif_brand(c.data), c.heif) << c.data.substr(4);
}

}  // namespace
}  // namespace quillmar::resources
