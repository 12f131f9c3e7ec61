#include "lib/unicode.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u00A0\u2003x\u3000"), "x");  // NBSP, EM SPACE, ideographic
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");       // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Unicode, CountsCodePoints) {
  EXPECT_EQ(char_count("ФИСКАЛНИ"), 8u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);
  // ђ takes two bytes in UTF-8, so character 1, the 'a', starts at byte 2.
  EXPECT_EQ(byte_offset_of_char("ђab", 1), 2u);
}

TEST(Unicode, SplitsAtWhiteSpaceRuns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  HTTP/1.1 \t200\u00A0OK "), (V{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(split_white_space("a\u3000\u2003b"), (V{"a", "b"}));
  EXPECT_EQ(split_white_space(" \t "), V{});
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(to_upper("ђ"), "Ђ");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("Content-TYPE"), "content-type");
  EXPECT_EQ(to_lower("İD-ЂЕ"), "i̇d-ђе");
  EXPECT_EQ(lower_first_char("Cashier"), "cashier");
  EXPECT_EQ(lower_first_char("CASHIER"), "cASHIER");
  EXPECT_EQ(lower_first_char("\u0130x"), "i\u0307x");  // one character becomes two
  EXPECT_TRUE(equals_ascii_ci("OMITQRCODEGEN", "omitQRCodeGen"));
  EXPECT_FALSE(equals_ascii_ci("omit", "omitX"));
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("Ђ"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xD0"));
  // The literal is split after \xD0 because the hex escape would otherwise take in the 'b'. The
  // cut-off lead byte gives one U+FFFD, and C0 and 80 give one each.
  EXPECT_EQ(to_valid_utf8("a\xD0" "b\xC0\x80Ђ"), "a\uFFFDb\uFFFD\uFFFDЂ");
}

// The hand-written sequence check of the JSON reader and writer agrees with
// ICU's on every well-formed and ill-formed case.
TEST(Unicode, SequenceLengthAgreesWithValidity) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 1},           {"\x7f", 1},           {"\xc2\x80", 2},         {"Ђ", 2},
      {"\xef\xbf\xbf", 3}, {"\xf0\x9f\x98\x80", 4}, {"\xf4\x8f\xbf\xbf", 4}, {"\xc0\x80", 0},
      {"\xc1\xbf", 0},     {"\xe0\x9f\xbf", 0},    {"\xed\xa0\x80", 0},    {"\xed\xbf\xbf", 0},
      {"\xf0\x8f\xbf\xbf", 0}, {"\xf4\x90\x80\x80", 0}, {"\xf5\x80\x80\x80", 0}, {"\x80", 0},
      {"\xff", 0},          {"\xe4\xb8", 0},         {"\xe4\x41\x80", 0},
  };
  for (const auto& [text, len] : cases) {
    EXPECT_EQ(utf8_sequence_length(text, 0), len) << text;
    EXPECT_EQ(is_valid_utf8(text), len == text.size()) << text;
  }
}

TEST(Unicode, ControlCharactersAreC0DelAndC1) {
  const std::pair<std::string, bool> cases[] = {
      {"rt-1", false},      {std::string("a\0b", 3), true}, {"a\tb", true},     {"a\rb", true},
      {"a\nb", true},       {"a\x1b[2J", true},            {"a\x7f", true},     {"a\u0080", true},
      {"a\u009b", true},    {"a\u009f", true},              {"a\u00a0", false},  {"ж\u00e8\u2028", false},
      {"\U0001F600", false},
  };
  for (const auto& [text, control] : cases) EXPECT_EQ(holds_control_character(text), control) << text;
}

}  // namespace
}  // namespace lpfr
