#include "qr/qr_symbol.h"

#include <gtest/gtest.h>

#include <functional>
#include <qrcodegen/qrcodegen.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "qr/qr_segments.h"

namespace vesk {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

struct Input {
  std::string name;
  std::vector<QrSegment> segments;
};

// Segments as the verification image makes them: the optimal split.
std::vector<QrSegment> planned_segments(const std::string& text) {
  const std::optional<SegmentPlan> plan = plan_segments(text);
  std::vector<QrSegment> segs;
  for (const Segment& s : plan.value().segments) {
    const std::string part = text.substr(s.offset, s.length);
    segs.push_back(s.mode == SegmentMode::kNumeric ? QrSegment::makeNumeric(part.c_str())
                   : s.mode == SegmentMode::kAlphanumeric
                       ? QrSegment::makeAlphanumeric(part.c_str())
                       : QrSegment::makeBytes({part.begin(), part.end()}));
  }
  return segs;
}

QrSegment bytes(const std::string& s) { return QrSegment::makeBytes({s.begin(), s.end()}); }

// Level-L byte capacity of a version.
std::size_t byte_capacity(int version) {
  return (data_capacity_bits(version) - 4 - (version <= 9 ? 8 : 16)) / 8;
}

std::string verification_url(std::mt19937& rng, std::size_t payload_bytes) {
  std::string payload(payload_bytes, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  std::string url = "https://suf.purs.gov.rs/v/?vl=";
  for (char c : lpfr::base64_encode(payload)) {
    url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return url;
}

// Several hundred symbols over all versions: random bytes sized for each
// version, verification URLs, digits, upper-case texts, and very regular data
// (where masks tie and finder-like patterns abound).
std::vector<Input> inputs() {
  std::mt19937 rng(7);
  std::vector<Input> out;
  auto random_text = [&rng](std::size_t n, const std::string& alphabet) {
    std::string s(n, '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int v = 1; v <= 40; ++v) {
    const std::size_t low = v == 1 ? 1 : byte_capacity(v - 1) + 1;
    for (int i = 0; i < 4; ++i) {
      const std::size_t n = low + rng() % (byte_capacity(v) - low + 1);
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      out.push_back({"bytes v" + std::to_string(v), {bytes(s)}});
    }
  }
  for (int v = 1; v <= 40; ++v) {  // full to the last byte
    std::string s(byte_capacity(v), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    out.push_back({"full v" + std::to_string(v), {bytes(s)}});
  }
  for (int i = 0; i < 120; ++i) {
    const std::string url = verification_url(rng, 1 + rng() % 1500);
    out.push_back({"url " + std::to_string(url.size()), planned_segments(url)});
  }
  for (int i = 0; i < 40; ++i) {
    const std::string d = random_text(1 + rng() % 7089, "0123456789");
    out.push_back({"digits " + std::to_string(d.size()), {QrSegment::makeNumeric(d.c_str())}});
    const std::string a =
        random_text(1 + rng() % 4296, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:");
    out.push_back({"alnum " + std::to_string(a.size()), {QrSegment::makeAlphanumeric(a.c_str())}});
  }
  // The receipts' own range, where a faster path matters most.
  for (int i = 0; i < 200; ++i) {
    const std::string url = verification_url(rng, 280 + rng() % 160);
    out.push_back({"receipt-sized url " + std::to_string(url.size()), planned_segments(url)});
  }
  // Mixed texts that the planner splits into several segments of each mode,
  // at sizes that cross the character count widths (versions 9/10, 26/27).
  for (int i = 0; i < 60; ++i) {
    std::string text;
    const std::size_t target = 1 + rng() % 2400;
    while (text.size() < target) {
      const std::size_t n = 1 + rng() % 40;
      switch (rng() % 3) {
        case 0:
          text += random_text(n, "0123456789");
          break;
        case 1:
          text += random_text(n, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:");
          break;
        default:
          text += random_text(n, "abcdefghijklmnopqrstuvwxyz?&=_~");
          break;
      }
    }
    text.resize(target);
    out.push_back({"mixed " + std::to_string(text.size()), planned_segments(text)});
  }
  out.push_back({"empty", {}});
  for (std::size_t n : {1, 2, 17, 40, 100, 271, 500, 1000, 1800, 2331, 2953}) {
    out.push_back({"zero bytes " + std::to_string(n), {bytes(std::string(n, '\0'))}});
    out.push_back({"q " + std::to_string(n), {bytes(std::string(n, 'q'))}});
    const std::string zeros(n, '0');
    out.push_back({"zero digits " + std::to_string(n), {QrSegment::makeNumeric(zeros.c_str())}});
  }
  out.push_back({"17 digits", planned_segments("12345678901234567")});
  std::mt19937 receipt(2024);
  out.push_back({"receipt url", planned_segments(verification_url(receipt, 360).substr(0, 500))});
  return out;
}

bool same_modules(const QrSymbol& got, const QrCode& want) {
  if (got.size != want.getSize()) return false;
  for (int y = 0; y < got.size; ++y) {
    for (int x = 0; x < got.size; ++x) {
      if (got.dark(x, y) != want.getModule(x, y)) return false;
    }
  }
  return true;
}

// The penalty score written plainly, module by module: runs of the line
// padded with `size` light modules on each side for the finder-like rule.
long plain_penalty(int size, const std::function<bool(int x, int y)>& module) {
  std::vector<char> grid;  // row after row
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) grid.push_back(module(x, y) ? 1 : 0);
  }
  auto at = [&grid, size](int x, int y) { return grid[std::size_t(y) * size + x]; };
  long score = 0;
  std::vector<char> padded(3 * size, 0);
  std::vector<int> runs;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < size; ++j) padded[size + j] = pass == 0 ? at(j, i) : at(i, j);
      runs.clear();  // light, dark, ..., light
      for (int j = 0; j < 3 * size;) {
        int k = j;
        while (k < 3 * size && padded[k] == padded[j]) ++k;
        runs.push_back(k - j);
        j = k;
      }
      for (std::size_t r = 0; r < runs.size(); ++r) {  // N1, without the padding
        const int length = runs[r] - (r == 0 ? size : 0) - (r + 1 == runs.size() ? size : 0);
        if (length >= 5) score += 3 + (length - 5);
      }
      for (std::size_t d = 1; d + 5 < runs.size(); d += 2) {  // N3, d a dark run
        const int n = runs[d];
        if (runs[d + 1] != n || runs[d + 2] != 3 * n || runs[d + 3] != n || runs[d + 4] != n)
          continue;
        const int before = runs[d - 1], after = runs[d + 5];
        score += 40 * ((before >= 4 * n && after >= n) + (after >= 4 * n && before >= n));
      }
    }
  }
  long dark = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      dark += at(x, y);
      if (x + 1 < size && y + 1 < size && at(x, y) == at(x + 1, y) && at(x, y) == at(x, y + 1) &&
          at(x, y) == at(x + 1, y + 1)) {
        score += 3;  // N2
      }
    }
  }
  const long total = static_cast<long>(size) * size;
  long k = 0;  // N4: within (45 - 5k)% and (55 + 5k)% dark
  while (!((45 - 5 * k) * total <= 100 * dark && 100 * dark <= (55 + 5 * k) * total)) ++k;
  return score + 10 * k;
}

long plain_penalty(const QrCode& qr) {
  return plain_penalty(qr.getSize(), [&qr](int x, int y) { return qr.getModule(x, y); });
}
long plain_penalty(const QrSymbol& symbol) {
  return plain_penalty(symbol.size, [&symbol](int x, int y) { return symbol.dark(x, y); });
}

TEST(QrMask, SymbolEqualsTheLibrarysAutomaticMaskChoice) {
  const std::vector<Input> table = inputs();
  bool version_seen[41] = {};
  int mask_seen[8] = {};
  for (const Input& in : table) {
    SCOPED_TRACE(in.name);
    const QrCode want = QrCode::encodeSegments(in.segments, QrCode::Ecc::LOW, 1, 40, -1, false);
    version_seen[want.getVersion()] = true;
    ++mask_seen[want.getMask()];
    const std::optional<QrSymbol> got = encode_qr_symbol(in.segments);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mask, want.getMask());
    EXPECT_TRUE(same_modules(*got, want));
  }
  // The table reaches every version and lets every mask win.
  for (int v = 1; v <= 40; ++v) EXPECT_TRUE(version_seen[v]) << "version " << v;
  for (int m = 0; m < 8; ++m) EXPECT_GT(mask_seen[m], 0) << "mask " << m;
}

TEST(QrMask, EveryMaskDrawsTheLibrarysSymbolAndScoresItsPenalty) {
  const QrCode::Ecc levels[] = {QrCode::Ecc::LOW, QrCode::Ecc::MEDIUM, QrCode::Ecc::QUARTILE,
                                QrCode::Ecc::HIGH};
  const std::vector<Input> table = inputs();
  // One input of each version (the table's first 160), and the regular data
  // at its end.
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < 160; i += 4) picked.push_back(i);
  for (std::size_t i = table.size() - 36; i < table.size(); ++i) picked.push_back(i);
  int n = 0;
  for (const std::size_t i : picked) {
    const Input& in = table[i];
    // The levels in turn, L where the data fits no other.
    QrCode::Ecc level = levels[n++ % 4];
    try {
      (void)QrCode::encodeSegments(in.segments, level, 1, 40, 0, false);
    } catch (const qrcodegen::data_too_long&) {
      level = QrCode::Ecc::LOW;
    }
    SCOPED_TRACE(in.name + " level " + std::to_string(static_cast<int>(level)));
    // Taken apart from a symbol with some other mask.
    const QrCode from = QrCode::encodeSegments(in.segments, level, 1, 40, int(i % 8), false);
    const MaskChoice choice(from);
    for (int m = 0; m < 8; ++m) {
      SCOPED_TRACE(m);
      const QrCode want = QrCode::encodeSegments(in.segments, level, 1, 40, m, false);
      EXPECT_TRUE(same_modules(choice.with_mask(m), want));
      EXPECT_EQ(choice.penalty(m), plain_penalty(want));
    }
  }
}

// Pictures no encoder would make: noise with finder-like patterns of module
// widths 1 to 6 planted in rows and columns, at the edges (against the light
// border), across the 64-bit word boundaries and with light sides of every
// length around 1n and 4n; long runs; all dark. Every mask scores the drawn
// symbol as the plain rules do.
TEST(QrMask, PenaltyOfPlantedPatternsFollowsThePlainRules) {
  using Line = MaskChoice::Line;
  std::mt19937 rng(11);
  // The 30 modules that hold format bits are drawn per mask.
  auto format_module = [](int size, int x, int y) {
    return (x == 8 && (y <= 8 || y >= size - 7)) || (y == 8 && (x <= 8 || x >= size - 8));
  };
  // Where a mask changes nothing (function and format modules) a symbol of
  // light modules drawn with it stays light; the other modules are its
  // pattern.
  auto planted = [](std::vector<std::vector<char>>& grid, std::mt19937& g, bool rows) {
    const int size = static_cast<int>(grid.size());
    const int n = 1 + static_cast<int>(g() % 6);
    const int before = static_cast<int>(g() % (5 * n + 1)), after = static_cast<int>(g() % (5 * n + 1));
    std::vector<char> run(std::size_t(before), 0);
    char dark = 1;
    for (int k : {1, 1, 3, 1, 1}) {
      run.insert(run.end(), std::size_t(k * n), dark);
      dark = char(1 - dark);
    }
    run.insert(run.end(), std::size_t(after), 0);
    // A few fixed starts: the edges and the word boundaries; else anywhere.
    const int starts[] = {0, size - static_cast<int>(run.size()), 60, 62, 64 - 3 * n, 125, 128 - 4 * n,
                          static_cast<int>(g() % std::uint32_t(size))};
    const int start = starts[g() % 8];
    const int line = static_cast<int>(g() % std::uint32_t(size));
    for (std::size_t i = 0; i < run.size(); ++i) {
      const int at = start + static_cast<int>(i);
      if (at < 0 || at >= size) continue;
      (rows ? grid[std::size_t(line)][std::size_t(at)] : grid[std::size_t(at)][std::size_t(line)]) = run[i];
    }
  };
  int cases = 0;
  for (int version : {1, 2, 7, 11, 12, 13, 27, 28, 35, 40}) {
    const int size = 17 + 4 * version;
    const MaskChoice light(size, QrCode::Ecc::LOW, std::vector<Line>(std::size_t(size), Line{}));
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<std::vector<char>> grid(std::size_t(size), std::vector<char>(std::size_t(size), 0));
      for (auto& row : grid) {
        for (char& c : row) c = kind == 3 ? 1 : kind == 2 ? char(rng() % 9 == 0) : char(rng() % 2);
      }
      if (kind < 3) {
        for (int p = 0; p < 6 * size; ++p) planted(grid, rng, p % 2 == 0);
      }
      for (int m = 0; m < 8; ++m) {
        SCOPED_TRACE("version " + std::to_string(version) + " kind " + std::to_string(kind) +
                     " mask " + std::to_string(m));
        // Rows that the mask turns into the grid.
        const QrSymbol pattern = light.with_mask(m);
        std::vector<Line> rows(std::size_t(size), Line{});
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            if (format_module(size, x, y)) continue;
            if ((grid[std::size_t(y)][std::size_t(x)] != 0) != pattern.dark(x, y)) {
              rows[std::size_t(y)][std::size_t(x / 64)] |= std::uint64_t{1} << (x % 64);
            }
          }
        }
        const MaskChoice choice(size, QrCode::Ecc::LOW, rows);
        const QrSymbol drawn = choice.with_mask(m);
        int differ = 0;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            differ += !format_module(size, x, y) && drawn.dark(x, y) != (grid[std::size_t(y)][std::size_t(x)] != 0);
          }
        }
        ASSERT_EQ(differ, 0);
        EXPECT_EQ(choice.penalty(m), plain_penalty(drawn));
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 10 * 4 * 8);
}

TEST(QrMask, DataBeyondVersionFortyGivesNothing) {
  EXPECT_EQ(encode_qr_symbol({bytes(std::string(2954, 'x'))}), std::nullopt);
  EXPECT_EQ(encode_qr_symbol({QrSegment::makeNumeric(std::string(7090, '1').c_str())}),
            std::nullopt);
  EXPECT_TRUE(encode_qr_symbol({bytes(std::string(2953, 'x'))}).has_value());
}

}  // namespace
}  // namespace vesk
