/*
 * Drives the tray's event handler with made-up events and no desktop, then checks the menu entries
 * and the icon picture. The fixture puts recorders in place of the window, the browser and the
 * update thread. A test queues clicks, calls wake for one pass of the handler, and reads what the
 * recorders and the returned control flow hold.
 */
#include "tray/tray.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error_log.h"
#include "lpfr/secure_element.h"
#include "startup.h"

namespace vesk {
namespace {

// Kept outside the window, so a test can still read the counts after the handler has dropped it.
struct WindowLog {
  int created = 0;
  int destroyed = 0;
  int presented = 0;
  int minimised = 0;
};

class FakeWindow final : public platform::WebWindow {
 public:
  FakeWindow(WindowLog& log, std::uint64_t id) : log_(log), id_(id) { ++log_.created; }
  ~FakeWindow() override { ++log_.destroyed; }
  void present() override { ++log_.presented; }
  void minimise() override { ++log_.minimised; }
  std::uint64_t id() const override { return id_; }

 private:
  WindowLog& log_;
  std::uint64_t id_;
};

class TrayLoop : public ::testing::Test {
 protected:
  // Fills in by hand what run_tray_event_loop would set. tray_shown stays empty, which the handler
  // takes as a visible tray, so a close destroys the window unless a test sets it.
  void SetUp() override {
    Config c = default_config();
    c.port = 18123;
    c.allowedOrigins = {"http://localhost:3000"};
    app_ = std::make_shared<ServiceState>("/nonexistent",
                                          LockedState{c, "", open_secure_element(c.secureElement, "/nonexistent")});
    state_.app = app_;
    state_.app_url = "http://localhost:3000";
    state_.menu_events = events_;
    state_.actions.create_window = [this](const std::string& url) -> std::expected<MainWindow, std::string> {
      // Recorded before the failure check, so urls_ counts failed tries too.
      urls_.push_back(url);
      if (fail_windows_) return std::unexpected("the web view runtime is missing");
      // Ids count up from 1, so close events in the tests name the first window as 1 and its
      // successor would be 2.
      return MainWindow(std::make_unique<FakeWindow>(windows_, ++last_id_));
    };
    state_.actions.open_settings = [this](std::uint16_t port) { settings_ports_.push_back(port); };
    state_.actions.start_update = [this](std::shared_ptr<ServiceState> s) { updates_.push_back(std::move(s)); };
  }

  // A fresh control flow for each pass keeps an exit code or wake-up time from an earlier pass out
  // of the result.
  platform::ControlFlow wake(platform::LoopEvent event = {}) {
    platform::ControlFlow flow;
    handle_event_loop_event(state_, event, flow);
    return flow;
  }
  // Only queues the ids; nothing acts on them until the next wake.
  void click(std::initializer_list<const char*> ids) {
    for (const char* id : ids) events_->send(id);
  }

  std::shared_ptr<ServiceState> app_;
  std::shared_ptr<platform::MenuEventChannel> events_ = std::make_shared<platform::MenuEventChannel>();
  TrayLoopState state_;
  WindowLog windows_;
  std::uint64_t last_id_ = 0;
  bool fail_windows_ = false;
  std::vector<std::string> urls_;
  std::vector<std::uint16_t> settings_ports_;
  std::vector<std::shared_ptr<ServiceState>> updates_;
};

TEST_F(TrayLoop, FirstEventOpensTheWindowOnceAndEveryEventAsksForAWakeUp) {
  auto before = std::chrono::steady_clock::now();
  auto flow = wake({platform::LoopEventKind::kStarted, 0});
  ASSERT_TRUE(flow.wake_at().has_value());
  // The handler reads the clock between the two readings taken here, so its deadline must lie
  // between them, each moved on by the interval.
  EXPECT_GE(*flow.wake_at(), before + kTrayWakeInterval);
  EXPECT_LE(*flow.wake_at(), std::chrono::steady_clock::now() + kTrayWakeInterval);
  EXPECT_FALSE(flow.exit_code().has_value());
  EXPECT_EQ(urls_, std::vector<std::string>{"http://localhost:3000"});

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wake().wake_at().has_value());
  EXPECT_EQ(windows_.created, 1);
  EXPECT_EQ(windows_.presented, 0);
}

TEST_F(TrayLoop, OpenRaisesTheOpenWindowInsteadOfMakingASecond) {
  wake();
  // Two clicks in one pass set one flag: presented ends at 1, not 2.
  click({kOpenItem, kOpenItem});
  wake();
  EXPECT_EQ(windows_.created, 1);
  EXPECT_EQ(windows_.presented, 1);
}

TEST_F(TrayLoop, ClosingKeepsTheTrayAndOpenMakesAFreshWindow) {
  wake();
  wake({platform::LoopEventKind::kCloseRequested, 99});  // not this window
  EXPECT_EQ(windows_.destroyed, 0);
  wake({platform::LoopEventKind::kCloseRequested, 1});
  EXPECT_EQ(windows_.destroyed, 1);
  EXPECT_FALSE(state_.window.has_value());
  // A pass without a click must not bring the closed window back, so created is still 1 until Open
  // is clicked.
  wake();
  EXPECT_EQ(windows_.created, 1);
  click({kOpenItem});
  wake();
  EXPECT_EQ(windows_.created, 2);
  EXPECT_EQ(urls_, (std::vector<std::string>{"http://localhost:3000", "http://localhost:3000"}));
}

// Without a tray to open it again from, a closed window would leave the
// user nothing to reach the program by: it is minimised and kept. The host
// is asked at each close, since a panel may come or go while the program
// runs.
TEST_F(TrayLoop, WithoutATrayHostClosingMinimisesTheWindowInstead) {
  bool shown = false;
  int asked = 0;
  state_.actions.tray_shown = [&] {
    ++asked;
    return shown;
  };
  wake();
  wake({platform::LoopEventKind::kCloseRequested, 1});
  // The first pass had no close request, so the host was asked just once.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(windows_.minimised, 1);
  EXPECT_EQ(windows_.destroyed, 0);
  ASSERT_TRUE(state_.window.has_value());
  // Open brings the same window back.
  click({kOpenItem});
  wake();
  EXPECT_EQ(windows_.created, 1);
  EXPECT_EQ(windows_.presented, 1);

  shown = true;  // a panel came up
  wake({platform::LoopEventKind::kCloseRequested, 1});
  EXPECT_EQ(windows_.minimised, 1);
  EXPECT_EQ(windows_.destroyed, 1);
  EXPECT_FALSE(state_.window.has_value());
}

TEST_F(TrayLoop, CloseAndOpenInOnePassEndWithANewWindow) {
  wake();
  click({kOpenItem});
  // The close is handled before the queued click: window 1 is destroyed, Open then finds none and
  // creates window 2.
  wake({platform::LoopEventKind::kCloseRequested, 1});
  EXPECT_EQ(windows_.destroyed, 1);
  EXPECT_EQ(windows_.created, 2);
  ASSERT_TRUE(state_.window.has_value());
  EXPECT_EQ(state_.window->id(), 2u);
}

TEST_F(TrayLoop, QuitLetsTheRestOfThePassRun) {
  // Without this the first pass would open a window by itself, and the count below would not show
  // that the Open click did it.
  state_.open_pending = false;
  // The title and the unknown id map to no command and are skipped. Quit sets exit code 0 but the
  // draining goes on, so the later Settings and Open clicks still take effect.
  click({"title", kQuitItem, kSettingsItem, kOpenItem, "unknown"});
  auto flow = wake();
  EXPECT_EQ(flow.exit_code(), 0);
  EXPECT_EQ(settings_ports_, std::vector<std::uint16_t>{18123});
  EXPECT_EQ(windows_.created, 1);
  EXPECT_FALSE(events_->try_receive().has_value());
}

TEST_F(TrayLoop, SettingsUseThePortInForceAndUpdateShareTheState) {
  state_.open_pending = false;
  // The temporary lock ends with this statement, before wake locks the same state to read the
  // port.
  app_->lock()->config.port = 20001;
  click({kSettingsItem, kUpdateItem, kUpdateItem});
  EXPECT_FALSE(wake().exit_code().has_value());
  EXPECT_EQ(settings_ports_, std::vector<std::uint16_t>{20001});
  ASSERT_EQ(updates_.size(), 2u);
  // Comparing shared_ptrs compares addresses: the update got the same state object, not a copy.
  EXPECT_EQ(updates_[0], app_);
  EXPECT_EQ(windows_.created, 0);
}

TEST_F(TrayLoop, WithoutAnAddressOpenDoesNothing) {
  state_.app_url.reset();
  // Both the pending first open and the later click reach the handler without an address, so
  // create_window is not called at all.
  wake();
  click({kOpenItem});
  wake();
  EXPECT_TRUE(urls_.empty());
  EXPECT_FALSE(state_.window.has_value());
}

TEST_F(TrayLoop, AWindowThatCannotBeMadeIsLoggedOnEveryTry) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-tray-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  set_log_directory(dir);
  fail_windows_ = true;
  wake();
  // The first pass fails on the pending open, this one has nothing to open, and the click causes
  // the second failure: three passes, two tries, two log lines.
  wake();
  click({kOpenItem});
  wake();
  // Stops logging into the directory before the file is read and the directory removed.
  set_log_directory(std::nullopt);
  EXPECT_EQ(urls_.size(), 2u);
  EXPECT_FALSE(state_.window.has_value());
  auto text = read_log_file(*std::filesystem::directory_iterator(dir)).value_or("");
  std::size_t lines = 0;
  // Counts matches: each search starts one character after the start of the last match, until find
  // returns npos.
  for (std::size_t at = 0; (at = text.find(" window: the web view runtime is missing\n", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << text;
  std::filesystem::remove_all(dir);
}

TEST(TrayMenu, EntriesInBothLanguages) {
  struct Case {
    Language language;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {Language::en, {"Lumivane Vesk 0.1.0", "", "Open Lumivane", "Settings", "Check for updates", "", "Quit"}},
      {Language::sr, {"Lumivane Vesk 0.1.0", "", "Otvori Lumivane", "Podešavanja", "Proveri ažuriranje", "", "Izlaz"}},
  };
  for (const auto& c : cases) {
    auto entries = tray_menu_entries(c.language);
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> labels, ids;
    for (const auto& e : entries) {
      labels.push_back(e.label);
      ids.push_back(e.id);
      // An empty id marks a separator, and the title is the one entry that is not enabled.
      EXPECT_EQ(e.separator, e.id.empty());
      EXPECT_EQ(e.enabled, e.id != "title") << e.id;
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(ids, (std::vector<std::string>{"title", "", kOpenItem, kSettingsItem, kUpdateItem, "", kQuitItem}));
  }
  EXPECT_EQ(product_title(), "Lumivane Vesk 0.1.0");
}

TEST(TrayIconImage, IsA32By32RgbaPictureOnATransparentGround) {
  auto image = tray_icon_image();
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 32);
  ASSERT_EQ(image.pixels.size(), 4096u);
  // Alpha is the last of a pixel's four bytes: for (16, 2) the index is (2 * 32 + 16) * 4 + 3 =
  // 323.
  auto alpha = [&](int x, int y) { return image.pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  // The disc's centre is at 15.5, 15.5 and its radius is 15.5. A corner lies about 21.9 away and
  // stays transparent; (16, 2) lies about 13.5 away, inside the soft edge, and is opaque.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 2), 255);
}

}  // namespace
}  // namespace vesk
