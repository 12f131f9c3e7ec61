#include "lib/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lpfr {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},  // both non-alphanumeric characters
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(plain), text);
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes_of(plain))), text);
    EXPECT_EQ(base64_decode(text), bytes_of(plain)) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data;
  for (int len = 0; len < 300; ++len) {
    const std::string text = base64_encode(data);
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos);
    ASSERT_EQ(base64_decode(text), data) << len;
    data.push_back(static_cast<std::uint8_t>(len < 256 ? len : rng()));
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  const std::string_view bad[] = {
      "Zg",           // no padding
      "Zg=",          // short padding
      "Z===",         // three padding characters
      "====",         // padding only
      "Zh==",         // unused bits not zero
      "Zm9=",         // unused bits not zero
      "Zg==Zm8=",     // padding inside
      "Zm9vYm\r\n",   // line break
      "Zm 9",         // space
      "-_8=",         // URL-safe alphabet
      "Zm9vYmF\xC3",  // byte outside the alphabet
  };
  for (std::string_view text : bad) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64_decode(std::string_view("Zm9\0", 4)), std::nullopt);  // NUL byte
}

}  // namespace
}  // namespace lpfr
