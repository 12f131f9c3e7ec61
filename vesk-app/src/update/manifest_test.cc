/*
 * Feeds literal bodies to read_manifest through two tables: in the first, each body must give the
 * same three values; in the second, each must fail with a message that contains a given fragment.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ReadManifest, AcceptedShapes) {
  // The second body shows that key order is free and that an unknown key may hold nested values.
  const std::string_view bodies[] = {
      R"({"version": "0.2.0", "url": "https://h/x", "signature": "s"})",
      R"({"signature": "s", "extra": [1, {"a": 2}], "url": "https://h/x", "version": "0.2.0"})",
      R"(["0.2.0", "https://h/x", "s"])",
      "  [\"0.2.0\", \"https://h/x\", \"s\"]  \n",
  };
  for (auto body : bodies) {
    auto m = read_manifest(body);
    ASSERT_TRUE(m) << body << ": " << m.error();
    EXPECT_EQ(m->version, "0.2.0");
    EXPECT_EQ(m->url, "https://h/x");
    EXPECT_EQ(m->signature, "s");
  }
}

TEST(ReadManifest, RefusedShapes) {
  struct Case {
    std::string_view body;
    std::string_view error_part;
  } cases[] = {
      {R"({"version": "0.2.0", "url": "a", "url": "b", "signature": "s"})", "duplicate field `url`"},
      {R"({"version": "0.2.0", "url": "a"})", "missing field `signature`"},
      {R"(["0.2.0", "a", "s", "x"])", "trailing"},
      {R"(["0.2.0", "a"])", "struct Manifest"},
      {R"({"version": 2, "url": "a", "signature": "s"})", "invalid type"},
      {R"({"version": "0.2.0", "url": "a", "signature": "s"} x)", "trailing characters"},
      {"", ""},
      {"\"0.2.0\"", "struct Manifest"},
  };
  // Fragments are matched anywhere in the message, so text around them may vary. Four array
  // elements give "trailing", two give "struct Manifest".
  for (const auto& c : cases) {
    auto m = read_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.body << " gave " << m.error();
  }
}

}  // namespace
}  // namespace vesk
