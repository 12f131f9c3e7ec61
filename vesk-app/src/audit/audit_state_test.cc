/*
 * Checks the saved state's text and file forms, the threshold for a due audit, the audit steps
 * without a card, the clearing of audited packages and the bytes of two card commands. Table tests
 * print the failing input with each mismatch. File tests work in a TempDir of their own, so they
 * share no state file. The tests without a card run once for each of two secure elements, and the
 * clearing tests start from the same four package files.
 */
#include "audit/audit_state.h"

#include <sys/stat.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_folders.h"
#include "audit/audit_proof.h"
#include "lib/base64.h"
#include "lib/json_write.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/simulator.h"
#include "lpfr/temp_dir_test_util.h"
#include "startup.h"

namespace vesk {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AuditStateRead, ObjectAndArrayForms) {
  // The rows cover both forms with missing values, unknown keys, outer white space and the ends of
  // both integer ranges. A row such as {"lastAuditStart": 5} shows that absent keys keep the
  // defaults of Saved.
  struct Case {
    const char* text;
    Saved saved;
  } cases[] = {
      {R"({"lastAuditStart": 5})", {5, std::nullopt, false}},
      {"[]", {0, std::nullopt, false}},
      {"{}", {0, std::nullopt, false}},
      {"[7, 3, true]", {7, 3, true}},
      {"[7]", {7, std::nullopt, false}},
      {"[-7, null]", {-7, std::nullopt, false}},
      {R"({"waitingForProof": true, "other": [1, {"x": 2}], "auditedUpTo": 18446744073709551615})",
       {0, kMax, true}},
      {R"({"lastAuditStart": -9223372036854775808, "auditedUpTo": null})",
       {std::numeric_limits<std::int64_t>::min(), std::nullopt, false}},
      {"  {\"lastAuditStart\": 1}\n\n ", {1, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    auto saved = parse_audit_state(c.text);
    ASSERT_TRUE(saved) << c.text << ": " << saved.error();
    EXPECT_EQ(*saved, c.saved) << c.text;
  }
}

// A repeated key is refused and does not let the last value win, and an array with a fourth value
// is refused although an unknown object key is ignored. Only a part of each text is compared, so
// most rows leave the position open.
TEST(AuditStateRead, RefusesWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"auditedUpTo": -1})", "invalid value: integer `-1`, expected u64 at line 1 column"},
      {R"({"auditedUpTo": 1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"auditedUpTo": "3"})", "invalid type: string \"3\", expected u64"},
      {R"({"lastAuditStart": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"lastAuditStart": 9223372036854775808})", "expected i64"},
      {R"({"lastAuditStart": 1, "lastAuditStart": 2})", "duplicate field `lastAuditStart`"},
      {R"({"waitingForProof": 1})", "expected a boolean"},
      {"[1, 2, false, 4]", "trailing characters"},
      {"5", "expected struct Saved"},
      {"{} x", "trailing characters"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto saved = parse_audit_state(c.text);
    ASSERT_FALSE(saved) << c.text;
    EXPECT_THAT(saved.error(), ::testing::HasSubstr(c.error)) << c.text;
  }
}

// Compares whole strings, so a change in key order, indent or a final line feed fails here.
TEST(AuditStateWrite, FiveLinesInDeclaredOrder) {
  EXPECT_EQ(audit_state_text({100, 57, true}),
            "{\n  \"lastAuditStart\": 100,\n  \"auditedUpTo\": 57,\n  \"waitingForProof\": true\n}");
  EXPECT_EQ(audit_state_text({}),
            "{\n  \"lastAuditStart\": 0,\n  \"auditedUpTo\": null,\n  \"waitingForProof\": false\n}");
}

TEST(AuditStateFile, RoundTripInPlaceAndFailures) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  EXPECT_THAT(read_audit_state(file).error(), ::testing::HasSubstr("No such file or directory"));
  write_text(file, std::string(4000, ' '));  // a longer old file is truncated
  ASSERT_TRUE(write_audit_state(file, {1'700'000'000, kMax, true}));
  EXPECT_EQ(read_audit_state(file), (Saved{1'700'000'000, kMax, true}));
  ASSERT_TRUE(write_audit_state(file, {-1, std::nullopt, false}));
  // Compares the raw text, because spaces left over from a longer old file would still parse as
  // white space after the object.
  EXPECT_EQ(read_text(file), audit_state_text({-1, std::nullopt, false}));

  auto no_folder = write_audit_state(dir / "audit" / "state.json", {});
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error(), ::testing::HasSubstr("No such file or directory"));
  // A failed write must not create the missing folder on its way.
  EXPECT_FALSE(fs::exists(dir / "audit"));
}

TEST(AuditRequestValue, SortedKeysAndTheCardsBytes) {
  // Three bytes of 0xFB encode as "+/v7", so this payload brings out the two characters in which
  // the standard and the URL-safe base64 alphabets differ.
  AuditRequest request{std::vector<std::uint8_t>(260, 0xFB), 75, 100};
  std::string text = lpfr::write_json(audit_request_to_value(request));
  EXPECT_EQ(text, "{\"auditRequestPayload\":\"" + lpfr::base64_encode(request.payload) +
                      "\",\"limit\":100,\"sum\":75}");
  EXPECT_THAT(text, ::testing::HasSubstr("+/"));  // the standard alphabet
}

TEST(AuditDue, ThreeQuartersOfTheLimitOrTwoToTheSixtySecond) {
  // The rows stand on both sides of each boundary. With a limit of 4, a sum of 3 gives 12 >= 12
  // and is due, and a sum of 2 gives 8 and is not. A sum of 2^62 is due even against the largest
  // limit, where it is far below three quarters.
  struct Case {
    std::uint64_t sum;
    std::uint64_t limit;
    bool due;
  } cases[] = {
      {5, 0, false},
      {0, 0, false},
      {75, 100, true},
      {74, 100, false},
      {3, 4, true},
      {2, 4, false},
      {0, 100, false},
      {1ull << 62, kMax, true},
      {(1ull << 62) - 1, kMax, false},           // 3 * limit overflows: larger
      {(1ull << 62) - 1, kMax / 3, false},       // 2^64 - 4 < 2^64 - 1
      {(1ull << 62) - 1, kMax / 3 - 1, true},    // 2^64 - 4 == 2^64 - 4
      {(1ull << 62) - 1, (1ull << 62) + 1, true},
      {100, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audit_is_due(c.sum, c.limit), c.due) << c.sum << " of " << c.limit;
    EXPECT_EQ(audit_start_interval(c.sum, c.limit), c.due ? 600 : 1800);
  }
}

class NoCardTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::unique_ptr<SecureElement> element;
    if (GetParam() == 0) {
      element = std::make_unique<NoSecureElement>();
    } else {
      element = open_secure_element(SecureElementMode::simulator, dir_.path());
    }
    ASSERT_TRUE(element);
    // The state takes over the element, so a test reaches it only through state_.
    state_ = std::make_unique<ServiceState>(dir_.path(), LockedState{Config{}, "", std::move(element)});
  }
  TempDir dir_;
  std::unique_ptr<ServiceState> state_;
};

TEST_P(NoCardTest, AuditStepsSayTheCardIsGone) {
  EXPECT_EQ(start_audit(*state_, 1, 2).error(), "the card is gone");
  // Without a card this result is an empty optional and not an error text, unlike that of
  // start_audit.
  EXPECT_FALSE(read_amount_status(*state_).has_value());
  // The proof has 256 bytes and the directive below 512, the same lengths that the command test at
  // the end uses.
  std::string proof = lpfr::base64_encode(std::vector<std::uint8_t>(256, 1));
  fs::create_directories(dir_ / "audit");
  ASSERT_TRUE(write_audit_state(dir_ / "audit" / "state.json", {9, 3, true}));
  EXPECT_FALSE(apply_audit_proof(*state_, dir_ / "audit", proof));
  // A proof that could not be applied leaves the saved state as it was, with the wait still on.
  EXPECT_EQ(read_audit_state(dir_ / "audit" / "state.json"), (Saved{9, 3, true}));
  EXPECT_FALSE(apply_card_directive(*state_, lpfr::base64_encode(std::vector<std::uint8_t>(512, 1))));
}

// The values are the cases that SetUp tells apart; any value other than 0 opens the simulator.
INSTANTIATE_TEST_SUITE_P(Elements, NoCardTest, ::testing::Values(0, 1));

TEST(ErrorTexts, CardGoneAndIoResults) {
  EXPECT_EQ(card_gone_error().error(), "the card is gone");
  EXPECT_TRUE(io_result_to_text(std::nullopt));
  EXPECT_EQ(io_result_to_text(std::make_error_code(std::errc::no_such_file_or_directory)).error(),
            "No such file or directory");
}

// Starts each test with packages numbered 11, 12 and 13 and one whose name ends in x instead of a
// number. No state file exists until a test writes one.
class ClearAuditedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sent());
    for (const char* name : {"A-B-11.json", "A-B-12.json", "A-B-13.json", "A-B-x.json"}) {
      write_text(sent() / name, "{}");
    }
  }
  fs::path audit() const { return dir_ / "audit"; }
  fs::path sent() const { return dir_ / "audit" / "sent"; }
  fs::path state_file() const { return dir_ / "audit" / "state.json"; }
  // Keeps the order of list_audit_packages, and the ElementsAre check below depends on that order.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& p : list_audit_packages(sent())) out.push_back(p.filename().string());
    return out;
  }
  TempDir dir_;
};

// With auditedUpTo at 12, packages 11 and 12 go and 13 stays, so the bound is inclusive. The
// package without a number also stays. The start time of 500 survives while the number and the
// wait flag are cleared.
TEST_F(ClearAuditedTest, DeletesUpToTheAuditedNumberAndEndsTheWait) {
  ASSERT_TRUE(write_audit_state(state_file(), {500, 12, true}));
  clear_audited_packages(audit());
  EXPECT_THAT(left(), ::testing::ElementsAre("A-B-13.json", "A-B-x.json"));
  EXPECT_EQ(read_audit_state(state_file()), (Saved{500, std::nullopt, false}));
}

// The wait ends even when no number says what was covered, but all four packages stay.
TEST_F(ClearAuditedTest, WithoutANumberNothingIsDeleted) {
  ASSERT_TRUE(write_audit_state(state_file(), {500, std::nullopt, true}));
  clear_audited_packages(audit());
  EXPECT_EQ(left().size(), 4u);
  EXPECT_EQ(read_audit_state(state_file()), (Saved{500, std::nullopt, false}));
}

// A missing file and one that fails to parse have the same outcome: nothing is deleted and a
// default state is written in its place.
TEST_F(ClearAuditedTest, MissingOrDamagedStateIsReplaced) {
  clear_audited_packages(audit());
  EXPECT_EQ(left().size(), 4u);
  EXPECT_EQ(read_audit_state(state_file()), Saved{});
  write_text(state_file(), R"({"auditedUpTo": -1})");
  clear_audited_packages(audit());
  EXPECT_EQ(left().size(), 4u);
  EXPECT_EQ(read_audit_state(state_file()), Saved{});
}

// Each command begins with seven bytes, the last two of which hold the data length: 01 00 is 256
// and 02 00 is 512. The proof command is thus 7 + 256 = 263 bytes. The directive is 7 + 512 + 2 =
// 521, with its data ending at index 518 and two zero bytes after it.
TEST(AuditCommands, EndAuditAndDirectiveBytes) {
  std::vector<std::uint8_t> proof(256, 0xAA);
  std::vector<std::uint8_t> end = end_audit_command(proof);
  ASSERT_EQ(end.size(), 263u);
  EXPECT_EQ(std::vector<std::uint8_t>(end.begin(), end.begin() + 7),
            (std::vector<std::uint8_t>{0x88, 0x20, 0x04, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(end.back(), 0xAA);
  std::vector<std::uint8_t> directive = card_directive_command(std::vector<std::uint8_t>(512, 0xBB));
  ASSERT_EQ(directive.size(), 521u);
  EXPECT_EQ(std::vector<std::uint8_t>(directive.begin(), directive.begin() + 7),
            (std::vector<std::uint8_t>{0x88, 0x40, 0x04, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(directive[518], 0xBB);
  EXPECT_EQ(directive[519], 0x00);
  EXPECT_EQ(directive[520], 0x00);
}

}  // namespace
}  // namespace vesk
