#include "platform/process/executable_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/files/file_io.h"
#include "platform/process/process.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

class ExecutableFileWinTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-exe-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(ExecutableFileWinTest, StagedFileTakesTheNameAndTheOldOneMovesAside) {
  std::ofstream(root_ / "program.exe", std::ios::binary) << "old";
  ASSERT_TRUE(stage_executable(root_ / "update.exe", "new", root_ / "program.exe"));
  ASSERT_TRUE(replace_executable(root_ / "update.exe", root_ / "program.exe"));
  EXPECT_EQ(read_file(root_ / "program.exe").value(), "new");
  EXPECT_EQ(read_file(root_ / "program.exe.old").value(), "old");
  EXPECT_FALSE(path_exists(root_ / "update.exe"));

  // The next update clears the previous aside file.
  ASSERT_TRUE(stage_executable(root_ / "update.exe", "newer", root_ / "program.exe"));
  ASSERT_TRUE(replace_executable(root_ / "update.exe", root_ / "program.exe"));
  EXPECT_EQ(read_file(root_ / "program.exe").value(), "newer");
  EXPECT_EQ(read_file(root_ / "program.exe.old").value(), "new");
}

// The case Windows makes hard: the file of a program that is running.
TEST_F(ExecutableFileWinTest, ReplacesTheFileOfARunningProgram) {
  auto own = own_executable_path();
  ASSERT_TRUE(own) << own.error();
  fs::copy_file(*own, root_ / "running.exe");
  // A copy of this test program that waits: it repeats no test for ever.
  std::wstring line = L"\"" + (root_ / "running.exe").wstring() + L"\" --gtest_filter=None --gtest_repeat=-1";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
  ::WaitForInputIdle(info.hProcess, 2000);

  ASSERT_TRUE(stage_executable(root_ / "update.exe", "new program", root_ / "running.exe"));
  auto replaced = replace_executable(root_ / "update.exe", root_ / "running.exe");
  ::TerminateProcess(info.hProcess, 0);
  ::WaitForSingleObject(info.hProcess, 10000);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_file(root_ / "running.exe").value(), "new program");
  EXPECT_TRUE(path_exists(root_ / "running.exe.old"));
}

}  // namespace
}  // namespace vesk::platform
