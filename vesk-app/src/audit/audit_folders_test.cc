/*
 * Checks package_number against a table of names and the folder functions against real files in a
 * temporary directory. The system decides the order of a directory listing, so the tests sort
 * names before comparing them, or compare positions just where the package number fixes them. The
 * move tests read file contents back to tell a replaced file from an old one.
 */
#include "audit/audit_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// kMax stands for two outcomes here: 18446744073709551615 parses to it, while the next number up
// is turned away by the overflow test. In "++5" one plus is dropped and the second is no digit.
TEST(PackageNumber, TakesTheDigitsAfterTheLastDash) {
  struct Case {
    const char* name;
    std::uint64_t number;
  } cases[] = {
      {"X1-Y2-57.json", 57},
      {"X1-Y2-+57.json", 57},
      {"X1-Y2-0012.json", 12},
      {"42.json", 42},
      {"X1-Y2-18446744073709551615.json", kMax},
      {"X1-Y2-.json", kMax},
      {"X1-Y2-5a.json", kMax},
      {"X1-Y2-+.json", kMax},
      {"X1-Y2-++5.json", kMax},
      {"X1-Y2--5.json", 5},      // the last "-" decides
      {"X1-Y2- 5.json", kMax},
      {"X1-Y2-18446744073709551616.json", kMax},
      {"X1-Y2-99999999999999999999.json", kMax},
      {"a.b-7.json", 7},        // only the last extension goes
      {"AB-7.json.json", kMax}, // stem "AB-7.json"
      {"\xff-3.json", kMax},    // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(package_number(fs::path("/audit") / c.name), c.number) << c.name;
  }
  EXPECT_EQ(package_number(fs::path("/audit/")), kMax);  // no stem
}

TEST(ListJsonFiles, KeepsRegularFilesWithTheExactExtension) {
  TempDir dir;
  for (const char* name : {"a.json", "notes.txt", "A.JSON", ".json", "b.json.tmp", "c.", "d..json"}) {
    write_text(dir / name, "{}");
  }
  // A matching name is not enough: the directory is no regular file, and the dangling link
  // resolves to nothing, while link.json counts through its target.
  fs::create_directory(dir / "x.json");
  fs::create_symlink(dir / "a.json", dir / "link.json");
  fs::create_symlink(dir / "missing", dir / "dangling.json");
  std::vector<std::string> found = names(list_json_files(dir.path()));
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ::testing::ElementsAre("a.json", "d..json", "link.json"));
  // Whichever of the three files is listed first, its parent is the same.
  EXPECT_EQ(list_json_files(dir.path())[0].parent_path(), dir.path());  // full paths

  EXPECT_TRUE(list_json_files(dir / "none").empty());
  EXPECT_TRUE(list_json_files(dir / "a.json").empty());  // a file is no folder
}

TEST(ListJsonFiles, NextJsonFileWalksTheSameListing) {
  TempDir dir;
  write_text(dir / "1.json", "");
  write_text(dir / "2.txt", "");
  JsonFileListing listing(dir.path());
  auto first = next_json_file(listing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "1.json");
  EXPECT_EQ(next_json_file(listing), std::nullopt);
  // Asking again past the end must keep giving none, not read on.
  EXPECT_EQ(next_json_file(listing), std::nullopt);
  JsonFileListing missing(dir / "none");
  EXPECT_EQ(next_json_file(missing), std::nullopt);
}

TEST(ListAuditPackages, SortsByNumberAndLeavesOutTheState) {
  TempDir dir;
  for (const char* name : {"u-u-10.json", "state.json", "u-u-9.json", "odd.json", "v-v-9.json",
                           "u-u-0100.json", "note.txt"}) {
    write_text(dir / name, "{}");
  }
  std::vector<std::string> found = names(list_audit_packages(dir.path()));
  // Seven files were written; state.json and note.txt drop out.
  ASSERT_EQ(found.size(), 5u);
  // The two 9s keep the listing's order between them.
  std::vector<std::string> nines(found.begin(), found.begin() + 2);
  std::sort(nines.begin(), nines.end());
  EXPECT_THAT(nines, ::testing::ElementsAre("u-u-9.json", "v-v-9.json"));
  EXPECT_EQ(found[2], "u-u-10.json");
  // Ordered by value: compared as text, "0100" would come before "10".
  EXPECT_EQ(found[3], "u-u-0100.json");
  EXPECT_EQ(found[4], "odd.json");  // no number: last
  EXPECT_EQ(last_package_number(dir.path()), kMax);
  fs::remove(dir / "odd.json");
  EXPECT_EQ(last_package_number(dir.path()), 100u);
}

// None of the stems has a dash, so each is parsed whole, fails at the "n" and ties at kMax.
// libstdc++ sorts up to 16 elements by insertion, which keeps ties in order, so a shorter list
// might not expose an unstable sort.
TEST(ListAuditPackages, StableForEqualNumbers) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_text(dir / ("n" + std::to_string(i) + ".json"), "");
  std::vector<fs::path> listed = list_json_files(dir.path());
  EXPECT_EQ(list_audit_packages(dir.path()), listed);  // all without a number
}

TEST(LastPackageNumber, NoneWithoutPackages) {
  TempDir dir;
  // A folder that does not exist reads as empty, not as an error.
  EXPECT_EQ(last_package_number(dir / "sent"), std::nullopt);
  write_text(dir / "state.json", "{}");
  EXPECT_EQ(last_package_number(dir.path()), std::nullopt);
  write_text(dir / "A-B-3.json", "{}");
  EXPECT_EQ(last_package_number(dir.path()), 3u);
}

TEST(MoveIntoFolder, CreatesTheFolderAndReplaces) {
  TempDir dir;
  write_text(dir / "A-B-1.json", "new");
  ASSERT_EQ(move_into_folder(dir / "A-B-1.json", dir / "deep" / "sent", "A-B-1.json"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "A-B-1.json"));
  EXPECT_EQ(read_text(dir / "deep" / "sent" / "A-B-1.json"), "new");

  write_text(dir / "A-B-1.json", "newer");
  ASSERT_EQ(move_into_folder(dir / "A-B-1.json", dir / "deep" / "sent", "renamed.json"), std::nullopt);
  write_text(dir / "A-B-1.json", "newest");
  // This move meets the renamed.json left by the one before, so "newest" proves the replacement.
  ASSERT_EQ(move_into_folder(dir / "A-B-1.json", dir / "deep" / "sent", "renamed.json"), std::nullopt);
  EXPECT_EQ(read_text(dir / "deep" / "sent" / "renamed.json"), "newest");
}

TEST(MoveIntoFolder, FailuresLeaveTheFileAndGiveTheirText) {
  TempDir dir;
  // The target folder is created first, so this error comes from the rename.
  auto missing = move_into_folder(dir / "gone.json", dir / "sent", "gone.json");
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, ::testing::HasSubstr("No such file or directory"));

  write_text(dir / "A-B-2.json", "x");
  write_text(dir / "blocker", "a file where the folder should be");
  // A regular file stands in the path, so creating the folder fails and the rename is not reached.
  // The text then starts with the folder's path, which contains "blocker".
  auto blocked = move_into_folder(dir / "A-B-2.json", dir / "blocker" / "sent", "A-B-2.json");
  ASSERT_TRUE(blocked);
  EXPECT_THAT(*blocked, ::testing::HasSubstr("blocker"));
  EXPECT_EQ(read_text(dir / "A-B-2.json"), "x");
}

}  // namespace
}  // namespace vesk
