#include "lib/json_write.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/json_read.h"
#include "lib/unicode.h"

namespace lpfr {
namespace {

// 1e-5 and 9999999999999998, the largest double below 1e16, are the ends of the plain range;
// 9.99e-6 and 1e16 lie just outside it.
TEST(JsonWrite, NumberText) {
  const std::pair<double, const char*> cases[] = {
      {20, "20.0"},          {0, "0.0"},          {-0.0, "-0.0"},      {0.5, "0.5"},
      {1e-5, "0.00001"},     {9.99e-6, "9.99e-6"}, {1.5e-6, "1.5e-6"}, {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"}, {1.25e17, "1.25e+17"}, {-20.575, "-20.575"},
      {0.1 + 0.2, "0.30000000000000004"}, {123456.789, "123456.789"},   {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(json_number_text(x), want) << x;
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControls) {
  std::string out;
  // The slash, DEL (0x7f), Cyrillic and HTML characters must pass through unescaped.
  append_json_string(out, "a\"b\\c/\x01\n\t\x7f Ђ<>&");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\u0001\\n\\t\x7f Ђ<>&\"");
}

// The journal, the audit records and every reply are written here: a text
// that is not UTF-8 must not make a file its own reader refuses.
TEST(JsonWrite, TextsThatAreNotUtf8ReadBackWithReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"rt-\xe8", "rt-\uFFFD"},                     // a legacy code page's "č"
      {"\xc0\xaf|\xe0\x80\xaf", "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"},  // overlong forms
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},         // an encoded surrogate
      {"\xed\xa0\xbd\xed\xb2\xa9", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // a surrogate pair (CESU-8)
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"a\xe4\xb8", "a\uFFFD\uFFFD"},                // a cut sequence at the end
      {"\x80\"\xff", "\uFFFD\"\uFFFD"},             // stray bytes beside an escape
      {"Ђ ж \U0001F600 \u00e8", "Ђ ж \U0001F600 \u00e8"},   // UTF-8 stays as it is
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_TRUE(is_valid_utf8(out)) << out;
    JsonTextReader reader(out);
    EXPECT_EQ(reader.read_string(), want) << out;
    nlohmann::json key;
    key[text] = text;
    EXPECT_EQ(write_json(key), "{" + out + ":" + out + "}");
  }
}

TEST(JsonWrite, ValueFormSortsKeysRecordFormKeepsOrder) {
  nlohmann::json v;
  v["b"] = 1;
  v["a"] = 2.0;
  v["B"] = nullptr;
  v["ab"] = std::numeric_limits<double>::quiet_NaN();
  // Order is by byte, so "B" (0x42) sorts before "a" (0x61), and "a" before its extension "ab".
  EXPECT_EQ(write_json(v), R"({"B":null,"a":2.0,"ab":null,"b":1})");

  nlohmann::ordered_json r;
  r["sale"] = 3;
  r["refund"] = -1;
  EXPECT_EQ(write_json(r), R"({"sale":3,"refund":-1})");
}

TEST(JsonWrite, PrettyUsesTwoSpaces) {
  nlohmann::ordered_json r;
  r["port"] = 17431;
  r["list"] = nlohmann::ordered_json::array({"x", 1});
  r["empty"] = nlohmann::ordered_json::array();
  r["obj"] = nlohmann::ordered_json::object();
  EXPECT_EQ(write_json(r, JsonStyle::kPretty),
            "{\n  \"port\": 17431,\n  \"list\": [\n    \"x\",\n    1\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

}  // namespace
}  // namespace lpfr
