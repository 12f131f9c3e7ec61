/*
 * Drives the settings endpoints directly through handle_settings_request, without a server or
 * router, over a real ServiceState in a temporary directory. A test calls start() with a
 * configuration, sends requests with call(), and then looks at the reply, at the state and at the
 * files left on disk. The update check and the local audit are empty until a test puts a lambda
 * into actions_. The audit counts and the stored page are tested without a state, on plain folders
 * and on the document text.
 */
#include "api/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/settings_page.h"
#include "base/error_log.h"
#include "base/messages.h"
#include "lpfr/journal.h"
#include "lpfr/temp_dir_test_util.h"
#include "startup.h"

namespace vesk {
namespace {

using testing::read_text;
using testing::TempDir;

// Writes the file, creating its folders.
void write_text(const std::filesystem::path& path, std::string_view text) {
  // The overload without an error code throws, so a setup that cannot be made ends the test here
  // instead of showing up later as a wrong count.
  std::filesystem::create_directories(path.parent_path());
  // The qualifier is needed: unqualified, the name would find this very function and call it
  // without end.
  testing::write_text(path, text);
}

// Takes ordered_json because it keeps the keys in the order of the parsed text. The plain json
// type sorts its keys, so with it a reply in the wrong order would look right.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A body that is not JSON, or has no "message", throws and so fails the test that asked.
std::string message_of(const ApiReply& reply) { return nlohmann::json::parse(reply.body).at("message"); }

// A ServiceState over a fresh data directory, with HOME and XDG_CONFIG_HOME
// pointing into it so that autostart entries land there.
class SettingsTest : public ::testing::Test {
 protected:
  // The last argument 1 replaces a value that is already set. The variables stay set after the
  // test, and the next test of this fixture points them at its own directory.
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
  }
  // Has to run before call() or any look at state_. A second call in the same test replaces the
  // state but not the directory, so files saved earlier are still there.
  void start(Config config, std::filesystem::path data_dir = {}) {
    if (data_dir.empty()) data_dir = dir_ / "data";
    std::error_code ec;
    // Creates the parent and not the data directory itself. The error code is left unread on
    // purpose of the callers: UnwritableConfigIsNotApplied passes a parent that is a regular file,
    // and start() must get past it.
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    // Has to come before the next line, which moves the configuration away.
    auto element = open_secure_element(config.secureElement, data_dir);
    state_ = std::make_unique<ServiceState>(data_dir, LockedState{std::move(config), "", std::move(element)});
  }

  // The path goes in twice, in the request and as the separate argument that the router would
  // pass. Headers stay empty.
  ApiReply call(std::string method, std::string_view path, std::string body = {}) {
    ApiRequest r;
    r.method = std::move(method);
    r.path = std::string(path);
    r.body = std::move(body);
    // The lock is a temporary that ends with this statement. The handler takes the state mutex
    // itself, so it must not be held across the call below.
    Language lang = state_->lock()->config.language;
    return handle_settings_request(*state_, actions_, r, path, lang);
  }

  // The status check does not stop the test, so the body is parsed even after a wrong status.
  nlohmann::ordered_json state_object() {
    ApiReply reply = call("GET", "/ui/state");
    EXPECT_EQ(reply.status, 200);
    return nlohmann::ordered_json::parse(reply.body);
  }

  // Builds the path from the same folder that SetUp() puts into XDG_CONFIG_HOME. It creates
  // nothing, so it also serves to check that no entry exists.
  std::filesystem::path autostart_entry() const {
    return dir_ / "home" / ".config" / "autostart" / "LumivaneVesk.desktop";
  }

  // Declared before state_ and so destroyed after it: the state goes first, while its directory
  // object still exists.
  TempDir dir_;
  std::unique_ptr<ServiceState> state_;
  // The element factory is the real one, so a change of mode in a test builds a real element. The
  // two empty members are the update check and the local audit.
  SettingsActions actions_{open_secure_element, {}, {}};
};

// Port, autostart and language have the same values as in settings_body(), so saving that body
// over this configuration asks for no restart on their account and leaves the autostart entry
// alone.
Config simulator_config() {
  Config c;
  c.port = 4567;
  c.secureElement = SecureElementMode::simulator;  // only reachable this way, never from a file
  c.autostart = false;
  c.language = Language::en;
  return c;
}

// Gives a complete body that passes validation, with the named fields replaced. A change written
// as {{"port", 80}} becomes a JSON object, because each of its items is a pair that starts with a
// string.
std::string settings_body(nlohmann::json changes) {
  nlohmann::json body{{"port", 4567},
                      {"allowedOrigins", {"https://esir.example.rs"}},
                      {"secureElement", "external"},
                      {"externalUrl", "http://127.0.0.1:9/"},
                      {"reader", ""},
                      {"network", false},
                      {"autostart", false},
                      {"language", "en"}};
  // Replaces whole top-level values and does not merge lists: a new allowedOrigins drops the
  // address above.
  body.update(changes);
  return body.dump();
}

TEST_F(SettingsTest, StateObjectShapeAndKeyOrder) {
  Config c = simulator_config();
  start(c);
  const auto& data = state_->data_dir();
  // Two records, one with an empty second argument, so that the count of 2 below shows that both
  // are counted.
  ASSERT_TRUE(append_journal_record(data, "a", lpfr::InvoiceResult{}));
  ASSERT_TRUE(append_journal_record(data, "", lpfr::InvoiceResult{}));
  state_->lock()->update_status = "You have the latest version.";

  nlohmann::ordered_json s = state_object();
  // Ascending byte order puts "update" before "updateReady", as a shorter key comes before a
  // longer one that begins with it.
  EXPECT_EQ(keys_in_order(s), (std::vector<std::string>{"about", "audit", "config", "element", "invoices",
                                                         "readers", "restart", "serial", "texts", "update",
                                                         "updateReady", "version"}));
  EXPECT_EQ(keys_in_order(s["about"]),
            (std::vector<std::string>{"address", "email", "manufacturer", "product", "version", "website"}));
  EXPECT_EQ(s["about"]["product"], "Lumivane Vesk");
  EXPECT_EQ(s["about"]["manufacturer"], "Sandrel");
  EXPECT_TRUE(s["about"]["website"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(keys_in_order(s["audit"]), (std::vector<std::string>{"lastAuditStart", "rejected", "sent", "waiting"}));
  EXPECT_EQ(keys_in_order(s["config"]),
            (std::vector<std::string>{"allowedOrigins", "autostart", "externalUrl", "language", "mrc", "network",
                                      "port", "reader", "secureElement"}));
  EXPECT_EQ(s["config"]["secureElement"], "simulator");
  EXPECT_EQ(s["config"]["language"], "en");
  EXPECT_EQ(s["config"]["port"], 4567);
  EXPECT_EQ(s["element"], nlohmann::ordered_json::parse(
                              R"({"external":false,"name":"simulator","pinRequired":true,"present":true,)"
                              R"("simulated":true,"vpfr":false})"));
  EXPECT_EQ(s["invoices"], 2);
  // The names depend on the readers of the machine that runs the test, so the type alone is
  // checked.
  EXPECT_TRUE(s["readers"].is_array());
  EXPECT_EQ(s["restart"], false);
  EXPECT_EQ(s["serial"], "");
  EXPECT_EQ(s["update"], "You have the latest version.");
  EXPECT_EQ(s["updateReady"], true);
  EXPECT_EQ(s["version"], "0.1.0");

  // Every "ui." row and nothing else, sorted, in the configured language.
  std::set<std::string> ui_keys;
  // The set sorts the keys by bytes whatever the order of the table, so the comparison below fails
  // on a missing key, an extra key and a wrong order alike.
  for (const MessageRow& row : message_table()) {
    if (row.key.starts_with("ui.")) ui_keys.insert(std::string(row.key));
  }
  const auto texts = keys_in_order(s["texts"]);
  EXPECT_EQ(texts, std::vector<std::string>(ui_keys.begin(), ui_keys.end()));
  EXPECT_EQ(s["texts"]["ui.save"], "Save");
  EXPECT_EQ(s["texts"]["ui.audit_state"],
            "waiting to be sent: {w}, sent and waiting for the proof of audit: {s}, refused: {r}");
}

TEST_F(SettingsTest, StateFallbacksAndRestartFlag) {
  Config c = simulator_config();
  c.language = Language::sr;
  start(c);
  // The file exists but its line is no journal record, which tests the fallback for an unreadable
  // journal and not for a missing one.
  write_text(state_->data_dir() / "invoices.jsonl", "not a journal line\n");
  state_->request_restart();
  auto s = state_object();
  EXPECT_EQ(s["invoices"], 0);
  EXPECT_EQ(s["restart"], true);
  EXPECT_EQ(s["audit"], nlohmann::ordered_json::parse(R"({"lastAuditStart":0,"rejected":0,"sent":0,"waiting":0})"));
  EXPECT_EQ(s["texts"]["ui.save"], "Sačuvaj");
  EXPECT_EQ(s["update"], "");
}

TEST_F(SettingsTest, ExternalElementInTheState) {
  Config c = simulator_config();
  c.secureElement = SecureElementMode::external;
  start(c);
  auto s = state_object();
  EXPECT_EQ(s["element"]["external"], true);
  // The name does not tell external mode apart from a card, so the page looks at "external" first.
  EXPECT_EQ(s["element"]["name"], "card");
  EXPECT_EQ(s["element"]["present"], false);  // the placeholder answers "1300"
  EXPECT_EQ(s["element"]["pinRequired"], false);
}

TEST(AuditCounts, CountsJsonFilesOfTheFolders) {
  TempDir dir;
  const auto audit = dir / "audit";
  // Two of these count. state.json is left out by name, notes.txt and A.JSON have other
  // extensions, and ".json" has none, since a leading dot starts a file name and not an extension.
  for (const char* name : {"u-u-9.json", "u-u-10.json", "state.json", "notes.txt", "A.JSON", ".json"}) {
    write_text(audit / name, "{}");
  }
  std::filesystem::create_directories(audit / "x.json");  // a folder, not a file
  write_text(audit / "unsealed" / "1-1-1.json", "{}");
  write_text(audit / "unsealed" / "1-1-2.json.tmp", "{}");
  write_text(audit / "sent" / "s-s-1.json", "{}");
  write_text(audit / "sent" / "s-s-2.json", "{}");
  write_text(audit / "sent" / "state.json", "{}");  // only audit/state.json is left out
  std::filesystem::create_symlink(audit / "sent" / "s-s-1.json", audit / "sent" / "link.json");
  std::filesystem::create_symlink(audit / "missing.json", audit / "sent" / "dangling.json");
  write_text(audit / "rejected" / "r-r-1.json", "{}");
  // Replaces the "{}" that the loop above wrote.
  write_text(audit / "state.json", R"({"waitingForProof": true, "lastAuditStart": 1700000000})");

  const AuditCounts counts = audit_counts(audit);
  // Two packages in audit/ and one file in unsealed/ make 3. The 4 below are two packages,
  // state.json and the link to a file; the dangling link is no regular file.
  EXPECT_EQ(counts.waiting, 3u);
  EXPECT_EQ(counts.sent, 4u);
  EXPECT_EQ(counts.rejected, 1u);
  EXPECT_EQ(counts.lastAuditStart, 1700000000);

  const AuditCounts none = audit_counts(dir / "nothing");
  // The counts are unsigned, so a sum of 0 stands for three zeros here.
  EXPECT_EQ(none.waiting + none.sent + none.rejected, 0u);
  EXPECT_EQ(none.lastAuditStart, 0);
}

// The record is read from an object, or from an array that gives the fields in order, as in [7, 3,
// true]. Unknown keys and trailing blanks are accepted. One bad field voids the whole record: with
// "auditedUpTo" at -1 the good start of 5 is dropped as well and the result is 0. A repeated key,
// a fraction, a fourth array item and text behind the object do the same.
TEST(AuditCounts, LastAuditStartReadsTheAuditStateRecord) {
  TempDir dir;
  const struct {
    const char* text;
    std::int64_t start;
  } cases[] = {
      {R"({"lastAuditStart": 5})", 5},
      {"[]", 0},
      {"[7, 3, true]", 7},
      {"{\"lastAuditStart\": 9, \"other\": [1]}\n  ", 9},
      {R"({"lastAuditStart": 5, "auditedUpTo": -1})", 0},
      {R"({"lastAuditStart": 1.5})", 0},
      {R"({"lastAuditStart": 5, "lastAuditStart": 6})", 0},
      {R"({"lastAuditStart": 5, "waitingForProof": 1})", 0},
      {"[1, 2, true, 4]", 0},
      {R"({"lastAuditStart": 5} x)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_text(dir / "state.json", c.text);
    EXPECT_EQ(last_audit_start(dir / "state.json"), c.start) << c.text;
  }
  EXPECT_EQ(last_audit_start(dir / "missing.json"), 0);
}

// The cases fail at two stages. A port of 70000 is refused while the body is read, so it gives the
// general message, whereas 80 is read well and then refused by the rule for ports, with its own
// text.
TEST_F(SettingsTest, SaveRefusalsLeaveEverythingAsItWas) {
  Config c = simulator_config();
  c.secureElement = SecureElementMode::external;
  c.externalUrl = "http://127.0.0.1:9";
  start(c);
  // The bare address is kept for comparison alone. An equal address afterwards shows that no new
  // element took its place.
  SecureElement* before = state_->lock()->element.get();
  const struct {
    std::string body;
    int status;
    std::string message_start;
  } cases[] = {
      {"not json", 400, "Invalid settings: "},
      {R"({"port": 70000})", 400, "Invalid settings: "},
      {settings_body({{"secureElement", "simulator"}}), 400, "The simulator exists only in the development build."},
      {settings_body({{"port", 80}}), 400, "The port must be 1024 or higher."},
      {settings_body({{"allowedOrigins", {"ftp://x"}}}), 400, "The address must start with https://: ftp://x"},
      {settings_body({{"externalUrl", ""}}), 400, "Enter the L-PFR address"},
  };
  for (const auto& k : cases) {
    ApiReply r = call("POST", "/ui/config", k.body);
    // The failing body is printed with the result, as the loop would not otherwise show which case
    // it was.
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_TRUE(message_of(r).starts_with(k.message_start)) << message_of(r);
  }
  EXPECT_FALSE(std::filesystem::exists(state_->data_dir() / "config.json"));
  EXPECT_EQ(state_->lock()->config, c);
  EXPECT_EQ(state_->lock()->element.get(), before);
  EXPECT_FALSE(state_->restart_requested());
}

// Shows the order of a save: the file is written first, and the configuration, the restart request
// and the autostart entry follow once that has worked.
TEST_F(SettingsTest, UnwritableConfigIsNotApplied) {
  write_text(dir_ / "blocker", "a file where the data directory should be");
  Config c = simulator_config();
  c.secureElement = SecureElementMode::external;
  c.externalUrl = "http://127.0.0.1:9";
  // A directory cannot be made below a regular file, not even by an administrator, so this fails
  // where removed write permission might not.
  start(c, dir_ / "blocker" / "data");
  // Port and autostart both differ from the running configuration, so a save that went on after
  // the failed write would show up in the last two checks.
  ApiReply r = call("POST", "/ui/config", settings_body({{"port", 4999}, {"autostart", true}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(message_of(r).starts_with("Saving failed: ")) << message_of(r);
  EXPECT_EQ(state_->lock()->config, c);
  EXPECT_FALSE(state_->restart_requested());
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(SettingsTest, ModeChangeBuildsANewElementWithoutRestart) {
  Config c = simulator_config();
  c.mrc = "AB-1234";
  start(c);
  // An earlier file with a value in "mrc" shows that saving writes the whole configuration anew
  // and does not merge into what is there.
  write_text(state_->data_dir() / "config.json", R"({"mrc": "AB-1234"})");
  ApiReply r = call("POST", "/ui/config", settings_body({{"externalUrl", " http://127.0.0.1:9/api/v3/ "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"port":4567,"restart":false})");
  EXPECT_EQ(r.headers.at(0).second, "application/json; charset=utf-8");
  EXPECT_FALSE(state_->restart_requested());
  // Held to the end of the test, so no further request may be sent below this line.
  auto locked = state_->lock();
  EXPECT_FALSE(locked->element->is_simulator());
  EXPECT_EQ(locked->config.secureElement, SecureElementMode::external);
  // The blanks around the address, the closing slash and the /api/v3 path are all gone, in memory
  // here and in the saved file below.
  EXPECT_EQ(locked->config.externalUrl, "http://127.0.0.1:9");  // normalised
  EXPECT_EQ(locked->config.mrc, "");  // the page sends none
  const auto saved = nlohmann::json::parse(read_text(state_->data_dir() / "config.json"));
  EXPECT_EQ(saved["mrc"], "");
  EXPECT_EQ(saved["externalUrl"], "http://127.0.0.1:9");
}

TEST_F(SettingsTest, SameModeAndReaderKeepTheElement) {
  Config c = simulator_config();
  c.secureElement = SecureElementMode::external;
  c.externalUrl = "http://127.0.0.1:9";
  start(c);
  SecureElement* before = state_->lock()->element.get();
  // The closing slash of an origin and the empty entry are both dropped. The page splits its text
  // box at line breaks, so a blank line there arrives as such an empty entry.
  ApiReply r = call("POST", "/ui/config", settings_body({{"allowedOrigins", {"https://a.example/", ""}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(state_->lock()->element.get(), before);
  EXPECT_EQ(state_->lock()->config.allowedOrigins, std::vector<std::string>{"https://a.example"});

  // A new reader text builds a new element even in the same mode.
  r = call("POST", "/ui/config", settings_body({{"reader", "Reader 01"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(state_->lock()->element.get(), before);
  EXPECT_EQ(state_->lock()->config.reader, "Reader 01");
}

// A change of port, language or network asks for a restart, while origins and autostart take
// effect in the running program.
TEST_F(SettingsTest, RestartFollowsPortLanguageAndNetwork) {
  const struct {
    nlohmann::json change;
    bool restart;
  } cases[] = {
      {{{"port", 4568}}, true},
      {{{"language", "sr"}}, true},
      {{{"network", true}}, true},
      {{{"allowedOrigins", nlohmann::json::array()}}, false},
      {{{"autostart", true}}, false},
  };
  for (const auto& k : cases) {
    Config c = simulator_config();
    c.secureElement = SecureElementMode::external;
    c.externalUrl = "http://127.0.0.1:9";
    // A new state for each case, because a restart once requested would still be set for the cases
    // that expect none.
    start(c);
    ApiReply r = call("POST", "/ui/config", settings_body(k.change));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["restart"], k.restart) << k.change;
    // The reply carries the port after the save, 4568 in the first case, since the page moves to
    // that port when it has to restart.
    EXPECT_EQ(reply["port"], k.change.contains("port") ? 4568 : 4567);
    EXPECT_EQ(state_->restart_requested(), k.restart) << k.change;
  }
}

TEST_F(SettingsTest, AutostartIsAppliedOnlyWhenItChanges) {
  Config c = simulator_config();
  c.secureElement = SecureElementMode::external;
  c.externalUrl = "http://127.0.0.1:9";
  start(c);
  ASSERT_EQ(call("POST", "/ui/config", settings_body({{"autostart", true}})).status, 200);
  ASSERT_TRUE(std::filesystem::exists(autostart_entry()));
  // Unchanged: an entry removed by hand stays removed until the next change.
  std::filesystem::remove(autostart_entry());
  ASSERT_EQ(call("POST", "/ui/config", settings_body({{"autostart", true}})).status, 200);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  // Puts an entry back by hand, so that its absence after the next save proves a removal. The
  // saved setting is still true, so false counts as a change.
  write_text(autostart_entry(), "x");
  ASSERT_EQ(call("POST", "/ui/config", settings_body({{"autostart", false}})).status, 200);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(SettingsTest, ErrorLogDownload) {
  start(simulator_config());
  const auto logs = dir_ / "logs";
  // The later day is written first, so the order in the reply comes from the names and not from
  // the order of creation.
  write_text(logs / "errors-2025-03-06.log", "2025-03-06 10:00:00 card: later\n");
  write_text(logs / "errors-2025-03-05.log", "2025-03-05 09:00:00 audit: earlier\n");
  set_log_directory(logs);
  ApiReply r = call("GET", "/ui/errors");
  // The log directory is shared by the whole process. It is reset before the first check, because
  // a failed ASSERT leaves the test at once and would pass the setting on to later tests.
  set_log_directory(std::nullopt);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(r.headers[1].first, "Content-Disposition");
  EXPECT_EQ(r.headers[1].second, "attachment; filename=\"lumivane-vesk-errors.log\"");
  EXPECT_EQ(r.headers[1].second.size(), 47u);
  EXPECT_EQ(r.body, "2025-03-05 09:00:00 audit: earlier\n2025-03-06 10:00:00 card: later\n");

  ApiReply empty = call("GET", "/ui/errors");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(SettingsTest, ServedPageNeverOffersTheSimulator) {
  start(simulator_config());
  ApiReply r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  // The frame-ancestors rule comes as a header because browsers ignore it in a meta element, where
  // the document keeps the rest of its policy.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/html; charset=utf-8"},
                           {"Cache-Control", "no-store"},
                           {"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy", "frame-ancestors 'none'"}}));
  const std::string_view stored = settings_page_document();
  // Without this the test could pass on a document that never had the option, and would then prove
  // nothing about its removal.
  ASSERT_NE(stored.find(kSimulatorOption), std::string_view::npos);
  EXPECT_EQ(kSimulatorOption.size(), 57u);
  // A difference of exactly 57 bytes shows that one option was removed and nothing else was lost.
  EXPECT_EQ(r.body.size(), stored.size() - kSimulatorOption.size());
  EXPECT_EQ(r.body.find("value=\"simulator\""), std::string::npos);
  for (const char* mode : {"value=\"card\"", "value=\"vpfrcard\"", "value=\"external\""}) {
    EXPECT_NE(r.body.find(mode), std::string::npos) << mode;
  }
}

TEST(SettingsPage, SelfContainedAndEveryLabelHasARow) {
  const std::string page(settings_page_document());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"sr\">"));
  EXPECT_NE(page.find("<title>Lumivane Vesk</title>"), std::string::npos);

  // Nothing is loaded from elsewhere: every src/href attribute is local or a
  // data URI (the script sets only the contact links).
  const std::regex reference(R"re(\b(src|href|action)="([^"]*)")re");
  // The pattern wants the equals sign and the quote directly behind the name. Assignments in the
  // script have blanks there, such as the move to the new port after a restart, so they do not
  // match.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[2];
    EXPECT_TRUE(target.starts_with("/") || target.starts_with("data:")) << target;
  }
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  // Values reach the page as text, never as markup.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);

  // Each key the page shows exists in the message table.
  std::set<std::string_view> rows;
  for (const MessageRow& row : message_table()) rows.insert(row.key);
  std::set<std::string> used;
  // Finds keys both in data-t attributes and in direct T("...") calls. The raw string needs its
  // own delimiter, because the pattern holds a bracket followed by a quote, which would end a
  // plain one.
  const std::regex key(R"re((?:data-t="|T\(")(ui\.[a-z_]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), key); it != std::sregex_iterator(); ++it) {
    used.insert((*it)[1]);
  }
  for (const std::string& k : used) EXPECT_TRUE(rows.contains(k)) << k;
  // Guards the search itself: if the pattern stopped matching, the loop above would pass on an
  // empty set. The list takes keys from the markup and from the script.
  for (const char* k : {"ui.sub", "ui.restarting", "ui.saved", "ui.no_response", "ui.checking",
                        "ui.local_audit_started", "ui.reader_auto", "ui.reader_missing", "ui.el_pin", "ui.el_absent",
                        "ui.not_checked", "ui.audit_state", "ui.simulator", "ui.network_hint"}) {
    EXPECT_TRUE(used.contains(k)) << k;
  }
  // The POSTs speak only the settings endpoints, with the marker header.
  EXPECT_NE(page.find(R"("X-Vesk-Ui": "1")"), std::string::npos);
  EXPECT_NE(page.find(R"("Content-Type": "application/json")"), std::string::npos);
}

TEST_F(SettingsTest, UpdateCheckRunsThroughItsHook) {
  start(simulator_config());
  // Without a hook the state comes back unchanged.
  ApiReply r = call("POST", "/ui/update");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["update"], "");

  int calls = 0;
  // The hook locks the state itself, so this also shows that the endpoint does not hold the mutex
  // while it runs. The reply is built afterwards and therefore has the new status and the restart
  // flag.
  actions_.check_for_update = [&](ServiceState& s) {
    ++calls;
    s.lock()->update_status = "A new version was installed, the program is restarting";
    s.request_restart();
  };
  r = call("POST", "/ui/update");
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(r.status, 200);
  const auto s = nlohmann::json::parse(r.body);
  EXPECT_EQ(s["update"], "A new version was installed, the program is restarting");
  EXPECT_EQ(s["restart"], true);
  EXPECT_TRUE(s.contains("texts"));
}

TEST_F(SettingsTest, LocalAuditThroughItsHook) {
  start(simulator_config());
  // In the raw string the two backslashes reach the JSON parser, which reads them as one.
  ApiReply r = call("POST", "/ui/local-audit", R"({"folder": "E:\\"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message_of(r), "The local audit failed: " + std::string(kLocalAuditUnavailable));

  std::vector<std::string> folders;
  actions_.run_local_audit = [&](ServiceState&, const std::filesystem::path& folder)
      -> std::expected<std::string, std::string> {
    folders.push_back(folder.string());
    // The text starts with a blank, as if a folder name stood before it. With an empty folder this
    // gives the two blanks in the message expected below.
    if (folder.empty()) return std::unexpected(std::string(" is not a folder"));
    return "0 audit packages and AAAA0000.arp copied to " + (folder / "AAAA0000").string();
  };
  // The doubled backslashes leave \t and \n as JSON escapes, so the folder arrives with a real tab
  // and line break around it, and the hook must see it trimmed.
  r = call("POST", "/ui/local-audit", "{\"folder\": \" \\t/media/usb \\n\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(message_of(r), "The local audit is finished: 0 audit packages and AAAA0000.arp copied to /media/usb/AAAA0000");
  // A body that cannot be read, a folder that is no string and a missing key are not refused on
  // their own. Each becomes an empty folder, and the hook decides.
  for (const char* body : {"not json", "", R"({"folder": 5})", R"(["/media/usb"])", R"({"dir": "/x"})"}) {
    r = call("POST", "/ui/local-audit", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(message_of(r), "The local audit failed:  is not a folder") << body;
  }
  // Six entries for seven requests: the first was sent before the hook was set.
  EXPECT_EQ(folders, (std::vector<std::string>{"/media/usb", "", "", "", "", ""}));
}

// Path and method have to match together and exactly. A closing slash, capitals or the wrong
// method for a known path all give the same 404, with no separate answer for a wrong method.
TEST_F(SettingsTest, UnknownPathsAndMethods) {
  start(simulator_config());
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/ui/state/"}, {"POST", "/"}, {"GET", "/ui/config"}, {"POST", "/ui/state"},
           {"GET", "/UI/STATE"}, {"DELETE", "/"}, {"GET", "/index.html"}}) {
    ApiReply r = call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(message_of(r), "Unknown address.");
  }
}

}  // namespace
}  // namespace vesk
