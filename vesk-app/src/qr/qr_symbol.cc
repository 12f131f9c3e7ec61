#include "qr/qr_symbol.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>

namespace vesk {
namespace {

using Line = MaskChoice::Line;
using qrcodegen::QrCode;

constexpr int kMaxSize = MaskChoice::kMaxSize;
constexpr int kWords = MaskChoice::kWords;

// The library's penalty weights.
constexpr long kPenaltyN1 = 3;
constexpr long kPenaltyN2 = 3;
constexpr long kPenaltyN3 = 40;
constexpr long kPenaltyN4 = 10;

// True where mask `m` inverts module (x, y) (when it is a data module).
constexpr bool mask_bit(int m, int x, int y) {
  switch (m) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    case 7:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
  return false;
}

// Every mask repeats with a period dividing 12 in either direction, so twelve
// lines per mask and direction cover the symbol.
constexpr int kPeriod = 12;

struct MaskPatterns {
  Line rows[8][kPeriod];  // rows[m][y % 12], bit x
  Line cols[8][kPeriod];  // cols[m][x % 12], bit y
};

constexpr MaskPatterns make_mask_patterns() {
  MaskPatterns p{};
  for (int m = 0; m < 8; ++m) {
    for (int r = 0; r < kPeriod; ++r) {
      for (int i = 0; i < kWords * 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if (mask_bit(m, i, r)) p.rows[m][r][static_cast<std::size_t>(i / 64)] |= bit;
        if (mask_bit(m, r, i)) p.cols[m][r][static_cast<std::size_t>(i / 64)] |= bit;
      }
    }
  }
  return p;
}

constexpr MaskPatterns kMaskPatterns = make_mask_patterns();

// The place of format bit `bit` in one of its two copies, as the library
// draws them.
struct Place {
  int x, y, bit;
};

constexpr int kFormatPlaces = 30;

void format_places(int size, Place* out) {
  int n = 0;
  for (int i = 0; i <= 5; ++i) out[n++] = {8, i, i};
  out[n++] = {8, 7, 6};
  out[n++] = {8, 8, 7};
  out[n++] = {7, 8, 8};
  for (int i = 9; i < 15; ++i) out[n++] = {14 - i, 8, i};
  for (int i = 0; i < 8; ++i) out[n++] = {size - 1 - i, 8, i};
  for (int i = 8; i < 15; ++i) out[n++] = {8, size - 15 + i, i};
}

int format_bits(QrCode::Ecc ecl, int mask) {
  int level = 1;
  switch (ecl) {
    case QrCode::Ecc::LOW:
      level = 1;
      break;
    case QrCode::Ecc::MEDIUM:
      level = 0;
      break;
    case QrCode::Ecc::QUARTILE:
      level = 3;
      break;
    case QrCode::Ecc::HIGH:
      level = 2;
      break;
  }
  const int data = level << 3 | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return (data << 10 | rem) ^ 0x5412;
}

void set_bit(Line& line, int i) {
  line[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63);
}
void clear_bit(Line& line, int i) {
  line[static_cast<std::size_t>(i >> 6)] &= ~(std::uint64_t{1} << (i & 63));
}
// Bits from <= i < to.
void set_range(Line& line, int from, int to) {
  for (int i = from; i < to; ++i) set_bit(line, i);
}
Line prefix(int n) {
  Line line{};
  set_range(line, 0, n);
  return line;
}
std::vector<int> alignment_positions(int version, int size) {
  if (version == 1) return {};
  const int count = version / 7 + 2;
  const int step = (version * 8 + count * 3 + 5) / (count * 4 - 4) * 2;
  std::vector<int> positions(static_cast<std::size_t>(count));
  positions[0] = 6;
  for (int i = count - 1, pos = size - 7; i >= 1; --i, pos -= step) {
    positions[static_cast<std::size_t>(i)] = pos;
  }
  return positions;
}

// Function modules: finders with separators, timing, alignment, format and
// version areas and the dark module. The map is symmetric about the diagonal.
std::vector<Line> function_map(int size) {
  const int version = (size - 17) / 4;
  std::vector<Line> rows(static_cast<std::size_t>(size), Line{});
  auto row = [&rows](int y) -> Line& { return rows[static_cast<std::size_t>(y)]; };
  for (int y = 0; y < 9; ++y) {  // finders, separators, format areas at the top
    set_range(row(y), 0, 9);
    set_range(row(y), size - 8, size);
  }
  for (int y = size - 8; y < size; ++y) set_range(row(y), 0, 9);
  for (int y = 0; y < size; ++y) set_bit(row(y), 6);
  set_range(row(6), 0, size);
  const std::vector<int> align = alignment_positions(version, size);
  const int n = static_cast<int>(align.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      const int cx = align[static_cast<std::size_t>(i)], cy = align[static_cast<std::size_t>(j)];
      for (int y = cy - 2; y <= cy + 2; ++y) set_range(row(y), cx - 2, cx + 3);
    }
  }
  if (version >= 7) {
    for (int y = 0; y < 6; ++y) set_range(row(y), size - 11, size - 8);
    for (int y = size - 11; y < size - 8; ++y) set_range(row(y), 0, 6);
  }
  return rows;
}

// 1 where a module is not a function module (symmetric too).
std::vector<Line> data_map(int size) {
  std::vector<Line> data = function_map(size);
  const Line all = prefix(size);
  for (Line& line : data) {
    for (int w = 0; w < kWords; ++w) line[w] = ~line[w] & all[w];
  }
  return data;
}

// Bit counts without relying on a popcount instruction in the baseline
// instruction set.
inline int count_bits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((x * 0x0101010101010101) >> 56);
}

// Lines of W words. Bit x of ahead<k>(a) is bit x + k of a, bit x of
// behind<k>(a) is bit x - k of a; bits beyond either end come in as 0, the
// light border around the symbol.
template <int W, int K>
Line ahead(const Line& a) {
  Line r{};
  for (int w = 0; w < W; ++w) {
    r[w] = a[w] >> K;
    if (w + 1 < W) r[w] |= a[w + 1] << (64 - K);
  }
  return r;
}
template <int W, int K>
Line behind(const Line& a) {
  Line r{};
  for (int w = 0; w < W; ++w) {
    r[w] = a[w] << K;
    if (w > 0) r[w] |= a[w - 1] >> (64 - K);
  }
  return r;
}

bool module_at(const Line& line, int size, int i) {
  return i >= 0 && i < size && (line[static_cast<std::size_t>(i >> 6)] >> (i & 63) & 1) != 0;
}

// The finder-like rule for a dark run of 3n modules (n >= 2) at `start`:
// light and dark runs of exactly n on both sides, and beyond them light runs
// of n and 4n or more (the light border counts: it is `size` >= 4n long).
long wide_finder_penalty(const Line& line, int size, int start) {
  // The end of the dark run, a word at a time (the bits beyond `size` are
  // clear, so it ends there at the latest).
  int end = start;
  for (;;) {
    const int bit = end & 63;
    const int ones = std::countr_one(line[static_cast<std::size_t>(end >> 6)] >> bit);
    end += std::min(ones, 64 - bit);
    if (ones < 64 - bit) break;
  }
  if ((end - start) % 3 != 0) return 0;
  const int n = (end - start) / 3;
  // The light run outside the pattern that begins at `from` going `dir`,
  // after a light run and a dark run of exactly n; -1 when the runs differ.
  auto outer_light = [&](int from, int dir) {
    for (int i = 0; i < n; ++i) {
      if (module_at(line, size, from + dir * i)) return -1;
    }
    for (int i = n; i < 2 * n; ++i) {
      if (!module_at(line, size, from + dir * i)) return -1;
    }
    int at = from + dir * 2 * n;
    int length = 0;
    while (at >= 0 && at < size && !module_at(line, size, at)) {
      ++length;
      at += dir;
    }
    if (at < 0 || at >= size) return length + size;
    return length == 0 ? -1 : length;  // else the dark run is longer than n
  };
  const int before = outer_light(start - 1, -1);
  const int after = before < 0 ? -1 : outer_light(end, 1);
  if (after < 0) return 0;
  return kPenaltyN3 *
         ((before >= 4 * n && after >= n ? 1 : 0) + (after >= 4 * n && before >= n ? 1 : 0));
}

// N1 (runs of five or more) and N3 (finder-like patterns) of one line, its
// bits beyond `size` clear. `inner` has the bits x < size - 1.
template <int W>
long line_penalty(const Line& m, const Line& inner, int size) {
  const Line m1 = ahead<W, 1>(m), m2 = ahead<W, 2>(m), m3 = ahead<W, 3>(m);
  const Line m4 = ahead<W, 4>(m), m5 = ahead<W, 5>(m), m6 = ahead<W, 6>(m);
  const Line m7 = ahead<W, 7>(m), m8 = ahead<W, 8>(m), m9 = ahead<W, 9>(m);
  const Line m10 = ahead<W, 10>(m);
  const Line b1 = behind<W, 1>(m), b2 = behind<W, 2>(m), b3 = behind<W, 3>(m);
  const Line b4 = behind<W, 4>(m);
  Line same{};  // module x equals module x + 1
  for (int w = 0; w < W; ++w) same[w] = ~(m[w] ^ m1[w]) & inner[w];
  const Line same1 = ahead<W, 1>(same), same2 = ahead<W, 2>(same), same3 = ahead<W, 3>(same);
  Line five{};  // modules x to x + 4 equal
  Line finder{};  // 0 1011101 0 from module x - 1 on
  Line wide{};    // six dark modules from x on
  for (int w = 0; w < W; ++w) {
    five[w] = same[w] & same1[w] & same2[w] & same3[w];
    finder[w] = m[w] & ~m1[w] & m2[w] & m3[w] & m4[w] & ~m5[w] & m6[w] & ~m7[w] & ~b1[w];
    wide[w] = m[w] & m1[w] & m2[w] & m3[w] & m4[w] & m5[w];
  }
  const Line five_before = behind<W, 1>(five);
  const Line wide_before = behind<W, 1>(wide);
  long runs = 0;     // modules in runs of five or more, less four per run
  long starts = 0;   // runs of five or more
  long finders = 0;  // patterns with four light modules before, after
  long penalty = 0;
  for (int w = 0; w < W; ++w) {
    runs += count_bits(five[w]);
    starts += count_bits(five[w] & ~five_before[w]);
    const std::uint64_t light_before = ~(b1[w] | b2[w] | b3[w] | b4[w]);
    const std::uint64_t light_after = ~(m7[w] | m8[w] | m9[w] | m10[w]);
    finders += count_bits(finder[w] & light_before) + count_bits(finder[w] & light_after);
    // Dark runs of six or more after two light modules (n >= 2 of them):
    // finder-like patterns of a wider module.
    for (std::uint64_t t = wide[w] & ~wide_before[w] & ~b2[w]; t != 0; t &= t - 1) {
      penalty += wide_finder_penalty(m, size, w * 64 + std::countr_zero(t));
    }
  }
  // A run of length L >= 5 scores 3 + (L - 5) and has L - 4 windows of five.
  return penalty + runs + (kPenaltyN1 - 1) * starts + kPenaltyN3 * finders;
}

template <int W>
long score(const Line* rows, const Line* cols, int size) {
  const Line inner = prefix(size - 1);
  long penalty = 0;
  long dark = 0;
  for (int i = 0; i < size; ++i) {
    penalty += line_penalty<W>(rows[i], inner, size) + line_penalty<W>(cols[i], inner, size);
    for (int w = 0; w < W; ++w) dark += count_bits(rows[i][w]);
  }
  // 2 x 2 blocks of one colour, looked at for x < size - 1.
  for (int y = 0; y + 1 < size; ++y) {
    Line same{};  // module (x, y) equals (x, y + 1)
    for (int w = 0; w < W; ++w) same[w] = ~(rows[y][w] ^ rows[y + 1][w]);
    const Line same_right = ahead<W, 1>(same);
    const Line right = ahead<W, 1>(rows[y]);
    for (int w = 0; w < W; ++w) {
      penalty += kPenaltyN2 *
                 count_bits(same[w] & same_right[w] & ~(rows[y][w] ^ right[w]) & inner[w]);
    }
  }
  // The smallest k >= 0 with (45 - 5k)% <= dark share <= (55 + 5k)%.
  const long total = static_cast<long>(size) * size;
  const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
  return penalty + k * kPenaltyN4;
}

}  // namespace

MaskChoice::MaskChoice(const QrCode& symbol)
    : size_(symbol.getSize()), base_rows_(static_cast<std::size_t>(size_), Line{}) {
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      if (symbol.getModule(x, y)) set_bit(base_rows_[static_cast<std::size_t>(y)], x);
    }
  }
  const std::vector<Line> data = data_map(size_);
  const int mask = symbol.getMask();
  for (int y = 0; y < size_; ++y) {
    const auto s = static_cast<std::size_t>(y);
    for (int w = 0; w < kWords; ++w) {
      base_rows_[s][w] ^= kMaskPatterns.rows[mask][y % kPeriod][w] & data[s][w];
    }
  }
  Place places[kFormatPlaces];
  format_places(size_, places);
  for (const Place& p : places) clear_bit(base_rows_[static_cast<std::size_t>(p.y)], p.x);
  take_apart(symbol.getErrorCorrectionLevel(), data);
}

MaskChoice::MaskChoice(int size, QrCode::Ecc ecl, std::vector<Line> rows)
    : size_(size), base_rows_(std::move(rows)) {
  take_apart(ecl, data_map(size_));
}

void MaskChoice::take_apart(QrCode::Ecc ecl, std::vector<Line> data) {
  data_ = std::move(data);
  for (int m = 0; m < 8; ++m) format_bits_[m] = format_bits(ecl, m);
  base_cols_.assign(static_cast<std::size_t>(size_), Line{});
  for (int y = 0; y < size_; ++y) {
    for (int w = 0; w < kWords; ++w) {
      for (std::uint64_t t = base_rows_[static_cast<std::size_t>(y)][w]; t != 0; t &= t - 1) {
        set_bit(base_cols_[static_cast<std::size_t>(w * 64 + std::countr_zero(t))], y);
      }
    }
  }
}

void MaskChoice::draw(int mask, Line* rows, Line* cols) const {
  for (int i = 0; i < size_; ++i) {
    const auto s = static_cast<std::size_t>(i);
    for (int w = 0; w < kWords; ++w) {
      rows[i][w] = base_rows_[s][w] ^ (kMaskPatterns.rows[mask][i % kPeriod][w] & data_[s][w]);
      cols[i][w] = base_cols_[s][w] ^ (kMaskPatterns.cols[mask][i % kPeriod][w] & data_[s][w]);
    }
  }
  Place places[kFormatPlaces];
  format_places(size_, places);
  for (const Place& p : places) {
    if ((format_bits_[mask] >> p.bit & 1) != 0) {
      set_bit(rows[p.y], p.x);
      set_bit(cols[p.x], p.y);
    }
  }
}

long MaskChoice::penalty(int mask) const {
  Line rows[kMaxSize];
  Line cols[kMaxSize];
  draw(mask, rows, cols);
  if (size_ <= 64) return score<1>(rows, cols, size_);
  if (size_ <= 128) return score<2>(rows, cols, size_);
  return score<3>(rows, cols, size_);
}

int MaskChoice::best_mask() const {
  int best = 0;
  long lowest = penalty(0);
  for (int m = 1; m < 8; ++m) {
    const long p = penalty(m);
    if (p < lowest) {
      best = m;
      lowest = p;
    }
  }
  return best;
}

QrSymbol MaskChoice::with_mask(int mask) const {
  Line rows[kMaxSize];
  Line cols[kMaxSize];
  draw(mask, rows, cols);
  QrSymbol symbol;
  symbol.size = size_;
  symbol.mask = mask;
  symbol.modules.resize(static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_));
  std::uint8_t* out = symbol.modules.data();
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      *out++ = static_cast<std::uint8_t>(rows[y][static_cast<std::size_t>(x >> 6)] >> (x & 63) & 1);
    }
  }
  return symbol;
}

namespace {

// Level L: error correction codewords per block and blocks, by version.
constexpr int kEccPerBlock[41] = {0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26,
                                  30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26, 28, 30,
                                  30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
constexpr int kBlocks[41] = {0,  1,  1,  1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,
                             4,  6,  6,  6,  6,  7,  8,  8,  9,  9,  10, 12, 12, 12,
                             13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25};
constexpr int kMaxEcc = 30;

// Modules left for codewords (and remainder bits) once the function
// patterns are drawn.
int raw_data_modules(int version) {
  int modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int align = version / 7 + 2;
    modules -= (25 * align - 10) * align - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

int data_codewords_at(int version) {
  return raw_data_modules(version) / 8 - kEccPerBlock[version] * kBlocks[version];
}

// GF(256) with the QR polynomial x^8 + x^4 + x^3 + x^2 + 1.
struct Field {
  std::uint8_t exp[512];
  std::uint8_t log[256];
};

constexpr Field make_field() {
  Field f{};
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    f.exp[i] = f.exp[i + 255] = static_cast<std::uint8_t>(x);
    f.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return f;
}

constexpr Field kField = make_field();

std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kField.exp[kField.log[a] + kField.log[b]];
}

// The generator polynomial of `degree` error correction codewords, highest
// coefficient (always 1) left out, as the library computes it.
void rs_divisor(int degree, std::uint8_t* out) {
  std::fill(out, out + degree, 0);
  out[degree - 1] = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (int j = 0; j < degree; ++j) {
      out[j] = gf_multiply(out[j], root);
      if (j + 1 < degree) out[j] ^= out[j + 1];
    }
    root = gf_multiply(root, 2);
  }
}

// The error correction codewords of `data`.
void rs_remainder(const std::uint8_t* data, int length, const std::uint8_t* divisor, int degree,
                  std::uint8_t* out) {
  int divisor_log[kMaxEcc];
  for (int j = 0; j < degree; ++j) divisor_log[j] = divisor[j] == 0 ? -1 : kField.log[divisor[j]];
  std::uint8_t r[kMaxEcc + 1] = {};
  for (int i = 0; i < length; ++i) {
    const std::uint8_t factor = data[i] ^ r[0];
    for (int j = 0; j + 1 < degree; ++j) r[j] = r[j + 1];
    r[degree - 1] = 0;
    if (factor == 0) continue;
    const int lf = kField.log[factor];
    for (int j = 0; j < degree; ++j) {
      if (divisor_log[j] >= 0) r[j] ^= kField.exp[divisor_log[j] + lf];
    }
  }
  for (int j = 0; j < degree; ++j) out[j] = r[j];
}

// Bits written most significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) put_bit((value >> i & 1) != 0);
  }
  void put_bit(bool bit) {  // no branch on the data
    bytes_[at_ >> 3] |= static_cast<std::uint8_t>(static_cast<unsigned>(bit) << (7 - (at_ & 7)));
    ++at_;
  }
  std::size_t bits() const { return at_; }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// Finders with separators, timing, alignment and version patterns and the
// dark module, as the library draws them; format modules light.
std::vector<Line> function_patterns(int version, int size) {
  std::vector<Line> rows(static_cast<std::size_t>(size), Line{});
  auto put = [&rows](int x, int y, bool dark) {
    Line& line = rows[static_cast<std::size_t>(y)];
    if (dark) {
      set_bit(line, x);
    } else {
      clear_bit(line, x);
    }
  };
  for (int i = 0; i < size; ++i) {
    put(6, i, i % 2 == 0);
    put(i, 6, i % 2 == 0);
  }
  const int finders[3][2] = {{3, 3}, {size - 4, 3}, {3, size - 4}};
  for (const auto& f : finders) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = f[0] + dx, y = f[1] + dy;
        const int dist = std::max(std::abs(dx), std::abs(dy));
        if (x >= 0 && x < size && y >= 0 && y < size) put(x, y, dist != 2 && dist != 4);
      }
    }
  }
  const std::vector<int> align = alignment_positions(version, size);
  const int n = static_cast<int>(align.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      const int cx = align[static_cast<std::size_t>(i)], cy = align[static_cast<std::size_t>(j)];
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          put(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
  }
  if (version >= 7) {
    int rem = version;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const long bits = static_cast<long>(version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const bool bit = (bits >> i & 1) != 0;
      const int a = size - 11 + i % 3, b = i / 3;
      put(a, b, bit);
      put(b, a, bit);
    }
  }
  put(8, size - 8, true);
  return rows;
}

// The unmasked symbol of `segments` at level L and `version`: data
// codewords with terminator and padding, error correction per block,
// interleaved, placed in the library's zigzag order.
std::vector<Line> unmasked_symbol(const std::vector<qrcodegen::QrSegment>& segments, int version,
                                  int size, const std::vector<Line>& data_modules) {
  const int raw_codewords = raw_data_modules(version) / 8;
  const int blocks = kBlocks[version];
  const int ecc_length = kEccPerBlock[version];
  const int data_codewords = data_codewords_at(version);
  const std::size_t capacity_bits = static_cast<std::size_t>(data_codewords) * 8;

  std::vector<std::uint8_t> data(static_cast<std::size_t>(data_codewords), 0);
  BitWriter writer(data);
  for (const qrcodegen::QrSegment& seg : segments) {
    writer.put(static_cast<std::uint32_t>(seg.getMode().getModeBits()), 4);
    writer.put(static_cast<std::uint32_t>(seg.getNumChars()),
               seg.getMode().numCharCountBits(version));
    for (const bool bit : seg.getData()) writer.put_bit(bit);
  }
  // Terminator of up to four bits, zeros to the byte, then pad bytes.
  const std::size_t used = writer.bits() + std::min<std::size_t>(4, capacity_bits - writer.bits());
  for (std::size_t i = (used + 7) / 8, k = 0; i < data.size(); ++i, ++k) {
    data[i] = k % 2 == 0 ? 0xEC : 0x11;
  }

  // Blocks: the short ones first, each followed by its error correction.
  const int short_blocks = blocks - raw_codewords % blocks;
  const int short_length = raw_codewords / blocks;  // with error correction
  std::uint8_t divisor[kMaxEcc];
  rs_divisor(ecc_length, divisor);
  std::vector<std::uint8_t> codewords(static_cast<std::size_t>(raw_codewords));
  const int short_data = short_length - ecc_length;
  std::uint8_t ecc[kMaxEcc];
  for (int b = 0, k = 0; b < blocks; ++b) {
    const int length = short_data + (b < short_blocks ? 0 : 1);
    rs_remainder(data.data() + k, length, divisor, ecc_length, ecc);
    // Interleaved: byte i of every block in turn; the short blocks have no
    // byte at short_data.
    for (int i = 0; i < length; ++i) {
      const int at = i < short_data ? i * blocks + b : short_data * blocks + (b - short_blocks);
      codewords[static_cast<std::size_t>(at)] = data[static_cast<std::size_t>(k + i)];
    }
    const int ecc_at = short_data * blocks + (blocks - short_blocks);
    for (int i = 0; i < ecc_length; ++i) {
      codewords[static_cast<std::size_t>(ecc_at + i * blocks + b)] = ecc[i];
    }
    k += length;
  }

  std::vector<Line> rows = function_patterns(version, size);
  const std::size_t total_bits = codewords.size() * 8;
  std::size_t i = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < size; ++vert) {
      const int y = upward ? size - 1 - vert : vert;
      const Line& free = data_modules[static_cast<std::size_t>(y)];
      for (int x = right; x >= right - 1; --x) {
        if ((free[static_cast<std::size_t>(x >> 6)] >> (x & 63) & 1) == 0 || i >= total_bits) continue;
        const std::uint64_t bit = codewords[i >> 3] >> (7 - (i & 7)) & 1;
        rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x >> 6)] |= bit << (x & 63);
        ++i;
      }
    }
  }
  return rows;
}

}  // namespace

std::optional<QrSymbol> encode_qr_symbol(const std::vector<qrcodegen::QrSegment>& segments) {
  try {
    int version = 1;
    for (;; ++version) {
      if (version > 40) return std::nullopt;
      const int bits = qrcodegen::QrSegment::getTotalBits(segments, version);
      if (bits != -1 && bits <= data_codewords_at(version) * 8) break;
    }
    const int size = 17 + 4 * version;
    const MaskChoice choice(size, QrCode::Ecc::LOW,
                            unmasked_symbol(segments, version, size, data_map(size)));
    return choice.with_mask(choice.best_mask());
  } catch (const std::exception&) {  // length_error, bad_alloc
    return std::nullopt;
  }
}

}  // namespace vesk
