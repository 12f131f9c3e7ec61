/*
 * Table tests for parsing and ordering versions. The first compares whole optionals, so a refused
 * text must give nullopt, not an empty list; the second holds the running version at 0.1.0 and
 * varies the offer.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Parts = std::vector<std::uint64_t>;

TEST(ParseVersion, Forms) {
  struct Case {
    std::string_view text;
    std::optional<Parts> parts;
  } cases[] = {
      {"0.1.0", Parts{0, 1, 0}},
      {"  v0.2\n", Parts{0, 2}},
      {"vvv1.2", Parts{1, 2}},
      {"+1.+2", Parts{1, 2}},
      {"18446744073709551615", Parts{18446744073709551615ull}},
      {"7", Parts{7}},
      {"18446744073709551616", std::nullopt},  // overflow
      {"0.2.0-beta", std::nullopt},
      {"V1.0", std::nullopt},  // only lower-case v is dropped
      {"1..2", std::nullopt},  // empty part
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"-1.0", std::nullopt},
      {"1. 2", std::nullopt},
      {"++1", std::nullopt},
      {"1.0x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

TEST(VersionIsNewer, AgainstTheProgramsOwn) {
  const Parts own = *parse_version("0.1.0");
  // "0.0.10" loses at its second part, 0 against 1, before the 10 is looked at.
  struct Case {
    std::string_view offered;
    bool newer;
  } cases[] = {
      {"0.1.0.1", true}, {"v0.2", true},   {"1", true},      {"0.1.1", true},
      {"0.1.0", false},  {"0.1", false},   {"0.0.9", false}, {"0.1.0.0", true},
      {"0.0.10", false}, {"0.10.0", true},
  };
  // Offered texts in this table must parse, since the optional is dereferenced unchecked;
  // malformed ones belong in the table above.
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(*parse_version(c.offered), own), c.newer) << c.offered;
}

}  // namespace
}  // namespace vesk
