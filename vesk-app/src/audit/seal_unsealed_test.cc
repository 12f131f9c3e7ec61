/*
 * Checks the shape an MRC must have and the ways seal_unsealed ends before it asks the card for
 * its TaxCore key. The fixture builds a ServiceState around a chosen element and keeps a plain
 * pointer to the card, so a test can look at the card's session slot afterwards. An empty slot
 * there is the proof that the card was not asked. Sealing with a real key is not exercised here.
 */
#include "audit/seal_unsealed.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card/card.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

TEST(AuditMrc, ShapeHoldsPackagesBack) {
  // The pairs sit on either side of each limit, such as 32 and 33 bytes in the third part. In
  // "AB-0042-x-y" only the first two dashes split, leaving "x-y" as the third part. The non-ASCII
  // literal is written in two pieces because the digit 2 would otherwise be read as part of the
  // hex escape.
  struct Case {
    std::string mrc;
    bool ok;
  } cases[] = {
      {"AB-0042-x", true},
      {"AB-0042-x-y", true},
      {"ab-Z9z0-vesk-0123456789abcdef01234567", true},
      {"AB-0042-" + std::string(32, 'q'), true},
      {"AB-0042-" + std::string(33, 'q'), false},
      {"AB-0042-", false},
      {"A-0042-x", false},
      {"ABC-0042-x", false},
      {"AB-042-x", false},
      {"AB-00042-x", false},
      {"AB-00_2-x", false},
      {"AB-0\xc3\xa4" "2-x", false},  // four bytes, one letter not ASCII
      {"AB0042x", false},
      {"AB-0042", false},
      {"", false},
      {"--", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_audit_mrc(c.mrc), c.ok) << c.mrc;
}

class SealUnsealedTest : public ::testing::Test {
 protected:
  // Replacing the state destroys the old one together with its element, so a Card pointer from an
  // earlier card_with_mrc call must not be used afterwards.
  ServiceState& state_with(std::unique_ptr<SecureElement> element) {
    state_ = std::make_unique<ServiceState>(dir_.path(), LockedState{Config{}, "", std::move(element)});
    return *state_;
  }
  Card* card_with_mrc(const std::string& mrc) {
    auto card = std::make_unique<Card>(dir_.path(), mrc, "");
    // Taken before the move; the state owns the card from then on.
    Card* raw = card.get();
    state_with(std::move(card));
    return raw;
  }
  std::size_t list_size() const {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(unsealed())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  fs::path audit() const { return dir_ / "audit"; }
  fs::path unsealed() const { return dir_ / "audit" / "unsealed"; }

  TempDir dir_;
  std::unique_ptr<ServiceState> state_;
};

TEST_F(SealUnsealedTest, NothingWaitingAsksNothingOfTheCard) {
  Card* card = card_with_mrc("");  // even a bad MRC passes: it is not looked at
  EXPECT_TRUE(seal_unsealed(*state_, audit()));
  fs::create_directories(unsealed());
  // The folder now exists, but only .json files count as waiting, so the call still returns before
  // the MRC check that an empty MRC would fail.
  write_text(unsealed() / "notes.txt", "not a record");
  EXPECT_TRUE(seal_unsealed(*state_, audit()));
  EXPECT_FALSE(card->session_slot().value.has_value());
}

TEST_F(SealUnsealedTest, WithoutAnMrcEveryFileWaits) {
  fs::create_directories(unsealed());
  for (const char* name : {"A-B-1.json", "A-B-2.json", "A-B-3.json"}) write_text(unsealed() / name, "{}");
  state_with(std::make_unique<NoSecureElement>());
  // The count is the number of listed files, none of which has been opened at this point.
  EXPECT_EQ(seal_unsealed(*state_, audit()).error(), "3 receipts wait for the MRC before they can be sent");
  Card* card = card_with_mrc("");  // no device key
  EXPECT_EQ(seal_unsealed(*state_, audit()).error(), "3 receipts wait for the MRC before they can be sent");
  EXPECT_FALSE(card->session_slot().value.has_value());
  EXPECT_EQ(list_size(), 3u);
}

// The record is parsed before the key is fetched, so each case ends in the parser or in the shape
// checks on the top level and on "result".
TEST_F(SealUnsealedTest, UnreadableRecordsStopBeforeTheCard) {
  fs::create_directories(unsealed());
  Card* card = card_with_mrc("AB-0042-x");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"result\": ", "at line 1 column"},
      {"{} {}", "trailing characters"},
      {"[1]", "not an audit record"},
      {"{\"result\": 5}", "not an audit record"},
      {"{\"result\": [] }", "not an audit record"},
  };
  for (const Case& c : cases) {
    write_text(unsealed() / "A-B-1.json", c.text);
    auto sealed = seal_unsealed(*state_, audit());
    ASSERT_FALSE(sealed) << c.text;
    EXPECT_THAT(sealed.error(), ::testing::HasSubstr(c.error)) << c.text;
    EXPECT_TRUE(fs::exists(unsealed() / "A-B-1.json"));
  }
  // One check after the loop covers all cases, as they share the same card.
  EXPECT_FALSE(card->session_slot().value.has_value());
  EXPECT_FALSE(fs::exists(audit() / "A-B-1.json"));
}

}  // namespace
}  // namespace vesk
