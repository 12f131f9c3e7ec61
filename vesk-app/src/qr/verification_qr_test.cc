/*
 * Checks the pictures against two other sources: a symbol built again with the library and
 * compared pixel by pixel, and the text zbarimg reads back where that program is installed. Both
 * go through render(), which undoes the base64 and reports a missing picture as a test failure.
 * The remaining tests cover the first bytes of the file, the lengths just past a full symbol, and
 * the threaded drawing, which must match the direct one and be given once.
 */
#include "qr/verification_qr.h"

#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "qr/gif_test_reader.h"
#include "qr/qr_segments.h"

namespace vesk {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;
using testing_gif::decode_gif;
using testing_gif::has_fixed_layout;

// A verification URL as the signing flow builds it: base64 with its "+", "/"
// and "=" escaped.
std::string realistic_url() {
  // A fixed seed gives the same URL on each run, since the standard fixes the output of mt19937.
  // The 360 bytes make 480 base64 characters with no "=" padding.
  std::mt19937 rng(2024);
  std::string payload(360, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  std::string url = "https://suf.purs.gov.rs/v/?vl=";
  for (char c : lpfr::base64_encode(payload)) {
    url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return url;
}

// The symbol the picture must show, built again from the same segments.
QrCode expected_symbol(std::string_view url) {
  // The plan is used without a check, so `url` must be one that plan_segments accepts.
  const std::optional<SegmentPlan> plan = plan_segments(url);
  std::vector<QrSegment> segs;
  for (const Segment& s : plan->segments) {
    const std::string part(url.substr(s.offset, s.length));
    segs.push_back(s.mode == SegmentMode::kNumeric ? QrSegment::makeNumeric(part.c_str())
                   : s.mode == SegmentMode::kAlphanumeric
                       ? QrSegment::makeAlphanumeric(part.c_str())
                       : QrSegment::makeBytes({part.begin(), part.end()}));
  }
  // Versions 1 to 40 are allowed, -1 lets the library choose the mask by penalty, and false keeps
  // level L where a higher level would also fit.
  return QrCode::encodeSegments(segs, QrCode::Ecc::LOW, 1, 40, -1, false);
}

bool have_zbarimg() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

// zbarimg's reading of the file, without its final line feed.
std::optional<std::string> zbar_read(const std::vector<std::uint8_t>& gif) {
  // mkstemp writes the real name over the six X characters, so the later uses of `path` name the
  // created file.
  std::string path = ::testing::TempDir() + "vesk-qr-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  close(fd);
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before zbarimg opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
  std::string text;
  FILE* pipe = popen(("zbarimg --nodbus --raw -q '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  const int status = pclose(pipe);
  std::remove(path.c_str());
  // zbarimg exits with a non-zero status when it finds no symbol, which becomes nothing here.
  if (status != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct Rendered {
  std::string base64;
  std::vector<std::uint8_t> gif;
};

// ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
// function that returns one. After a failure the caller goes on with an empty GIF.
Rendered render(std::string_view url) {
  std::optional<std::string> text = render_verification_qr(url);
  if (!text) ADD_FAILURE() << "nothing for " << url.substr(0, 60);
  if (!text) return {};
  std::optional<std::vector<std::uint8_t>> gif = lpfr::base64_decode(*text);
  if (!gif) ADD_FAILURE() << "not base64";
  return {*text, gif.value_or(std::vector<std::uint8_t>{})};
}

TEST(VerificationQr, SeventeenDigitsMakeAVersionOnePicture) {
  const Rendered r = render("12345678901234567");
  const std::vector<std::uint8_t> head = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x74, 0x00, 0x74, 0x00, 0x80, 0x00, 0x00,
      0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x04, 0x00, 0x00, 0x00,
      0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x74, 0x00, 0x74, 0x00, 0x00, 0x02};
  // Must stop the test when the file is too short, as the next line reads head.size() bytes from
  // it.
  ASSERT_GE(r.gif.size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(r.gif.begin(), r.gif.begin() + head.size()), head);
  const auto decoded = decode_gif(r.gif);
  ASSERT_TRUE(decoded.has_value());
  // Version 1 is 21 modules wide: 4 * (21 + 8) = 116.
  EXPECT_EQ(decoded->width, 116);
  EXPECT_EQ(decoded->height, 116);
}

TEST(VerificationQr, PictureShowsTheSymbolInsideTheBorder) {
  // The texts vary in length and in the characters they hold, including some outside ASCII. The
  // longest gives 177 modules, so a picture of 4 * (177 + 8) = 740 pixels a side.
  const std::string urls[] = {
      "12345678901234567",
      "HTTPS://X.RS/123456789012ab",
      "https://suf.purs.gov.rs/v/?vl=Ђорђе",
      realistic_url(),
      std::string(2953, 'q'),  // version 40
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url.substr(0, 40));
    const Rendered r = render(url);
    EXPECT_EQ(r.base64.size() % 4, 0u);
    EXPECT_EQ(r.base64.find_first_of("\r\n"), std::string::npos);
    const QrCode qr = expected_symbol(url);
    const int w = qr.getSize();
    // The 16 pixel border is 4 modules on each side, hence the 8.
    const int s = 4 * (w + 8);
    EXPECT_TRUE(has_fixed_layout(r.gif, s));
    const auto decoded = decode_gif(r.gif);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, s);
    ASSERT_EQ(decoded->height, s);
    int mismatches = 0;
    for (int y = 0; y < s; ++y) {
      for (int x = 0; x < s; ++x) {
        // Division rounds toward zero, so a border pixel such as y = 15 also gives row 0: (15 -
        // 16) / 4. `inside` is what tells the border from the first row and column.
        const int r_mod = (y - 16) / 4, c_mod = (x - 16) / 4;
        const bool inside = y >= 16 && x >= 16 && y < s - 16 && x < s - 16;
        // getModule takes the column first, then the row.
        const std::uint8_t want = inside && qr.getModule(c_mod, r_mod) ? 1 : 0;
        // Counted, so that a wrong picture gives one failure and not one for each of up to 547,600
        // pixels.
        mismatches += decoded->pixels[std::size_t(y) * s + x] != want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(VerificationQr, AnIndependentReaderGetsTheUrlBack) {
  if (!have_zbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string url = realistic_url();
  ASSERT_GE(url.size(), 480u);
  for (const std::string& text :
       {std::string("12345678901234567"), url, std::string("HTTPS://X.RS/123456789012ab")}) {
    EXPECT_EQ(zbar_read(render(text).gif), text);
  }
}

TEST(VerificationQr, TooLongForVersionFortyGivesNothing) {
  // At level L a version 40 symbol holds 2953 bytes or 7089 digits, so 2954 and 7090 are each one
  // too many.
  EXPECT_EQ(render_verification_qr(std::string(3000, 'x')), std::nullopt);
  EXPECT_EQ(render_verification_qr(std::string(2954, 'x')), std::nullopt);
  EXPECT_EQ(render_verification_qr(std::string(7090, '1')), std::nullopt);
}

// Drawn on its own thread, the picture is the one drawn in place; it is
// given once, and an empty URL or one too long draws nothing.
TEST(VerificationQr, DrawingOnAThreadGivesThePictureOnce) {
  const std::string url = "https://tap.example/v/?vl=" + std::string(600, 'A');
  QrDrawing drawing(url);
  const std::optional<std::string> picture = drawing.take();
  // Without this, two empty results would compare equal on the next line and pass.
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture, render_verification_qr(url));
  EXPECT_EQ(drawing.take(), std::nullopt);
  EXPECT_EQ(QrDrawing("").take(), std::nullopt);
  EXPECT_EQ(QrDrawing(std::string(7090, '1')).take(), std::nullopt);
  QrDrawing untaken(url);  // the destructor waits for its thread
}

}  // namespace
}  // namespace vesk
