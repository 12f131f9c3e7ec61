/*
 * Checks string reading byte by byte: well-formed strings must decode to exact bytes and leave
 * nothing unread, and broken ones must fail with a message naming the right column. Each case gets
 * a fresh reader, so no position carries over between cases.
 */
#include "lib/json_read.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

// Strings: plain runs are taken whole, so the escapes, UTF-8 sequences and
// faults behind a run must still be seen at their own byte.
TEST(JsonTextReaderString, ReadsRunsEscapesAndUtf8) {
  const std::string base64(3000, 'A');
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"\"\"", ""},
      {"\"" + base64 + "\"", base64},
      {"\"ab\\r\\ncd\"", "ab\r\ncd"},
      {"\"a\\u0041\\\"b\\\\\"", "aA\"b\\"},
      {"\"x Ђ y\"", "x Ђ y"},
      {"\"\\ud83d\\ude00z\"", "\xF0\x9F\x98\x80z"},
  };
  for (const Case& c : cases) {
    JsonTextReader reader(c.text);
    auto read = reader.read_string();
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.value);
    EXPECT_TRUE(reader.at_end()) << c.text;
  }
}

TEST(JsonTextReaderString, FaultsKeepTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column counts the bytes taken so far, the faulty one included. In the first case the quote
  // and abc fill columns 1 to 4, so the control byte is reported at 5; input that simply ends
  // stays at 4.
  const Case cases[] = {
      {"\"abc\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\q\"", "invalid escape at line 1 column 6"},
      {"\"abc\xFF\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const Case& c : cases) {
    JsonTextReader reader(c.text);
    auto read = reader.read_string();
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace lpfr
