// Test helpers: reads a GIF back with giflib's decoder, writes one with
// giflib's encoder for comparison, and checks the fixed layout that
// encode_gif promises around the LZW data.
#ifndef VESK_QR_GIF_TEST_READER_H_
#define VESK_QR_GIF_TEST_READER_H_

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vesk::testing_gif {

struct DecodedGif {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

inline int read_memory(GifFileType* gif, GifByteType* into, int length) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(length), in->bytes.size() - in->at);
  std::memcpy(into, in->bytes.data() + in->at, n);
  in->at += n;
  return static_cast<int>(n);
}

struct CloseReader {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The single frame's pixels, or nothing when giflib cannot read the file.
inline std::optional<DecodedGif> decode_gif(std::span<const std::uint8_t> bytes) {
  MemoryInput in{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, CloseReader> gif(DGifOpen(&in, read_memory, &error));
  if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount != 1) return std::nullopt;
  const SavedImage& frame = gif->SavedImages[0];
  DecodedGif out{frame.ImageDesc.Width, frame.ImageDesc.Height, {}};
  out.pixels.assign(frame.RasterBits, frame.RasterBits + std::size_t(out.width) * out.height);
  return out;
}

inline int append_memory(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// The file giflib writes for `pixels` (s * s indexes 0 or 1) with the same
// header, colour table and control extension as encode_gif; nothing when
// giflib fails.
inline std::optional<std::vector<std::uint8_t>> giflib_encode(std::span<const std::uint8_t> pixels,
                                                              int s) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_memory, &error);
  if (gif == nullptr) return std::nullopt;
  EGifSetGifVersion(gif, true);
  const GifColorType colours[2] = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  const GifByteType control[4] = {0x04, 0x00, 0x00, 0x00};
  bool ok = map != nullptr && EGifPutScreenDesc(gif, s, s, 1, 0, map) == GIF_OK &&
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, s, s, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> row(static_cast<std::size_t>(s));
  for (int y = 0; ok && y < s; ++y) {
    std::memcpy(row.data(), pixels.data() + std::size_t(y) * s, row.size());
    ok = EGifPutLine(gif, row.data(), s) == GIF_OK;
  }
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  GifFreeMapObject(map);
  if (!ok) return std::nullopt;
  return out;
}

// Everything but the LZW bytes: header, screen, table, control extension,
// image descriptor, code size, sub-blocks of 255 bytes and one shorter, the
// block terminator and the trailer as the last byte.
inline ::testing::AssertionResult has_fixed_layout(std::span<const std::uint8_t> gif, int s) {
  const std::uint8_t lo = static_cast<std::uint8_t>(s), hi = static_cast<std::uint8_t>(s >> 8);
  const std::vector<std::uint8_t> head = {
      'G',  'I',  'F',  '8',  '9',  'a',  lo,   hi,   lo, hi,   0x80, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,                                          //
      0x21, 0xF9, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00,                              //
      0x2C, 0x00, 0x00, 0x00, 0x00, lo,   hi,   lo,   hi, 0x00,                    //
      0x02};
  if (gif.size() < head.size() + 2) return ::testing::AssertionFailure() << "too short";
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (gif[i] != head[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
  }
  std::size_t at = head.size();
  bool short_block_seen = false;
  while (at < gif.size() && gif[at] != 0) {
    if (short_block_seen) return ::testing::AssertionFailure() << "block after a short one";
    short_block_seen = gif[at] != 255;
    at += 1 + gif[at];
  }
  if (at + 2 != gif.size() || gif[at] != 0x00 || gif[at + 1] != 0x3B) {
    return ::testing::AssertionFailure() << "no 00 3B at the end";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vesk::testing_gif

#endif  // VESK_QR_GIF_TEST_READER_H_
