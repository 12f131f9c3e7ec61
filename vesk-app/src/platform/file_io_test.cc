#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

// The rename that creates a key file must never replace one that another
// process put there first.
TEST_F(FileIoTest, RenameNeverReplaces) {
  write(root_ / "new", "mine");
  write(root_ / "key", "theirs");
  auto renamed = rename_no_replace(root_ / "new", root_ / "key");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(*renamed);
  EXPECT_EQ(read_file(root_ / "key").value(), "theirs");
  EXPECT_EQ(read_file(root_ / "new").value(), "mine");

  fs::remove(root_ / "key");
  renamed = rename_no_replace(root_ / "new", root_ / "key");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(read_file(root_ / "key").value(), "mine");
  EXPECT_FALSE(path_exists(root_ / "new"));

  renamed = rename_no_replace(root_ / "missing", root_ / "other");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileIoTest, ReadFileLimitAndErrors) {
  write(root_ / "f", std::string(10000, 'a'));
  EXPECT_EQ(read_file(root_ / "f").value().size(), 10000u);
  EXPECT_EQ(read_file(root_ / "f", 10000).value().size(), 10000u);
  EXPECT_EQ(read_file(root_ / "f", 9999).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(root_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(root_).error(), std::errc::is_a_directory);
}

TEST_F(FileIoTest, SyncedWriteTruncatesAndSetsMode) {
  write(root_ / "f", "a much longer old content");
  fs::permissions(root_ / "f", fs::perms::all);
  ASSERT_TRUE(write_file_synced(root_ / "f", "new", 0600));
  EXPECT_EQ(read_file(root_ / "f").value(), "new");
  EXPECT_EQ(fs::status(root_ / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(write_file_synced(root_ / "no" / "f", "x", 0600).error(),
            std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vesk
