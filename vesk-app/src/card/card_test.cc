/*
 * Checks how create_card derives the MRC and the reader name from a data directory. The MRC is a
 * prefix, from config.json or the default, then "-" and the id of the device key kept in the same
 * directory. Each test gets its own temporary directory, removed afterwards.
 */
#include "card/card.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lpfr/device_key.h"

namespace vesk {
namespace {

class CreateCard : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-card-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_config(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

  std::filesystem::path dir_;
};

TEST_F(CreateCard, MrcAndReaderFromConfigAndTheDeviceKey) {
  write_config(R"({"mrc": "  XY-9876 ", "reader": "\tReader 01 ", "port": 17431})");
  auto card = create_card(dir_);
  auto key = load_or_create_device_key(dir_);  // the one the card created
  ASSERT_TRUE(key);
  EXPECT_EQ(card->mrc(), "XY-9876-" + device_id(*key));
  EXPECT_EQ(card->reader(), "Reader 01");
  EXPECT_EQ(card->data_dir(), dir_);
}

TEST_F(CreateCard, DefaultPrefixWhenBlankOrMissing) {
  // A blank value, broken JSON and an empty file all end in the defaults instead of an error.
  for (const char* config : {R"({"mrc": " ", "reader": ""})", "{", ""}) {
    SCOPED_TRACE(config);
    write_config(config);
    auto card = create_card(dir_);
    const std::string& mrc = card->mrc();
    // Two letters, "-", four digits, "-", then the device id.
    ASSERT_EQ(mrc.size(), 7u + 1 + 29);
    EXPECT_EQ(mrc.substr(0, 8), std::string(VESK_DEFAULT_MRC_PREFIX) + "-");
    EXPECT_EQ(mrc.substr(8, 5), "vesk-");
    EXPECT_EQ(card->reader(), "");
  }
}

TEST_F(CreateCard, EmptyMrcWhenTheDeviceKeyCannotBeHad) {
  write_config(R"({"mrc": "XY-9876"})");
  std::filesystem::create_directory(dir_ / "device-key.p8");  // unreadable as a file
  EXPECT_EQ(create_card(dir_)->mrc(), "");
  std::filesystem::remove(dir_ / "device-key.p8");
  // A damaged key is not replaced by a new one, which would change the MRC; it stays empty despite
  // the configured prefix.
  std::ofstream(dir_ / "device-key.p8") << "damaged";
  EXPECT_EQ(create_card(dir_)->mrc(), "");
}

}  // namespace
}  // namespace vesk
