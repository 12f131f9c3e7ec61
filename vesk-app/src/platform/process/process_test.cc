#include "platform/process/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/browser.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
  }

  // Polls for `path` to appear with a complete line; empty after the deadline.
  static std::string wait_for_line(const fs::path& path) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      std::string s = text.str();
      if (!s.empty() && s.back() == '\n') return s;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  fs::path dir_;
};

TEST(OwnExecutable, IsTheRunningProgramFile) {
  auto path = own_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(fs::equivalent(*path, fs::read_symlink("/proc/self/exe")));
}

TEST_F(TempDir, LinkTextOfAReplacedFileNamesTheNewFile) {
  write_file(dir_ / "vesk", "new");
  write_file(dir_ / "odd (deleted)", "a file really named so");
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir_ / "vesk (deleted)", dir_ / "vesk"},
      {dir_ / "odd (deleted)", dir_ / "odd (deleted)"},
      {dir_ / "vesk", dir_ / "vesk"},
      {dir_ / "gone (deleted)", dir_ / "gone"},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(executable_path_from_link(link.string()), expected) << link;
  }
}

TEST_F(TempDir, SpawnStartsTheProgramWithItsArgumentsAndReapsIt) {
  fs::path script = dir_ / "record";
  fs::path out = dir_ / "out";
  write_file(script, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$PWD\" > \"" + out.string() + "\"\n",
             true);
  auto pid = spawn_detached(script.string(), {"one arg"}, Reap::kInBackground);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait_for_line(out), "1|one arg|" + fs::current_path().string() + "\n");
  // The background waiter collects it: no zombie stays behind.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(*pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

TEST_F(TempDir, SpawnedProgramGetsNoDescriptorBeyondTheStandardStreams) {
  // A descriptor without close-on-exec, as a library may open one.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  fs::path script = dir_ / "probe";
  fs::path out = dir_ / "out";
  write_file(script,
             "#!/bin/sh\nif [ -e /proc/$$/fd/" + std::to_string(pipe_ends[1]) + " ]; then r=held; else r=closed; fi\n"
             "[ -e /proc/$$/fd/2 ] && r=\"$r stderr\"\necho \"$r\" > \"" + out.string() + "\"\n",
             true);
  auto pid = spawn_detached(script.string(), {}, Reap::kInBackground);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait_for_line(out), "closed stderr\n");
}

TEST_F(TempDir, SpawnOfAMissingProgramFails) {
  EXPECT_FALSE(spawn_detached((dir_ / "missing").string(), {}, Reap::kNo));
  EXPECT_FALSE(spawn_detached("vesk-no-such-program-anywhere", {}, Reap::kNo));
}

// PATH is changed for one test; ctest runs every test in its own process.
class BrowserOpener : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempDir::TearDown();
  }
  std::string saved_path_;
};

TEST_F(BrowserOpener, OpensTheSettingsAddressWithXdgOpen) {
  fs::path out = dir_ / "opened";
  write_file(dir_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + out.string() + "\"\n",
             true);
  open_settings_in_browser(17431);
  EXPECT_EQ(wait_for_line(out), "http://127.0.0.1:17431/\n");
}

TEST_F(BrowserOpener, MissingOpenerIsNotAnError) {
  open_settings_in_browser(8080);  // nothing to start; must simply return
  EXPECT_EQ(settings_url(8080), "http://127.0.0.1:8080/");
}

}  // namespace
}  // namespace vesk::platform
