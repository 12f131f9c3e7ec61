#include "qr/gif_image.h"

#include <algorithm>
#include <memory>

namespace vesk {
namespace {

// Two colours make the minimum code size 2: codes 0 and 1 are the pixels, 4
// clears the table, 5 ends the data, 6 is the first one of the table.
constexpr int kMinCodeSize = 2;
constexpr int kClearCode = 4;
constexpr int kEndCode = 5;
constexpr int kFirstCode = 6;
// The table is cleared instead of taking this code, as the GIF libraries do.
constexpr int kTableFull = 4095;
constexpr int kMaxBits = 12;

constexpr std::uint16_t kNone = 0;  // no child: code 0 is a pixel, never a child
constexpr int kNoNode = 4096;       // the parent of both pixel codes

// A stretch of one colour in the pixel stream (rows one after the other).
struct Run {
  std::uint8_t colour;  // 0 or 1
  std::uint32_t length;
};

// The LZW compressor. With a two-symbol alphabet the table is a trie kept in
// plain arrays: child[c][b] is the code of string(c) followed by pixel b.
// Every run in a QR picture is a multiple of four pixels long, so the trie
// also keeps child4[c][b], string(c) followed by four pixels b, which lets
// the greedy match step through runs four pixels at a time with the same
// result as pixel by pixel.
class LzwWriter {
 public:
  LzwWriter() {
    parent_[kNoNode] = kNoNode;
    last_[kNoNode] = 2;  // matches no pixel
    bytes_.resize(4096);
    emit(kClearCode);
    reset_table();
  }

  // Appends the runs to the pixel stream.
  void put(std::span<const Run> runs) {
    int current = current_;
    for (const Run& r : runs) {
      const int colour = r.colour;
      long length = r.length;
      if (length == 0) continue;
      if (current < 0) {  // the very first pixel
        current = colour;
        --length;
      }
      for (;;) {
        while (length >= 4) {
          const std::uint16_t next4 = child4_[current][colour];
          if (next4 == kNone) break;
          current = next4;
          length -= 4;
        }
        if (length == 0) break;
        const std::uint16_t next = child_[current][colour];
        current = next != kNone ? next : miss(current, colour);
        --length;
      }
    }
    current_ = current;
  }

  // The LZW data after the last pixel: the last code, the end code.
  std::span<const std::uint8_t> finish() {
    emit(current_);
    emit(kEndCode);
    bytes_.resize(length_ + 4);
    while (pending_bits_ > 0) {
      bytes_[length_++] = static_cast<std::uint8_t>(pending_);
      pending_ >>= 8;
      pending_bits_ -= 8;
    }
    return std::span<const std::uint8_t>(bytes_).first(length_);
  }

 private:
  void reset_table() {
    next_code_ = kFirstCode;
    bits_ = kMinCodeSize + 1;
    for (int pixel = 0; pixel < 2; ++pixel) {
      parent_[pixel] = kNoNode;
      last_[pixel] = static_cast<std::uint8_t>(pixel);
      child_[pixel][0] = child_[pixel][1] = kNone;
      child4_[pixel][0] = child4_[pixel][1] = kNone;
    }
  }

  // string(current) followed by `colour` is not in the table: writes
  // current, adds that string (or clears the full table) and starts again at
  // the pixel.
  [[gnu::noinline]] int miss(int current, int colour) {
    emit(current);
    if (next_code_ >= kTableFull) {
      emit(kClearCode);
      reset_table();
    } else {
      add(current, colour);
    }
    return colour;
  }

  void add(int prefix, int colour) {
    const int code = next_code_++;
    parent_[code] = static_cast<std::uint16_t>(prefix);
    last_[code] = static_cast<std::uint8_t>(colour);
    child_[code][0] = child_[code][1] = kNone;
    child4_[code][0] = child4_[code][1] = kNone;
    child_[prefix][colour] = static_cast<std::uint16_t>(code);
    // The new string ends in four pixels `colour`: the code four levels up
    // reaches it in one step.
    const int p2 = parent_[prefix];
    const int p3 = parent_[p2];
    const int p4 = parent_[p3];
    if (last_[prefix] == colour && last_[p2] == colour && last_[p3] == colour && p4 != kNoNode) {
      child4_[p4][colour] = static_cast<std::uint16_t>(code);
    }
  }

  // Codes go least significant bit first; the width grows once the next
  // table code no longer fits, checked after each code as the decoder does.
  void emit(int code) {
    pending_ |= static_cast<std::uint64_t>(code) << pending_bits_;
    pending_bits_ += bits_;
    if (pending_bits_ >= 32) {
      if (bytes_.size() - length_ < 4) bytes_.resize(2 * bytes_.size());
      std::uint8_t* at = bytes_.data() + length_;
      at[0] = static_cast<std::uint8_t>(pending_);
      at[1] = static_cast<std::uint8_t>(pending_ >> 8);
      at[2] = static_cast<std::uint8_t>(pending_ >> 16);
      at[3] = static_cast<std::uint8_t>(pending_ >> 24);
      length_ += 4;
      pending_ >>= 32;
      pending_bits_ -= 32;
    }
    if (next_code_ >= (1 << bits_) && bits_ < kMaxBits) ++bits_;
  }

  std::vector<std::uint8_t> bytes_;  // the LZW data, length_ of them written
  std::size_t length_ = 0;
  std::uint64_t pending_ = 0;  // bits not yet in bytes_, pending_bits_ < 32 of them
  int pending_bits_ = 0;
  int bits_ = kMinCodeSize + 1;
  int next_code_ = kFirstCode;
  int current_ = -1;  // the code matched so far; none before the first pixel
  std::uint16_t child_[kNoNode + 1][2];
  std::uint16_t child4_[kNoNode + 1][2];
  std::uint16_t parent_[kNoNode + 1];
  std::uint8_t last_[kNoNode + 1];
};

// Everything in front of the LZW data.
void put_head(std::vector<std::uint8_t>& out, int s) {
  const auto lo = static_cast<std::uint8_t>(s & 0xFF);
  const auto hi = static_cast<std::uint8_t>(s >> 8);
  const std::uint8_t head[] = {
      'G',  'I',  'F',  '8',  '9',  'a',                        // header
      lo,   hi,   lo,   hi,   0x80, 0x00, 0x00,                 // screen: S x S, 2-entry table
      0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,                       // white, black
      0x21, 0xF9, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00,           // graphic control
      0x2C, 0x00, 0x00, 0x00, 0x00, lo,   hi,   lo,   hi, 0x00,  // image descriptor
      kMinCodeSize};
  out.insert(out.end(), std::begin(head), std::end(head));
}

// The whole file: the fixed head, the LZW data in sub-blocks of 255 bytes
// and one shorter, the terminator, the trailer.
std::optional<std::vector<std::uint8_t>> make_file(int s, std::span<const std::uint8_t> lzw,
                                                   std::size_t output_limit) {
  const std::size_t blocks = (lzw.size() + 254) / 255;
  const std::size_t size = 38 + blocks + lzw.size() + 2;
  if (size > output_limit) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  put_head(out, s);
  for (std::size_t at = 0; at < lzw.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, lzw.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), lzw.begin() + static_cast<std::ptrdiff_t>(at),
               lzw.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0x00);
  out.push_back(0x3B);
  return out;
}

bool only_indexes(std::span<const std::uint8_t> pixels) {
  return std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t p) { return p <= 1; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_gif(const BilevelImage& image,
                                                    std::size_t output_limit) {
  if (image.size < 1 || image.size > 0xFFFF) return std::nullopt;
  const auto s = static_cast<std::size_t>(image.size);
  if (image.pixels.size() < s * s) return std::nullopt;
  const std::span<const std::uint8_t> pixels(image.pixels.data(), s * s);
  if (!only_indexes(pixels)) return std::nullopt;

  std::vector<Run> runs;
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t j = i + 1;
    while (j < pixels.size() && pixels[j] == pixels[i]) ++j;
    runs.push_back({pixels[i], static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  const auto lzw = std::make_unique<LzwWriter>();
  lzw->put(runs);
  return make_file(image.size, lzw->finish(), output_limit);
}

std::optional<std::vector<std::uint8_t>> encode_gif(const CellPicture& picture,
                                                    std::size_t output_limit) {
  const long n = picture.cells;
  const long scale = picture.scale;
  const long border = picture.border;
  if (n < 1 || scale < 1 || border < 0 || n > 0xFFFF || scale > 0xFFFF || border > 0xFFFF) {
    return std::nullopt;
  }
  const long s = scale * n + 2 * border;
  if (s > 0xFFFF) return std::nullopt;
  const auto cells = static_cast<std::size_t>(n * n);
  if (picture.dark.size() < cells) return std::nullopt;
  const std::span<const std::uint8_t> dark = picture.dark.first(cells);
  if (!only_indexes(dark)) return std::nullopt;

  const auto lzw = std::make_unique<LzwWriter>();
  const Run white_band[] = {{0, static_cast<std::uint32_t>(border * s)}};
  lzw->put(white_band);
  // The runs of one row of cells, drawn `scale` times.
  std::vector<Run> runs;
  runs.reserve(static_cast<std::size_t>(n) + 2);
  for (long y = 0; y < n; ++y) {
    const std::uint8_t* row = dark.data() + y * n;
    runs.clear();
    runs.push_back({0, static_cast<std::uint32_t>(border)});
    for (long x = 0; x < n; ++x) {
      if (runs.back().colour == row[x]) {
        runs.back().length += static_cast<std::uint32_t>(scale);
      } else {
        runs.push_back({row[x], static_cast<std::uint32_t>(scale)});
      }
    }
    if (runs.back().colour == 0) {
      runs.back().length += static_cast<std::uint32_t>(border);
    } else {
      runs.push_back({0, static_cast<std::uint32_t>(border)});
    }
    for (long repeat = 0; repeat < scale; ++repeat) lzw->put(runs);
  }
  lzw->put(white_band);
  return make_file(static_cast<int>(s), lzw->finish(), output_limit);
}

}  // namespace vesk
