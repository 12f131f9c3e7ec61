/*
 * Exercises the POSIX file operations on real files, in a temporary folder that each test gets for
 * itself. Tests lay out files with plain streams, call the code under test and read the outcome
 * back through read_file or the permissions. They pin both layers of a result: an error for a
 * failed call, and inside a success a bool for whether something was created or renamed. The umask
 * test changes a process-wide setting and restores it before its checks.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/durable_file.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-io-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so root_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call looks.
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

  // A missing source is an error, unlike an existing target, which is a success holding false.
  renamed = rename_no_replace(root_ / "missing", root_ / "other");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileIoTest, ReadFileLimitAndErrors) {
  // Longer than one 8192-byte read, so the limit is tested against the running total and not a
  // single block.
  write(root_ / "f", std::string(10000, 'a'));
  EXPECT_EQ(read_file(root_ / "f").value().size(), 10000u);
  EXPECT_EQ(read_file(root_ / "f", 10000).value().size(), 10000u);
  EXPECT_EQ(read_file(root_ / "f", 9999).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(root_ / "missing").error(), std::errc::no_such_file_or_directory);
  // A folder can be opened read-only; it is the read that fails.
  EXPECT_EQ(read_file(root_).error(), std::errc::is_a_directory);
}

TEST_F(FileIoTest, SyncedWriteTruncatesAndSetsMode) {
  write(root_ / "f", "a much longer old content");
  // Starts at 0777, because the mode passed to open has no effect on a file that exists.
  fs::permissions(root_ / "f", fs::perms::all);
  ASSERT_TRUE(write_file_synced(root_ / "f", "new", 0600));
  EXPECT_EQ(read_file(root_ / "f").value(), "new");
  EXPECT_EQ(fs::status(root_ / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(write_file_synced(root_ / "no" / "f", "x", 0600).error(),
            std::errc::no_such_file_or_directory);
}

// A batch stops at the file that fails; those before it are complete, with
// their mode, and counted as durable; those after it are never made.
TEST_F(FileIoTest, SyncedBatchCountsTheFilesBeforeAFailure) {
  write(root_ / "b", "an old and longer content");
  const std::vector<FileContent> files = {
      {root_ / "a", "first"}, {root_ / "b", "second"}, {root_ / "no" / "c", "third"}, {root_ / "d", "fourth"}};
  auto written = write_files_synced(files, 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().durable, 2u);
  EXPECT_EQ(written.error().path, root_ / "no" / "c");
  EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(root_ / "a").value(), "first");
  EXPECT_EQ(read_file(root_ / "b").value(), "second");
  EXPECT_EQ(fs::status(root_ / "b").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(root_ / "d"));

  ASSERT_TRUE(write_files_synced(std::span(files).first(2), 0600));
  ASSERT_TRUE(write_files_synced({}, 0600));
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Receipts carry buyer ids: what the program makes in its data folder is its
// own user's alone, whatever umask it was started with.
TEST_F(FileIoTest, WhatIsCreatedIsTheUsersAloneWhateverTheUmask) {
  constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;
  constexpr fs::perms kFolder = fs::perms::owner_all;
  // 0277 also takes the owner's write bit: mkdir with 0700 would leave 0500, and an ordinary user
  // could then create nothing inside. 0000 takes nothing away, so there the requested modes alone
  // must keep others out.
  for (mode_t umask : {0022, 0000, 0277}) {
    SCOPED_TRACE(umask);
    const fs::path data = root_ / std::to_string(umask);
    // No ASSERT may stand between here and the restore: it would return early and leave the umask
    // changed for later tests.
    const mode_t old = ::umask(umask);
    auto made = create_private_directories(data / "audit" / "unsealed");
    auto again = create_private_directories(data / "audit");
    auto appended = durable_append_line(data / "logs", "invoices.jsonl", "{}");
    auto overwritten = overwrite_file(data / "simulator.json", "{}");
    auto opened = open_for_append(data / "errors.log");
    auto synced = write_file_synced(data / "taxcore.json", "{}", kPrivateFileMode);
    ::umask(old);
    ASSERT_TRUE(made && *made);
    ASSERT_TRUE(again && !*again);
    ASSERT_TRUE(appended && overwritten && opened && synced);
    // The empty name stands for data itself, which was made as a missing parent.
    for (const char* folder : {"", "audit", "audit/unsealed", "logs"}) {
      EXPECT_EQ(mode_of(data / folder), kFolder) << folder;
    }
    for (const char* file : {"logs/invoices.jsonl", "simulator.json", "errors.log", "taxcore.json"}) {
      EXPECT_EQ(mode_of(data / file), kFile) << file;
    }
  }
  // A folder that exists keeps its mode: only what is made here is set.
  fs::create_directories(root_ / "shared");
  fs::permissions(root_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(create_private_directories(root_ / "shared" / "mine"));
  EXPECT_EQ(mode_of(root_ / "shared"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(mode_of(root_ / "shared" / "mine"), kFolder);
  // A plain file in the parent's place: mkdir reports EEXIST, the folder check fails, and the
  // result is an error.
  write(root_ / "file", "x");
  EXPECT_FALSE(create_private_directories(root_ / "file" / "x"));
}

}  // namespace
}  // namespace vesk
