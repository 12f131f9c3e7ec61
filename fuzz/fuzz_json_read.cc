// The JSON readers: the pull reader of the record readers and the tree
// reader of request bodies. Besides not failing on any input:
//  - reading a value and skipping it accept the same texts and stop at the
//    same byte;
//  - a value read, written and read again is the same value;
//  - where both readers accept a document they give the same tree;
//  - any bytes written as a JSON string are UTF-8 and read back as one
//    string: no text the program writes can fail its own reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "lib/json_read.h"
#include "lib/json_tree.h"
#include "lib/json_write.h"
#include "lib/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  lpfr::JsonTextReader reader(text);
  auto value = reader.read_value();
  lpfr::JsonTextReader skipper(text);
  auto skipped = skipper.skip_value();
  FUZZ_CHECK(value.has_value() == skipped.has_value());
  if (!value) {
    FUZZ_CHECK(value.error() == skipped.error());
  } else {
    FUZZ_CHECK(reader.position() == skipper.position());
    (void)lpfr::describe_value(*value);
    const std::string written = lpfr::write_json(*value);
    lpfr::JsonTextReader again(written);
    auto reread = again.read_value();
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(again.expect_end().has_value());
    FUZZ_CHECK(*reread == *value);
    (void)lpfr::write_json(*value, lpfr::JsonStyle::kPretty);
  }
  const bool whole = value.has_value() && reader.expect_end().has_value();

  lpfr::JsonTextReader describer(text);
  (void)describer.read_and_describe();

  auto tree = lpfr::read_json_document(text);
  if (tree && whole) FUZZ_CHECK(*tree == *value);

  std::string quoted;
  lpfr::append_json_string(quoted, text);
  FUZZ_CHECK(lpfr::is_valid_utf8(quoted));
  lpfr::JsonTextReader string_reader(quoted);
  auto text_again = string_reader.read_string();
  FUZZ_CHECK(text_again.has_value() && string_reader.expect_end().has_value());
  if (lpfr::is_valid_utf8(text)) FUZZ_CHECK(*text_again == text);
  return 0;
}
