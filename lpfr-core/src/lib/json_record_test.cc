/*
 * Runs one small record through the text and tree readers and compares both the values and the
 * exact error texts. The Sample type covers a plain string, an optional string, three integer
 * widths and a double, and its field order sets the array form and which missing field is named
 * first. Two helpers bind a fresh Sample for each input, so failed reads cannot leak into later
 * cases. The last test works on the text reader directly.
 */
#include "lib/json_record.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::int64_t id = 0;
  std::uint8_t kind = 0;
  double amount = 0;
};

// The fields point into s, so it must stay in place until reading is done. Only note may be
// absent, which follows from its optional type.
std::vector<RecordField> sample_fields(Sample& s) {
  return {{"name", &s.name}, {"note", &s.note}, {"count", &s.count},
          {"id", &s.id},     {"kind", &s.kind}, {"amount", &s.amount}};
}

std::expected<Sample, std::string> read_sample(std::string_view text) {
  Sample s;
  auto f = sample_fields(s);
  auto ok = read_record_document(text, "Sample", f);
  if (!ok) return std::unexpected(ok.error());
  return s;
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSame) {
  // Keys come in a different order from the declaration, 255 and 4294967295 are the largest u8 and
  // u32 values, and the nested unknown key must be skipped whole.
  auto a = read_sample(R"({"amount":12,"id":-5,"kind":255,"count":4294967295,"name":"x","extra":{"deep":[1,2]}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "x");
  EXPECT_FALSE(a->note);
  EXPECT_EQ(a->count, 4294967295u);
  EXPECT_EQ(a->id, -5);
  EXPECT_EQ(a->kind, 255);
  EXPECT_EQ(a->amount, 12.0);
  auto b = read_sample(R"(["x", null, 4294967295, -5, 255, 12])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->count, a->count);
  // An empty note must remain distinct from an absent one, the id is the lowest i64, and an
  // exponent is accepted for a double.
  auto c = read_sample(R"({"name":"x","note":"","count":0,"id":-9223372036854775808,"kind":0,"amount":1e3})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->note, std::optional<std::string>(""));
  EXPECT_EQ(c->id, INT64_MIN);
}

TEST(JsonRecord, ErrorsCarryTheirTextsAndPositions) {
  // Columns show how much was consumed before the refusal. In the first case the second key ends
  // at byte 18, so its value was not read; in the u32 overflow case the ten digits fill columns 21
  // to 30, and the error stands at the last one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":null,"name":"y"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"x","count":4294967296,"id":0,"kind":0,"amount":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"x","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"x","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"x","count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 23"},
      {R"({"name":"x","count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
      {R"({"name":"x","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"name":"x","kind":256})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"name":"x","amount":true})", "invalid type: boolean `true`, expected f64 at line 1 column 25"},
      {R"(["x", null, 1, 2, 3])", "invalid length 5, expected struct Sample with 6 elements at line 1 column 20"},
      {R"(["x", null, 1, 2, 3, 4, 5])", "trailing characters at line 1 column 24"},
      {R"(["x", null, 1, 2, 3, 4,])", "trailing comma at line 1 column 24"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\"name\":\"x\",\n\"bad\":[1,}", "expected value at line 2 column 10"},
      {R"({"name":"x","count":1,"id":1,"kind":1,"amount":1} x)", "trailing characters at line 1 column 51"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [text, want] : cases) {
    auto r = read_sample(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(JsonRecord, ValueFormVisitsKeysInOrderAndChecksLength) {
  auto read = [](const nlohmann::json& v) -> std::string {
    Sample s;
    auto f = sample_fields(s);
    auto ok = read_record_value(v, "Sample", f);
    return ok ? "ok" : ok.error();
  };
  EXPECT_EQ(read(nlohmann::json::parse(R"({"name":"x","count":1,"id":1,"kind":1,"amount":1})")), "ok");
  // Two wrong fields: the smaller key is reported.
  EXPECT_EQ(read(nlohmann::json::parse(R"({"name":1,"count":"a","id":1,"kind":1,"amount":1})")),
            "invalid type: string \"a\", expected u32");
  EXPECT_EQ(read(nlohmann::json::parse(R"(["x",null,1,1,1,1,1])")),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read(nlohmann::json::parse(R"(["x",null])")),
            "invalid length 2, expected struct Sample with 6 elements");
  // All required fields are missing here, and the first declared one is named.
  EXPECT_EQ(read(nlohmann::json::parse("{}")), "missing field `name`");
}

TEST(JsonRead, DeepNestingAndBadUtf8AreRefused) {
  // The brackets are balanced, so only the depth can be at fault.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  JsonTextReader r(deep);
  auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("recursion limit exceeded"), std::string::npos);

  // C0 80 is an overlong encoding of the zero character, which UTF-8 forbids.
  JsonTextReader bad("\"\xC0\x80\"");
  EXPECT_FALSE(bad.read_string());
  // The two surrogate escapes must join into one character, U+1F600, written as four bytes.
  JsonTextReader esc(R"("\u0416\ud83d\ude00\n")");
  EXPECT_EQ(esc.read_string().value_or("?"), "Ж\xF0\x9F\x98\x80\n");
}

}  // namespace
}  // namespace lpfr
