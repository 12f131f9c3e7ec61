// QR symbols at level L, fast. The QR library scores the eight mask patterns
// with a module-at-a-time penalty routine that takes several milliseconds on
// a receipt-sized symbol, and draws modules one by one into nested vectors;
// this module builds the symbol on bit rows (same codewords, same placement)
// and scores the masks with word operations under the same rules (the
// standard's N1 to N4, finder-like patterns counted with the light border as
// light modules) and the same tie rule (the first mask in pattern order
// wins), so the symbols come out module for module as the library's own
// automatic choice would make them.
//
//   std::optional<QrSymbol> symbol = encode_qr_symbol(segments);
//   if (symbol) ... symbol->dark(x, y) ...
//
// Stateless and thread-safe.
#ifndef VESK_QR_QR_SYMBOL_H_
#define VESK_QR_QR_SYMBOL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

namespace vesk {

// A finished QR symbol: size x size modules.
struct QrSymbol {
  int size = 0;                       // 21 to 177
  int mask = 0;                       // 0 to 7
  std::vector<std::uint8_t> modules;  // size * size, row after row, 1 for dark

  // REQUIRES: 0 <= x, y < size.
  [[nodiscard]] bool dark(int x, int y) const {
    return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                   static_cast<std::size_t>(x)] != 0;
  }
};

// The eight maskings of one symbol, taken apart once so that each costs only
// a few word operations to build and score.
class MaskChoice {
 public:
  static constexpr int kMaxSize = 177;
  static constexpr int kWords = 3;  // 64-bit words in a line of kMaxSize bits
  using Line = std::array<std::uint64_t, kWords>;

  // `symbol` may carry any mask and any error correction level.
  explicit MaskChoice(const qrcodegen::QrCode& symbol);

  // A symbol of `size` modules at level `ecl` given unmasked as rows (bit x
  // of rows[y] is module (x, y)): function patterns drawn, data modules as
  // placed, format modules light. REQUIRES: size = 17 + 4 * version for a
  // version 1 to 40, `size` rows, no bit at x >= size.
  MaskChoice(int size, qrcodegen::QrCode::Ecc ecl, std::vector<Line> rows);

  // The penalty score of the symbol drawn with `mask` (its data modules masked
  // and its format bits written for that mask). REQUIRES: 0 <= mask < 8.
  [[nodiscard]] long penalty(int mask) const;

  // The mask with the lowest penalty, the first in pattern order on ties.
  [[nodiscard]] int best_mask() const;

  // The symbol drawn with `mask`. REQUIRES: 0 <= mask < 8.
  [[nodiscard]] QrSymbol with_mask(int mask) const;

 private:
  // Columns and format bits from base_rows_; `data` is 1 where a module is
  // not a function module.
  void take_apart(qrcodegen::QrCode::Ecc ecl, std::vector<Line> data);

  // The symbol with `mask` as rows (bit x of rows[y] is module (x, y)) and
  // columns (bit y of cols[x]).
  void draw(int mask, Line* rows, Line* cols) const;

  int size_;
  int format_bits_[8];  // the 15 format bits for each mask at this level
  // Unmasked modules with the format bits cleared; function modules are
  // symmetric about the diagonal, so one map serves rows and columns.
  std::vector<Line> base_rows_;
  std::vector<Line> base_cols_;
  std::vector<Line> data_;  // 1 where a module is not a function module
};

// The symbol of `segments` at error correction level L in the smallest version
// (1 to 40) that holds them, the level not raised, the mask chosen by penalty:
// the library's QrCode::encodeSegments(segments, Ecc::LOW, 1, 40, -1, false).
// Nothing when the data does not fit version 40.
[[nodiscard]] std::optional<QrSymbol> encode_qr_symbol(
    const std::vector<qrcodegen::QrSegment>& segments);

}  // namespace vesk

#endif  // VESK_QR_QR_SYMBOL_H_
