#include "qr/gif_image.h"

#include <gif_lib.h>

#include <algorithm>
#include <memory>

namespace vesk {
namespace {

// Where giflib's output function appends; `failed` records a refused write,
// which giflib does not report for the trailer.
struct GifOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t limit;
  bool failed = false;
};

int append_output(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<GifOutput*>(gif->UserData);
  const auto n = static_cast<std::size_t>(length);
  if (length < 0 || out->failed || n > out->limit - out->bytes.size()) {
    out->failed = true;
    return 0;
  }
  out->bytes.insert(out->bytes.end(), data, data + n);
  return length;
}

// On every path that does not reach finish_gif: giflib writes its trailer
// into the buffer that is about to be discarded and frees its state.
struct DropGifWriter {
  void operator()(GifFileType* gif) const { drop_gif_writer(gif); }
  static void drop_gif_writer(GifFileType* gif) {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};
using GifWriter = std::unique_ptr<GifFileType, DropGifWriter>;

struct FreeColorMap {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Writes the trailer and releases the writer; the output is whole only when
// every write, the trailer's included, was taken.
bool finish_gif(GifWriter writer, const GifOutput& out) {
  int error = 0;
  const bool closed = EGifCloseFile(writer.release(), &error) == GIF_OK;
  return closed && !out.failed && !out.bytes.empty() && out.bytes.back() == 0x3B;
}

bool is_well_formed(const BilevelImage& image) {
  if (image.size < 1 || image.size > 0xFFFF) return false;
  const auto s = static_cast<std::size_t>(image.size);
  if (image.pixels.size() < s * s) return false;
  return std::all_of(image.pixels.begin(),
                     image.pixels.begin() + static_cast<std::ptrdiff_t>(s * s),
                     [](std::uint8_t p) { return p <= 1; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_gif(const BilevelImage& image,
                                                    std::size_t output_limit) {
  if (!is_well_formed(image)) return std::nullopt;
  const int s = image.size;

  GifOutput out{{}, output_limit};
  // Header, descriptors and table are 38 bytes; a 2-colour picture rarely
  // compresses below one byte per 32 pixels.
  out.bytes.reserve(std::min<std::size_t>(output_limit, 64 + static_cast<std::size_t>(s) * s / 24));

  int error = 0;
  GifWriter gif(EGifOpen(&out, append_output, &error));
  if (!gif) return std::nullopt;
  EGifSetGifVersion(gif.get(), true);

  static const GifColorType kColours[2] = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
  const std::unique_ptr<ColorMapObject, FreeColorMap> palette(GifMakeMapObject(2, kColours));
  if (!palette) return std::nullopt;
  // Colour resolution 1 gives the packed byte 0x80; giflib copies the table.
  if (EGifPutScreenDesc(gif.get(), s, s, 1, 0, palette.get()) != GIF_OK) return std::nullopt;

  // Written raw: giflib's own GCB serialiser puts FF as the transparent index.
  const GifByteType control[4] = {0x04, 0x00, 0x00, 0x00};
  if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_OK) {
    return std::nullopt;
  }
  if (EGifPutImageDesc(gif.get(), 0, 0, s, s, false, nullptr) != GIF_OK) return std::nullopt;

  // giflib masks the line it is given in place, so it gets a copy.
  std::vector<GifPixelType> row(static_cast<std::size_t>(s));
  for (int y = 0; y < s; ++y) {
    const auto first = image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * s;
    std::copy(first, first + s, row.begin());
    if (EGifPutLine(gif.get(), row.data(), s) != GIF_OK) return std::nullopt;
  }
  if (!finish_gif(std::move(gif), out)) return std::nullopt;
  return std::move(out.bytes);
}

}  // namespace vesk
