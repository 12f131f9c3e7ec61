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
constexpr int kNoNode = 4096;       // the parent of both pixel codes, the table size

// One row of pixels, one bit per pixel: bit i % 64 of word i / 64 is pixel
// i, then a spare zero word for reading four pixels at any place.
class PixelRow {
 public:
  explicit PixelRow(std::size_t pixels) : count_(pixels), words_(pixels / 64 + 2, 0) {}

  std::size_t size() const { return count_; }
  const std::uint64_t* words() const { return words_.data(); }

  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  // Sets `count` pixels from `first` on, count < 64, without a branch on
  // `on`.
  void set_span(std::size_t first, std::size_t count, bool on) {
    const std::uint64_t bits = ((std::uint64_t{1} << count) - 1) * static_cast<unsigned>(on);
    words_[first / 64] |= bits << (first % 64);
    words_[first / 64 + 1] |= (bits >> 1) >> (63 - first % 64);
  }

 private:
  std::size_t count_;
  std::vector<std::uint64_t> words_;
};

// The LZW compressor, greedy longest match. With a two-symbol alphabet the
// table is a trie kept in plain arrays: child[c][b] is the code of string(c)
// followed by pixel b. For speed the match moves four pixels at a time:
// step[c][q] says how far the match goes from string(c) into the four pixels
// q (pixel k in bit k): the code it reaches and the pixels it takes, 4 or
// fewer where the code ends. Each new code is entered in the steps of the
// four codes above it.
class LzwWriter {
 public:
  LzwWriter() {
    bytes_.resize(4096);
    // Codes above a pixel code lead to a spare row that nothing reads.
    std::fill(std::begin(up_[kNoNode]), std::end(up_[kNoNode]), kNoNode);
    emit(kClearCode);
    reset_table();
  }

  // Appends a row to the pixel stream.
  void put(const PixelRow& row) {
    const std::uint64_t* words = row.words();
    const std::size_t n = row.size();
    if (n == 0) return;
    std::size_t at = 0;
    int current = current_;
    if (current < 0) {  // the very first pixel
      current = static_cast<int>(words[0] & 1);
      at = 1;
    }
    const std::uint16_t* steps = &step_[0][0];
    unsigned row_at = static_cast<unsigned>(current) << 4;  // steps of `current`
    while (at + 4 <= n) {
      const std::size_t shift = at % 64;
      const std::uint64_t* w = words + at / 64;
      const auto quad = static_cast<unsigned>((w[0] >> shift | (w[1] << 1) << (63 - shift)) & 15);
      const std::uint16_t step = steps[row_at | quad];
      row_at = step & kRowBits;
      const unsigned taken = step & kTakenBits;
      if (taken == 4) {
        at += 4;
      } else {
        const int pixel = static_cast<int>(quad >> taken & 1);
        row_at = static_cast<unsigned>(miss(static_cast<int>(row_at >> 4), pixel)) << 4;
        at += taken + 1;
      }
    }
    current = static_cast<int>(row_at >> 4);
    for (; at < n; ++at) {  // the last pixels, one at a time
      const int pixel = static_cast<int>(words[at / 64] >> (at % 64) & 1);
      const std::uint16_t next = child_[current][pixel];
      current = next != kNone ? next : miss(current, pixel);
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
  // A step is the code it reaches times 16 (where its own steps begin) plus
  // the pixels it takes.
  static constexpr std::uint16_t kRowBits = 0xFFF0;
  static constexpr std::uint16_t kTakenBits = 0x000F;

  void reset_table() {
    next_code_ = kFirstCode;
    bits_ = kMinCodeSize + 1;
    for (int pixel = 0; pixel < 2; ++pixel) {
      child_[pixel][0] = child_[pixel][1] = kNone;
      std::fill(std::begin(step_[pixel]), std::end(step_[pixel]), static_cast<std::uint16_t>(pixel << 4));
      std::fill(std::begin(up_[pixel]), std::end(up_[pixel]), kNoNode);
      last4_[pixel] = static_cast<std::uint8_t>(pixel << 3);
    }
  }

  // string(current) followed by `pixel` is not in the table: writes current,
  // adds that string (or clears the full table) and starts again at the
  // pixel.
  [[gnu::noinline]] int miss(int current, int pixel) {
    emit(current);
    if (next_code_ >= kTableFull) {
      emit(kClearCode);
      reset_table();
      return pixel;
    }
    const auto code = static_cast<std::uint16_t>(next_code_++);
    child_[current][pixel] = code;
    child_[code][0] = child_[code][1] = kNone;
    std::fill(std::begin(step_[code]), std::end(step_[code]), static_cast<std::uint16_t>(code << 4));
    const std::uint16_t up[4] = {static_cast<std::uint16_t>(current), up_[current][0],
                                 up_[current][1], up_[current][2]};
    std::copy(std::begin(up), std::end(up), std::begin(up_[code]));
    const unsigned last4 = last4_[current] >> 1 | static_cast<unsigned>(pixel) << 3;
    last4_[code] = static_cast<std::uint8_t>(last4);
    // From the code k pixels up, the four pixels that begin with the last k
    // of the new string now reach it.
    enter<1>(up[0], last4, code);
    enter<2>(up[1], last4, code);
    enter<3>(up[2], last4, code);
    enter<4>(up[3], last4, code);
    return pixel;
  }

  // The steps from `from`, K pixels above `code`, whose first K pixels are
  // the last K of string(code).
  template <unsigned K>
  void enter(std::uint16_t from, unsigned last4, std::uint16_t code) {
    std::uint16_t* steps = step_[from];
    const auto reach = static_cast<std::uint16_t>(code << 4 | K);
    const unsigned first = last4 >> (4 - K);
    for (unsigned j = 0; j < (16u >> K); ++j) steps[first + (j << K)] = reach;
  }

  // Codes go least significant bit first; the width grows once the next
  // table code no longer fits, checked after each code as the decoder does.
  // The whole bytes go out at once, without a branch on how many there are.
  void emit(int code) {
    const std::uint64_t pending = pending_ | static_cast<std::uint64_t>(code) << pending_bits_;
    const int pending_bits = pending_bits_ + bits_;
    if (bytes_.size() - length_ < 4) bytes_.resize(2 * bytes_.size());
    std::uint8_t* at = bytes_.data() + length_;
    at[0] = static_cast<std::uint8_t>(pending);
    at[1] = static_cast<std::uint8_t>(pending >> 8);
    at[2] = static_cast<std::uint8_t>(pending >> 16);
    at[3] = static_cast<std::uint8_t>(pending >> 24);
    const int whole = pending_bits >> 3;  // at most 2: 7 + 12 bits
    length_ += static_cast<std::size_t>(whole);
    pending_ = pending >> 8 * whole;
    pending_bits_ = pending_bits & 7;
    if (next_code_ >= (1 << bits_) && bits_ < kMaxBits) ++bits_;
  }

  std::vector<std::uint8_t> bytes_;  // the LZW data, length_ of them written
  std::size_t length_ = 0;
  std::uint64_t pending_ = 0;  // bits not yet in bytes_, pending_bits_ < 8 of them
  int pending_bits_ = 0;
  int bits_ = kMinCodeSize + 1;
  int next_code_ = kFirstCode;
  int current_ = -1;  // the code matched so far; none before the first pixel
  std::uint16_t child_[kNoNode][2];
  std::uint16_t step_[kNoNode + 1][16];  // code << 4 | pixels taken
  std::uint16_t up_[kNoNode + 1][4];     // the codes one to four pixels shorter
  std::uint8_t last4_[kNoNode];          // the last four pixels, the last in bit 3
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

  const auto lzw = std::make_unique<LzwWriter>();
  PixelRow row(s);
  for (std::size_t y = 0; y < s; ++y) {
    row.clear();
    for (std::size_t x = 0; x < s; ++x) {
      if (pixels[y * s + x] != 0) row.set(x);
    }
    lzw->put(row);
  }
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
  PixelRow row(static_cast<std::size_t>(s));
  for (long y = 0; y < border; ++y) lzw->put(row);
  for (long y = 0; y < n; ++y) {
    // One pixel row of a row of cells, drawn `scale` times.
    row.clear();
    const std::uint8_t* cell = dark.data() + y * n;
    for (long x = 0; x < n; ++x) {
      const auto first = static_cast<std::size_t>(border + x * scale);
      for (long done = 0; done < scale; done += 63) {
        row.set_span(first + static_cast<std::size_t>(done),
                     static_cast<std::size_t>(std::min(63L, scale - done)), cell[x] != 0);
      }
    }
    for (long repeat = 0; repeat < scale; ++repeat) lzw->put(row);
  }
  row.clear();
  for (long y = 0; y < border; ++y) lzw->put(row);
  return make_file(static_cast<int>(s), lzw->finish(), output_limit);
}

}  // namespace vesk
