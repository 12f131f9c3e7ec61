// A square black-and-white picture and its GIF89a file, written in memory.
//
// The file is laid out byte for byte: "GIF89a", the screen descriptor (S, S,
// 0x80, 0, 0), the colour table FFFFFF 000000, a graphic control extension
// 21 F9 04 04 00 00 00 00, the image descriptor 2C 0 0 S S 00, LZW minimum
// code size 02, the LZW data in sub-blocks of at most 255 bytes, 00 and the
// trailer 3B. The LZW data is the greedy longest-match parse with the code
// table cleared when it reaches 4095 codes: the same stream the usual GIF
// libraries write for these pixels.
//
//   std::optional<std::vector<std::uint8_t>> gif = encode_gif(CellPicture{...});
#ifndef VESK_QR_GIF_IMAGE_H_
#define VESK_QR_GIF_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace vesk {

struct BilevelImage {
  int size = 0;  // S: width and height in pixels, 1..65535
  // S * S colour indexes, row after row from the top: 0 white, 1 black.
  std::vector<std::uint8_t> pixels;
};

// A picture of `cells` x `cells` square cells of `scale` x `scale` pixels
// each, inside a white border `border` pixels wide: S = scale * cells +
// 2 * border. Drawn straight into the compressor, never as pixels.
struct CellPicture {
  int cells = 0;
  int scale = 1;
  int border = 0;
  // cells * cells colour indexes, row after row from the top: 0 white, 1 black.
  std::span<const std::uint8_t> dark;
};

// The GIF file of `image`. Nothing when the image is malformed (size out of
// range, fewer than S * S pixels, an index other than 0 or 1) or the file
// would be longer than `output_limit` bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_gif(
    const BilevelImage& image, std::size_t output_limit = std::numeric_limits<std::size_t>::max());

// The GIF file of `picture`, the same bytes as for the equal BilevelImage.
// Nothing when it is malformed (cells < 1, scale < 1, border < 0, S beyond
// 65535, fewer than cells * cells indexes, an index other than 0 or 1) or the
// file would be longer than `output_limit` bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_gif(
    const CellPicture& picture, std::size_t output_limit = std::numeric_limits<std::size_t>::max());

}  // namespace vesk

#endif  // VESK_QR_GIF_IMAGE_H_
