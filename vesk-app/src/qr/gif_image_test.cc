#include "qr/gif_image.h"

#include <gtest/gtest.h>

#include <random>

#include "qr/gif_test_reader.h"

namespace vesk {
namespace {

using testing_gif::decode_gif;
using testing_gif::has_fixed_layout;

BilevelImage noisy_image(int s, unsigned seed) {
  std::mt19937 rng(seed);
  BilevelImage image{s, std::vector<std::uint8_t>(std::size_t(s) * s)};
  for (auto& p : image.pixels) p = rng() % 7 == 0;  // long runs and short ones
  return image;
}

TEST(GifImage, PixelsSurviveTheRoundTrip) {
  // 1 pixel; a 12-bit code table that fills up and resets; more than 255
  // pixels in the S field's high byte.
  for (int s : {1, 7, 116, 300, 740}) {
    SCOPED_TRACE(s);
    const BilevelImage image = noisy_image(s, static_cast<unsigned>(s));
    const std::optional<std::vector<std::uint8_t>> gif = encode_gif(image);
    ASSERT_TRUE(gif.has_value());
    EXPECT_TRUE(has_fixed_layout(*gif, s));
    const auto decoded = decode_gif(*gif);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, s);
    EXPECT_EQ(decoded->height, s);
    EXPECT_EQ(decoded->pixels, image.pixels);
  }
}

TEST(GifImage, RefusesMalformedImages) {
  const struct {
    const char* what;
    BilevelImage image;
  } cases[] = {
      {"empty", {0, {}}},
      {"negative size", {-4, {}}},
      {"too wide for 16 bits", {65536, std::vector<std::uint8_t>(1, 0)}},
      {"pixel buffer short by one", {10, std::vector<std::uint8_t>(99, 0)}},
      {"colour index 2", {2, {0, 1, 2, 0}}},
      {"colour index 255", {2, {0, 1, 0, 255}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_gif(c.image), std::nullopt) << c.what;
  }
}

// A writer that stops taking bytes at any point, the trailer's write
// included, gives nothing (and, under the sanitizers, leaks nothing).
TEST(GifImage, WriterFailureAtAnyByteGivesNothing) {
  const BilevelImage image = noisy_image(40, 1);
  const std::optional<std::vector<std::uint8_t>> whole = encode_gif(image);
  ASSERT_TRUE(whole.has_value());
  for (std::size_t limit = 0; limit < whole->size(); ++limit) {
    ASSERT_FALSE(encode_gif(image, limit).has_value()) << limit;
  }
  EXPECT_EQ(encode_gif(image, whole->size()), whole);
}

}  // namespace
}  // namespace vesk
