#include "qr/qr_mask.h"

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
// Bit i of the result is bit i + 1 of `a`.
Line shift_down(const Line& a) {
  Line r{};
  for (int w = 0; w < kWords; ++w) {
    r[w] = a[w] >> 1;
    if (w + 1 < kWords) r[w] |= a[w + 1] << 63;
  }
  return r;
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

// N1 (runs of five or more) and N3 (finder-like patterns) of one line. The
// finder rule sees the runs with a light border of `size` modules added at
// both ends, and tests each light run as the end of a pattern.
long line_penalty(const Line& line, const Line& inner, int size) {
  int ext[kMaxSize + 3];  // light border run, the line's runs, border run
  const bool first_dark = (line[0] & 1) != 0;
  int k = first_dark ? 1 : 0;
  ext[0] = size;
  if (first_dark) ext[1] = 0;
  long penalty = 0;
  int prev = 0;
  auto end_run = [&](int at) {
    const int length = at - prev;
    if (length >= 5) penalty += kPenaltyN1 + (length - 5);
    ext[k] += length;
    prev = at;
  };
  for (int w = 0; w < kWords; ++w) {
    // Bit x set where module x differs from module x - 1, for 0 < x < size.
    const std::uint64_t carry = w > 0 ? line[w - 1] >> 63 : 0;
    std::uint64_t t = (line[w] ^ (line[w] << 1 | carry)) & inner[w];
    while (t != 0) {
      end_run(w * 64 + std::countr_zero(t));
      ext[++k] = 0;
      t &= t - 1;
    }
  }
  end_run(size);
  if (k % 2 == 1) {  // ends dark: the border is a run of its own
    ext[++k] = size;
  } else {
    ext[k] += size;
  }
  for (int j = 6; j <= k; j += 2) {
    const int n = ext[j - 1];
    if (ext[j - 2] == n && ext[j - 3] == 3 * n && ext[j - 4] == n && ext[j - 5] == n) {
      penalty += kPenaltyN3 * ((ext[j] >= 4 * n && ext[j - 6] >= n ? 1 : 0) +
                               (ext[j - 6] >= 4 * n && ext[j] >= n ? 1 : 0));
    }
  }
  return penalty;
}

}  // namespace

MaskChoice::MaskChoice(const QrCode& symbol)
    : size_(symbol.getSize()),
      base_rows_(static_cast<std::size_t>(size_), Line{}),
      base_cols_(static_cast<std::size_t>(size_), Line{}),
      data_(function_map(size_)) {
  const Line all = prefix(size_);
  for (Line& line : data_) {
    for (int w = 0; w < kWords; ++w) line[w] = ~line[w] & all[w];
  }
  for (int m = 0; m < 8; ++m) format_bits_[m] = format_bits(symbol.getErrorCorrectionLevel(), m);

  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      if (symbol.getModule(x, y)) {
        set_bit(base_rows_[static_cast<std::size_t>(y)], x);
        set_bit(base_cols_[static_cast<std::size_t>(x)], y);
      }
    }
  }
  const int mask = symbol.getMask();
  for (int i = 0; i < size_; ++i) {
    const auto s = static_cast<std::size_t>(i);
    for (int w = 0; w < kWords; ++w) {
      base_rows_[s][w] ^= kMaskPatterns.rows[mask][i % kPeriod][w] & data_[s][w];
      base_cols_[s][w] ^= kMaskPatterns.cols[mask][i % kPeriod][w] & data_[s][w];
    }
  }
  Place places[kFormatPlaces];
  format_places(size_, places);
  for (const Place& p : places) {
    clear_bit(base_rows_[static_cast<std::size_t>(p.y)], p.x);
    clear_bit(base_cols_[static_cast<std::size_t>(p.x)], p.y);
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

  // Transitions are looked at for 0 < x < size, 2 x 2 blocks for x < size - 1.
  Line inner = prefix(size_);
  clear_bit(inner, 0);
  const Line block = prefix(size_ - 1);

  long penalty = 0;
  long dark = 0;
  for (int i = 0; i < size_; ++i) {
    penalty += line_penalty(rows[i], inner, size_) + line_penalty(cols[i], inner, size_);
    for (int w = 0; w < kWords; ++w) dark += std::popcount(rows[i][w]);
  }
  for (int y = 0; y + 1 < size_; ++y) {
    Line same;  // module (x, y) equals (x, y + 1)
    for (int w = 0; w < kWords; ++w) same[w] = ~(rows[y][w] ^ rows[y + 1][w]);
    const Line same_right = shift_down(same);
    const Line right = shift_down(rows[y]);
    for (int w = 0; w < kWords; ++w) {
      penalty +=
          kPenaltyN2 * std::popcount(same[w] & same_right[w] & ~(rows[y][w] ^ right[w]) & block[w]);
    }
  }
  // The smallest k >= 0 with (45 - 5k)% <= dark share <= (55 + 5k)%.
  const long total = static_cast<long>(size_) * size_;
  const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
  return penalty + k * kPenaltyN4;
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

std::optional<QrSymbol> encode_qr_symbol(const std::vector<qrcodegen::QrSegment>& segments) {
  try {
    // Mask 0 spares the library's own penalty pass; any mask would do, it is
    // taken off again.
    const QrCode symbol =
        QrCode::encodeSegments(segments, QrCode::Ecc::LOW, 1, 40, 0, /*boostEcl=*/false);
    const MaskChoice choice(symbol);
    return choice.with_mask(choice.best_mask());
  } catch (const std::exception&) {  // data_too_long, length_error, bad_alloc
    return std::nullopt;
  }
}

}  // namespace vesk
