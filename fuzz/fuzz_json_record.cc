// The record readers, through the records the program keeps on disk (the
// journal's invoice result, the tax-rate groups of taxcore.json) and one
// record with a field of every kind. Besides not failing on any input:
//  - a journal record read, written in record form and read again is the
//    same record;
//  - tax-rate groups that the text reader accepts read the same from the
//    value tree of the same document (when the tree reader takes it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "lib/invoice_result_json.h"
#include "lib/json_read.h"
#include "lib/json_record.h"
#include "lib/json_tree.h"
#include "lib/json_write.h"

namespace {

struct Inner {
  std::string label;
  double rate = 0;
};

std::vector<lpfr::RecordField> inner_fields(Inner& i) {
  return {{"label", &i.label}, {"rate", &i.rate, false}};
}

struct Everything {
  std::string text;
  std::optional<std::string> note;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double real = 0;
  bool flag = false;
  nlohmann::json any;
  std::vector<std::string> words;
  std::vector<Inner> inner;
};

std::vector<lpfr::RecordField> everything_fields(Everything& e) {
  return {{"text", &e.text},
          {"note", &e.note},
          {"u8", &e.u8},
          {"u16", &e.u16, false},
          {"u32", &e.u32},
          {"i64", &e.i64, false},
          {"u64", &e.u64},
          {"real", &e.real, false},
          {"flag", &e.flag},
          {"any", &e.any, false},
          {"words", &e.words, false},
          {"inner", lpfr::record_list(&e.inner, "Inner", inner_fields), false}};
}

void journal_record(std::string_view text) {
  lpfr::JsonTextReader reader(text);
  auto result = lpfr::deserialize_invoice_result(reader);
  if (!result || !reader.expect_end()) return;
  const std::string written = lpfr::write_json(lpfr::invoice_result_to_record(*result));
  lpfr::JsonTextReader again(written);
  auto reread = lpfr::deserialize_invoice_result(again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(again.expect_end().has_value());
  FUZZ_CHECK(*reread == *result);
  (void)lpfr::write_json(lpfr::invoice_result_to_value(*result));
}

void tax_rate_groups(std::string_view text) {
  lpfr::JsonTextReader reader(text);
  auto groups = lpfr::deserialize_tax_rate_group(reader);
  const bool whole = groups && reader.expect_end();
  auto tree = lpfr::read_json_document(text);
  if (!tree) return;
  auto from_value = lpfr::deserialize_tax_rate_group_value(*tree);
  (void)lpfr::deserialize_tax_category_value(*tree);
  (void)lpfr::deserialize_tax_rate_value(*tree);
  if (!whole) return;
  FUZZ_CHECK(from_value.has_value());
  FUZZ_CHECK(*from_value == *groups);
  (void)lpfr::write_json(lpfr::tax_rate_groups_to_record(*groups));
  (void)lpfr::select_tax_rate_group(*groups, "2024-05-06T10:11:12.000+02:00");
}

void everything(std::string_view text) {
  Everything e;
  auto fields = everything_fields(e);
  (void)lpfr::read_record_document(text, "Everything", fields);
  if (auto tree = lpfr::read_json_document(text)) {
    Everything v;
    auto value_fields = everything_fields(v);
    (void)lpfr::read_record_value(*tree, "Everything", value_fields);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  journal_record(text);
  tax_rate_groups(text);
  everything(text);
  return 0;
}
