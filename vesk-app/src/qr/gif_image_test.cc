/*
 * Checks encode_gif against giflib used as the reference. Square pictures of 0 and 1 pixels are
 * built from fixed seeds or small formulas, encoded, and handed to same_as_giflib, which demands
 * the same bytes giflib writes and then the same pixels after decoding. Pictures given as cells
 * are first expanded to pixels here, so both forms of input are held to one expected file. The
 * remaining tests cover input that must be refused and the output limit, where the result has to
 * be empty.
 */
#include "qr/gif_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "qr/gif_test_reader.h"

namespace vesk {
namespace {

using testing_gif::decode_gif;
using testing_gif::giflib_encode;
using testing_gif::has_fixed_layout;

// The standard fixes the output of mt19937 for a given seed, so a failing picture is the same on
// every run and platform. About one pixel in seven is black.
BilevelImage noisy_image(int s, unsigned seed) {
  std::mt19937 rng(seed);
  BilevelImage image{s, std::vector<std::uint8_t>(std::size_t(s) * s)};
  for (auto& p : image.pixels) p = rng() % 7 == 0;  // long runs and short ones
  return image;
}

BilevelImage drawn_image(int s, const std::function<int(int x, int y)>& colour) {
  BilevelImage image{s, std::vector<std::uint8_t>(std::size_t(s) * s)};
  for (int y = 0; y < s; ++y) {
    // Pixels are stored row by row. Any nonzero result becomes 1, because encode_gif refuses
    // indexes above 1.
    for (int x = 0; x < s; ++x) image.pixels[std::size_t(y) * s + x] = colour(x, y) ? 1 : 0;
  }
  return image;
}

// Cells drawn as pixels, the way a CellPicture promises to show them.
BilevelImage cells_as_pixels(const CellPicture& p) {
  // With 21 cells, scale 4 and border 16 this is 84 + 32 = 116, the same as qr_picture_size(1).
  const int s = p.scale * p.cells + 2 * p.border;
  return drawn_image(s, [&p](int x, int y) {
    const int cx = x - p.border, cy = y - p.border, end = p.scale * p.cells;
    // The border has to be ruled out before dividing: integer division rounds toward zero, so cx =
    // -1 at scale 4 would give column 0 and smear the first cell into the border.
    if (cx < 0 || cy < 0 || cx >= end || cy >= end) return 0;
    return int(p.dark[std::size_t(cy / p.scale) * p.cells + cx / p.scale]);
  });
}

// A cell is dark with a chance of 1 in `one_in`, which must not be 0; 1 makes every cell dark,
// since any number modulo 1 is 0.
std::vector<std::uint8_t> random_cells(int n, unsigned seed, unsigned one_in) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> cells(std::size_t(n) * n);
  for (auto& c : cells) c = rng() % one_in == 0;
  return cells;
}

// The picture side of a QR symbol of `version` drawn as the receipts have it.
int qr_picture_size(int version) { return 4 * (17 + 4 * version + 8); }

// The file is the one giflib writes (so the code widths, the clears of a full
// table and the sub-blocks are right) and giflib's decoder reads the pixels
// back.
::testing::AssertionResult same_as_giflib(const BilevelImage& image,
                                          const std::optional<std::vector<std::uint8_t>>& gif) {
  if (!gif) return ::testing::AssertionFailure() << "nothing written";
  // The layout goes first so that a wrong header or block structure is reported as such, not just
  // as a differing byte. giflib_encode then reads size * size pixels, so `image` must be well
  // formed.
  if (auto layout = has_fixed_layout(*gif, image.size); !layout) return layout;
  const auto want = giflib_encode(image.pixels, image.size);
  if (!want) return ::testing::AssertionFailure() << "giflib failed";
  if (*gif != *want) {
    // If one file is a prefix of the other, `at` stops at the shorter length, and the two sizes in
    // the message show it.
    std::size_t at = 0;
    while (at < gif->size() && at < want->size() && (*gif)[at] == (*want)[at]) ++at;
    return ::testing::AssertionFailure() << "differs from giflib's file at byte " << at << " of "
                                         << want->size() << " (ours " << gif->size() << ")";
  }
  const auto decoded = decode_gif(*gif);
  if (!decoded) return ::testing::AssertionFailure() << "giflib cannot read it";
  if (decoded->width != image.size || decoded->height != image.size) {
    return ::testing::AssertionFailure() << "read as " << decoded->width << " x "
                                         << decoded->height;
  }
  if (decoded->pixels != image.pixels) return ::testing::AssertionFailure() << "pixels differ";
  return ::testing::AssertionSuccess();
}

TEST(GifImage, WritesGiflibsStreamForTheSamePixels) {
  // Sizes above 255, such as 740 = 0x2E4, put a nonzero value in the high byte of the width and
  // height fields.
  const struct {
    std::string what;
    BilevelImage image;
  } cases[] = {
      {"1 pixel white", drawn_image(1, [](int, int) { return 0; })},
      {"1 pixel black", drawn_image(1, [](int, int) { return 1; })},
      {"2 x 2 alternating", drawn_image(2, [](int x, int y) { return (x + y) % 2; })},
      {"3 x 3 noise", noisy_image(3, 3)},
      {"7 x 7 noise", noisy_image(7, 7)},
      {"all white, version 1 size", drawn_image(qr_picture_size(1), [](int, int) { return 0; })},
      {"all black, version 40 size", drawn_image(qr_picture_size(40), [](int, int) { return 1; })},
      {"all white 1000", drawn_image(1000, [](int, int) { return 0; })},
      {"pixel checkerboard", drawn_image(300, [](int x, int y) { return (x + y) % 2; })},
      {"4-pixel checkerboard", drawn_image(340, [](int x, int y) { return (x / 4 + y / 4) % 2; })},
      {"stripes", drawn_image(257, [](int x, int) { return x % 5 < 2; })},
      {"diagonal", drawn_image(211, [](int x, int y) { return (x + 3 * y) % 11 == 0; })},
      {"sparse noise", noisy_image(116, 116)},
      {"noise across a full table", noisy_image(300, 300)},
      {"noise, 16-bit size", noisy_image(740, 740)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_as_giflib(c.image, encode_gif(c.image))) << c.what;
  }
  // Random cells at the scale and border of the receipts: every third
  // version, so the code widths and the clears fall at many places.
  for (int version = 1; version <= 40; version += 3) {
    // Steps of 3 from 1 end exactly on 40, so both the smallest symbol (21 cells, 116 pixels) and
    // the largest (177 cells, 740 pixels) are included.
    const int n = 17 + 4 * version;
    for (unsigned one_in : {2u, 3u, 9u}) {
      const std::vector<std::uint8_t> cells = random_cells(n, unsigned(version) * one_in, one_in);
      const CellPicture picture{n, 4, 16, cells};
      const BilevelImage image = cells_as_pixels(picture);
      // The pixel form is checked before the cell form of the same picture; a failure in the
      // second line alone points to the handling of cells.
      EXPECT_TRUE(same_as_giflib(image, encode_gif(image))) << "version " << version;
      EXPECT_TRUE(same_as_giflib(image, encode_gif(picture))) << "cells, version " << version;
    }
  }
}

TEST(GifImage, NoiseFillsTheCodeTableSeveralTimes) {
  // 4095 codes of at most 12 bits: a file this long has cleared its table.
  const BilevelImage image = noisy_image(740, 740);
  const auto gif = encode_gif(image);
  ASSERT_TRUE(gif.has_value());
  // Dividing the file's bits by the widest code gives roughly the least number of codes. More than
  // 3 * 4095 = 12285 of them takes at least 18429 bytes.
  EXPECT_GT(gif->size() * 8 / 12, 3u * 4095);
  EXPECT_TRUE(same_as_giflib(image, gif));
}

TEST(GifImage, CellPicturesOfAnyScaleAndBorder) {
  const struct {
    int cells, scale, border;
  } cases[] = {{1, 1, 0}, {1, 5, 0}, {2, 1, 3}, {21, 1, 0}, {21, 3, 1},
               {25, 4, 16}, {37, 2, 7}, {77, 4, 16}, {177, 4, 16}, {50, 9, 40},
               {3, 63, 5}, {3, 64, 1}, {2, 70, 3}};  // cells across two words, or more
  // Raised before each use, so the 39 pictures get seeds 2 to 40 and no two share a random
  // sequence.
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cells) + " cells of " + std::to_string(c.scale) +
                 ", border " + std::to_string(c.border));
    for (unsigned one_in : {1u, 2u, 5u}) {  // all black, then noise
      const std::vector<std::uint8_t> cells = random_cells(c.cells, ++seed, one_in);
      const CellPicture picture{c.cells, c.scale, c.border, cells};
      EXPECT_TRUE(same_as_giflib(cells_as_pixels(picture), encode_gif(picture)));
    }
  }
}

TEST(GifImage, RefusesMalformedImages) {
  // The wrong colour indexes sit in buffers of the right length, so only the value can cause the
  // refusal. A full buffer for side 65536 would take 4 GiB, hence the single byte there.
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
  const std::vector<std::uint8_t> four = {0, 1, 1, 0};
  const std::vector<std::uint8_t> bad = {0, 1, 2, 0};
  // The last row is one pixel over the 16-bit range: 2 * 32000 + 2 * 768 = 65536. Its four cells
  // match the 2 x 2 grid, leaving the width as the only reason to refuse.
  const struct {
    const char* what;
    CellPicture picture;
  } pictures[] = {
      {"no cells", {0, 4, 16, four}},
      {"scale 0", {2, 0, 16, four}},
      {"negative border", {2, 4, -1, four}},
      {"cells short by one", {2, 4, 16, std::span(four).first(3)}},
      {"colour index 2", {2, 4, 16, bad}},
      {"wider than 65535", {2, 32000, 768, four}},
  };
  for (const auto& c : pictures) {
    EXPECT_EQ(encode_gif(c.picture), std::nullopt) << c.what;
  }
}

// A file that would be longer than the limit is not returned at all.
TEST(GifImage, OutputLimitGivesWholeFileOrNothing) {
  // Small on purpose: the loop below encodes it again for every possible limit.
  const BilevelImage image = noisy_image(40, 1);
  const std::optional<std::vector<std::uint8_t>> whole = encode_gif(image);
  ASSERT_TRUE(whole.has_value());
  for (std::size_t limit = 0; limit < whole->size(); ++limit) {
    // ASSERT stops at the first bad limit instead of repeating the failure for each later one.
    ASSERT_FALSE(encode_gif(image, limit).has_value()) << limit;
  }
  // The limit is inclusive, and a file that just fits must be identical to the one written without
  // an explicit limit.
  EXPECT_EQ(encode_gif(image, whole->size()), whole);
}

}  // namespace
}  // namespace vesk
