#include "platform/files/file_io.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "platform/files/durable_file.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class FileIoWinTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-io-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path root_;
};

TEST_F(FileIoWinTest, RenameNeverReplacesAndMissingIsNoSuchFile) {
  write(root_ / "new", "mine");
  write(root_ / "key", "theirs");
  auto renamed = rename_no_replace(root_ / "new", root_ / "key");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(*renamed);
  EXPECT_EQ(read_file(root_ / "key").value(), "theirs");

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

TEST_F(FileIoWinTest, BytesStayBytesAndLimitsHold) {
  using namespace std::string_literals;
  const std::string text = "line\r\nline\n\x1a\0tail"s;  // no text-mode translation, no end at ^Z
  write(root_ / "f", text);
  EXPECT_EQ(read_file(root_ / "f").value(), text);
  EXPECT_EQ(read_file(root_ / "f", text.size() - 1).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(root_ / "missing").error(), std::errc::no_such_file_or_directory);

  auto fd = open_for_append(root_ / "log");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "a\n"));
  ASSERT_TRUE(fd->close());
  fd = open_for_append(root_ / "log");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "b\n"));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(read_file(root_ / "log").value(), "a\nb\n");
}

TEST_F(FileIoWinTest, SyncedWriteTruncatesAndOwnerWriteIsTheReadOnlyFlag) {
  write(root_ / "f", "a much longer old content");
  ASSERT_TRUE(write_file_synced(root_ / "f", "new", 0400));
  EXPECT_EQ(read_file(root_ / "f").value(), "new");
  EXPECT_TRUE(::GetFileAttributesW((root_ / "f").c_str()) & FILE_ATTRIBUTE_READONLY);
  // A read-only file is written all the same, and 0600 makes it writable.
  ASSERT_TRUE(write_file_synced(root_ / "f", "newer", 0600));
  EXPECT_EQ(read_file(root_ / "f").value(), "newer");
  EXPECT_FALSE(::GetFileAttributesW((root_ / "f").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(write_file_synced(root_ / "no" / "f", "x", 0600).error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileIoWinTest, OverwriteShortensAndAppendCutsATornLine) {
  write(root_ / "state", "a long first text");
  ASSERT_TRUE(overwrite_file(root_ / "state", "short"));
  EXPECT_EQ(read_file(root_ / "state").value(), "short");

  write(root_ / "journal.txt", "one\ntwo\ntor");
  ASSERT_TRUE(durable_append_line(root_, "journal.txt", "three"));
  EXPECT_EQ(read_file(root_ / "journal.txt").value(), "one\ntwo\nthree\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_complete_line(root_ / "journal.txt", [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

// The journal index trusts the stamp to move with every change and the
// offsets of a scan to lead read_line_at back to the same lines.
TEST_F(FileIoWinTest, StampsScansAndLinesAtOffsets) {
  const fs::path path = root_ / "made" / "here" / "lines";
  auto made = create_private_directories(path.parent_path());
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  made = create_private_directories(path.parent_path());
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);

  auto missing = file_stamp(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto in_missing_folder = file_stamp(root_ / "none" / "lines");
  ASSERT_TRUE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder->has_value());

  ASSERT_TRUE(durable_append_line(path.parent_path(), "lines", "first"));
  auto one = file_stamp(path);
  ASSERT_TRUE(one && one->has_value());
  ASSERT_TRUE(durable_append_line(path.parent_path(), "lines", "second"));
  auto two = file_stamp(path);
  ASSERT_TRUE(two && two->has_value());
  EXPECT_NE(**one, **two);
  EXPECT_EQ((*one)->inode, (*two)->inode);
  EXPECT_EQ((*two)->size, 13u);

  std::ofstream(path, std::ios::binary | std::ios::app) << "torn";
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  auto scan = scan_complete_lines(path, [&](std::string_view line, std::uint64_t at) {
    lines.emplace_back(line, at);
    return true;
  });
  ASSERT_TRUE(scan);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::uint64_t>>{{"first", 0}, {"second", 6}}));
  EXPECT_EQ(scan->complete_end, 13u);
  auto now = file_stamp(path);
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ(scan->stamp, **now);
  for (const auto& [text, at] : lines) {
    auto read = read_line_at(path, at);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, text);
  }
  EXPECT_FALSE(read_line_at(path, 13));  // the torn line has no line feed

  write(root_ / "other", "other\n");
  fs::rename(root_ / "other", path);
  auto replaced = file_stamp(path);
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_NE((*replaced)->inode, (*now)->inode);
}

}  // namespace
}  // namespace vesk
