#include "platform/files/file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/files/durable_file.h"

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

TEST_F(FileIoTest, SyncedWriteShortensAndSetsMode) {
  write(root_ / "f", "a much longer old content");
  fs::permissions(root_ / "f", fs::perms::all);
  ASSERT_TRUE(write_file_synced(root_ / "f", "new", 0600));
  EXPECT_EQ(read_file(root_ / "f").value(), "new");
  EXPECT_EQ(fs::status(root_ / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(write_file_synced(root_ / "no" / "f", "x", 0600).error(),
            std::errc::no_such_file_or_directory);
}

// Names in `dir` that are not among `expected`: what a write left behind.
std::vector<std::string> leftovers(const fs::path& dir, std::initializer_list<std::string_view> expected) {
  std::vector<std::string> extra;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

// While alive, no write may make a file longer than `bytes` (it fails with
// EFBIG instead): a disk that fills up in the middle of a write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// A rewrite replaces the file whole: a write that fails half-way (here a
// full disk; a power cut is the same) leaves the old text, never a cut one,
// and no file aside; a reader that has the old file open keeps reading it.
TEST_F(FileIoTest, SyncedWriteReplacesTheFileWholeOrNotAtAll) {
  const std::string old_text = R"({"port": 17431, "secureElement": "card"})";
  write(root_ / "config.json", old_text);
  {
    FileSizeLimit limit(8);
    auto written = write_file_synced(root_ / "config.json", std::string(100, 'x'), 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(read_file(root_ / "config.json").value(), old_text);
  EXPECT_EQ(leftovers(root_, {"config.json"}), std::vector<std::string>{});

  UniqueFd reader(::open((root_ / "config.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(write_file_synced(root_ / "config.json", "{}", 0600));
  EXPECT_EQ(read_file(root_ / "config.json").value(), "{}");
  char buffer[64] = {};
  EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), static_cast<ssize_t>(old_text.size()));
  EXPECT_EQ(std::string(buffer), old_text);
  EXPECT_EQ(leftovers(root_, {"config.json"}), std::vector<std::string>{});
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
  EXPECT_EQ(leftovers(root_, {"a", "b"}), std::vector<std::string>{});

  ASSERT_TRUE(write_files_synced(std::span(files).first(2), 0600));
  ASSERT_TRUE(write_files_synced({}, 0600));

  // A disk full at the second file: the first is in place, the second and
  // third keep their old text.
  write(root_ / "a", "old a");
  write(root_ / "b", "old b");
  const std::vector<FileContent> big = {
      {root_ / "a", "new"}, {root_ / "b", std::string(100, 'x')}, {root_ / "d", "new"}};
  {
    FileSizeLimit limit(16);
    written = write_files_synced(big, 0600);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().durable, 1u);
  EXPECT_EQ(written.error().path, root_ / "b");
  EXPECT_EQ(read_file(root_ / "a").value(), "new");
  EXPECT_EQ(read_file(root_ / "b").value(), "old b");
  EXPECT_EQ(leftovers(root_, {"a", "b"}), std::vector<std::string>{});
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Receipts carry buyer ids: what the program makes in its data folder is its
// own user's alone, whatever umask it was started with.
TEST_F(FileIoTest, WhatIsCreatedIsTheUsersAloneWhateverTheUmask) {
  constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;
  constexpr fs::perms kFolder = fs::perms::owner_all;
  for (mode_t umask : {0022, 0000, 0277}) {
    SCOPED_TRACE(umask);
    const fs::path data = root_ / std::to_string(umask);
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
  write(root_ / "file", "x");
  EXPECT_FALSE(create_private_directories(root_ / "file" / "x"));
}

}  // namespace
}  // namespace vesk
