#include "audit/local_audit.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_log.h"
#include "card/card.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"
#include "platform/time/local_time.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// The helpers and expected texts below also spell this uid out as a literal, so a change here has
// to be made there too.
constexpr char kUid[] = "AAAA0000";
// One fixed time for the whole pass, so the time in the results file and the one in the saved
// state can be compared exactly.
constexpr std::int64_t kNow = 1741180929;

// Calling error() on a successful std::expected is undefined, so a success becomes a text that
// matches no expected error and shows up in the failure message.
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string("<success: ") + *outcome + ">" : outcome.error();
}

// The error_code overload yields an empty range for a folder that cannot be opened, so a missing
// folder gives an empty list. Directory order is unspecified, hence the sort; it compares text,
// which puts "-10.json" before "-9.json". Subfolders are listed by name but not entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A pass over a data folder and a drive folder with the card steps faked.
class LocalAuditTest : public ::testing::Test {
 protected:
  LocalAuditTest() {
    Config config;
    config.secureElement = SecureElementMode::card;
    state_ = std::make_unique<ServiceState>(data_.path(), LockedState{config, "", std::make_unique<NoSecureElement>()});
    fs::create_directories(audit() / "sent");
    set_log_directory(data_ / "logs");
    steps_.uid = [this](ServiceState&) -> std::expected<std::string, std::string> {
      calls_.push_back("uid");
      return uid_;
    };
    // Only the last part of the folder goes into the note, which keeps "seal audit" independent of
    // the temporary path. The note is made before the error is returned, so a refused step still
    // counts as reached.
    steps_.seal = [this](ServiceState&, const fs::path& folder) -> std::expected<void, std::string> {
      calls_.push_back("seal " + folder.filename().string());
      if (!seal_error_.empty()) return std::unexpected(seal_error_);
      return {};
    };
    // Two layers of failure: an empty optional stands for a card that is gone, an unexpected
    // inside it for a card that answered with an error.
    steps_.amount_status = [this](ServiceState&) -> std::optional<std::expected<AmountStatus, std::string>> {
      calls_.push_back("amount");
      return amounts_;
    };
    // Writing sum and limit into the note proves that the amounts of the step before are handed
    // on: AmountStatus{700, 1000} must appear as "start 700/1000".
    steps_.start_audit = [this](ServiceState&, std::uint64_t sum,
                                std::uint64_t limit) -> std::expected<AuditRequest, std::string> {
      calls_.push_back("start " + std::to_string(sum) + "/" + std::to_string(limit));
      if (!start_error_.empty()) return std::unexpected(start_error_);
      // In Base64 these three bytes are "AQL/". The 0xFF at the end makes the last character a
      // slash, so the test also pins the standard alphabet and an unescaped slash in the JSON.
      return AuditRequest{std::vector<std::uint8_t>{0x01, 0x02, 0xFF}, sum, limit};
    };
    steps_.now = [] { return kNow; };
  }
  // The destructor body runs before the members go, so logging is detached while data_ still
  // exists.
  ~LocalAuditTest() override { set_log_directory(std::nullopt); }

  std::expected<std::string, std::string> run() { return run_local_audit(*state_, drive_.path(), steps_); }

  fs::path audit() const { return data_ / "audit"; }
  fs::path target() const { return drive_ / kUid; }
  // The number goes into both the name and the content, so a test can tell from a copy's text
  // which package it came from.
  void put_package(const fs::path& folder, const std::string& number) {
    write_text(folder / ("AAAA0000-AAAA0000-" + number + ".json"), "{\"package\":" + number + "}");
  }
  void commands(std::string_view text) { write_text(drive_ / "AAAA0000.commands", text); }

  // Both folders are declared before state_ and are therefore destroyed after it; the state is
  // built on data_'s path.
  TempDir data_;
  TempDir drive_;
  std::unique_ptr<ServiceState> state_;
  LocalAuditSteps steps_;
  std::vector<std::string> calls_;
  std::string uid_ = kUid;
  std::string seal_error_;
  std::string start_error_;
  std::optional<std::expected<AmountStatus, std::string>> amounts_ = std::expected<AmountStatus, std::string>(
      AmountStatus{700, 1000});
};

// The numbers run from 9 to 13 across both folders on purpose: as text "9" is the greatest, as a
// number 13 is, and the saved state must hold 13.
TEST_F(LocalAuditTest, WholePassWithCommandsPackagesRequestStateAndLogs) {
  for (const char* n : {"13", "12"}) put_package(audit(), n);
  for (const char* n : {"9", "10", "11"}) put_package(audit() / "sent", n);
  write_text(audit() / "state.json", "{}");
  // The first two entries are tried and fail, yet count as executed and get a result with success
  // false. The third names another card and the fourth has an id that is no string; both are left
  // out of the count and of the results file.
  commands(R"([
    {"commandId": "c-1", "type": 99, "payload": ""},
    {"commandId": "c-2", "type": 5, "payload": "not a proof", "uid": "AAAA0000"},
    {"commandId": "c-3", "type": 1, "payload": "x", "uid": "BBBB1111"},
    {"commandId": 4, "type": 1, "payload": "no string id"}
  ])");

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "2 commands executed; 5 audit packages and AAAA0000.arp copied to " + target().string());
  EXPECT_EQ(calls_, (std::vector<std::string>{"uid", "seal audit", "amount", "start 700/1000"}));

  // Formatted by the same function the expected text relies on, so the test holds in any time
  // zone.
  const std::string time = format_rfc3339_local(kNow);
  EXPECT_EQ(read_text(drive_ / "AAAA0000.results"),
            "[\n  {\n    \"commandId\": \"c-1\",\n    \"dateAndTime\": \"" + time +
                "\",\n    \"success\": false\n  },\n  {\n    \"commandId\": \"c-2\",\n    \"dateAndTime\": \"" + time +
                "\",\n    \"success\": false\n  }\n]");

  // Copies, the request and the logs below F/uid; state.json is no package.
  EXPECT_EQ(names_in(target()),
            (std::vector<std::string>{"AAAA0000-AAAA0000-10.json", "AAAA0000-AAAA0000-11.json",
                                      "AAAA0000-AAAA0000-12.json", "AAAA0000-AAAA0000-13.json",
                                      "AAAA0000-AAAA0000-9.json", "AAAA0000.arp", "errors.log"}));
  EXPECT_EQ(read_text(target() / "AAAA0000-AAAA0000-12.json"), "{\"package\":12}");
  EXPECT_EQ(read_text(target() / "AAAA0000-AAAA0000-9.json"), "{\"package\":9}");
  EXPECT_EQ(read_text(target() / "AAAA0000.arp"),
            "{\n  \"auditRequestPayload\": \"AQL/\",\n  \"limit\": 1000,\n  \"sum\": 700\n}");
  // Nothing moved out of the data folder.
  EXPECT_EQ(names_in(audit()).size(), 4u);  // two packages, sent, state.json
  EXPECT_EQ(names_in(audit() / "sent").size(), 3u);

  auto saved = read_audit_state(audit() / "state.json");
  ASSERT_TRUE(saved) << saved.error();
  // The three values are the time of the pass, the highest package number copied, and that a proof
  // is now awaited.
  EXPECT_EQ(*saved, (Saved{kNow, 13, true}));

  const std::string logs = read_text(target() / "errors.log");
  EXPECT_THAT(logs, HasSubstr("audit: local audit to " + drive_.path().string() + " started\n"));
  EXPECT_THAT(logs, HasSubstr("audit: command c-2 (type 5) done: false\n"));
  // The copy on the drive is taken before the closing line is logged, so that line is found only
  // in the logs collected afterwards.
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("local audit finished")));
  EXPECT_THAT(collect_error_logs(), HasSubstr("audit: local audit finished: " + *outcome + "\n"));
}

TEST_F(LocalAuditTest, WithoutCommandsFileOnlyTheCopyPart) {
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "0 audit packages and AAAA0000.arp copied to " + target().string());
  EXPECT_FALSE(fs::exists(drive_ / "AAAA0000.results"));
  // With no package in either folder there is no highest number, so the middle value stays empty
  // rather than 0.
  EXPECT_EQ(*read_audit_state(audit() / "state.json"), (Saved{kNow, std::nullopt, true}));

  // Only sent holds packages; an existing copy is replaced.
  put_package(audit() / "sent", "7");
  // The old text is longer than the new one, so a copy that overwrote without truncating would
  // leave a tail behind.
  write_text(target() / "AAAA0000-AAAA0000-7.json", "old and longer text");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target() / "AAAA0000-AAAA0000-7.json"), "{\"package\":7}");
  EXPECT_EQ(read_audit_state(audit() / "state.json")->auditedUpTo, 7u);
}

// A commands file with nothing for this card still counts as present: the outcome keeps its "0
// commands executed" part and the results file is written as an empty array.
TEST_F(LocalAuditTest, CommandsForAnotherCardGiveAnEmptyResultsFile) {
  commands(R"([{"commandId": "c-3", "type": 1, "payload": "x", "uid": "BBBB1111"}])");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(*outcome, StartsWith("0 commands executed; 0 audit packages"));
  EXPECT_EQ(read_text(drive_ / "AAAA0000.results"), "[]");
}

// The cases follow the order of the pass: commands, sealing, copying, amounts, start of the audit,
// request file, state file. Where a file must be unwritable, a folder is put in its place, which
// fails whatever rights the test runs with.
TEST_F(LocalAuditTest, FailuresEndThePassAndKeepWhatWasDone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;                    // exact, or a prefix when `prefix`
    bool prefix;
    std::vector<std::string> calls;       // card steps reached
    bool copies;                          // F/uid holds the package copy
  };
  const std::string results = (drive_ / "AAAA0000.results").string();
  const std::string arp = (target() / "AAAA0000.arp").string();
  const std::string state_file = (audit() / "state.json").string();
  // The lambdas capture by reference and run only inside the loop. The state case has to stay
  // last: it leaves a folder at state.json, and the loop's setup writes a file there.
  const Case cases[] = {
      {"object", [&] { commands(R"({"commandId": "c-1"})"); },
       "invalid type: map, expected a sequence at line 1 column", true, {"uid"}, false},
      {"bad json", [&] { commands("[{\"commandId\": "); }, "EOF while parsing a value at line 1 column", true,
       {"uid"}, false},
      {"two values", [&] { commands("[] []"); }, "trailing characters at line 1 column", true, {"uid"}, false},
      {"not utf-8", [&] { commands("[\"\xff\"]"); }, "stream did not contain valid UTF-8", false, {"uid"}, false},
      {"results unwritable", [&] { commands("[]"); fs::create_directories(results); }, results + ": ", true,
       {"uid"}, false},
      {"seal", [&] { seal_error_ = "1 receipts wait for the MRC before they can be sent"; },
       "1 receipts wait for the MRC before they can be sent", false, {"uid", "seal audit"}, false},
      {"target is a file", [&] { write_text(target(), "x"); }, target().string() + ": ", true,
       {"uid", "seal audit"}, false},
      {"no card for amounts", [&] { amounts_ = std::nullopt; }, "the card is gone", false,
       {"uid", "seal audit", "amount"}, true},
      {"amounts refused", [&] { amounts_ = std::unexpected(std::string("Amount Status answered 6A80")); },
       "Amount Status answered 6A80", false, {"uid", "seal audit", "amount"}, true},
      {"start audit", [&] { start_error_ = "Start Audit answered 6985 with 0 bytes"; },
       "Start Audit answered 6985 with 0 bytes", false, {"uid", "seal audit", "amount", "start 700/1000"}, true},
      {"request unwritable", [&] { fs::create_directories(arp); }, arp + ": ", true,
       {"uid", "seal audit", "amount", "start 700/1000"}, true},
      {"state unwritable", [&] { fs::remove(state_file); fs::create_directories(state_file); },
       state_file + ": ", true, {"uid", "seal audit", "amount", "start 700/1000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the drive is emptied between cases; the data folder carries over, so its state file and
    // package are written anew.
    fs::remove_all(drive_.path());
    fs::create_directories(drive_.path());
    // This compact text acts as a marker: finding it byte for byte after a failure shows that the
    // pass did not rewrite the state.
    write_text(audit() / "state.json", "{\"lastAuditStart\": 5}");
    put_package(audit(), "3");
    calls_.clear();
    seal_error_.clear();
    start_error_.clear();
    amounts_ = std::expected<AmountStatus, std::string>(AmountStatus{700, 1000});
    // Must come after the resets, which would otherwise undo the failure just arranged.
    c.arrange();

    auto outcome = run();
    if (c.prefix) {
      EXPECT_THAT(error_of(outcome), StartsWith(c.error));
    } else {
      EXPECT_EQ(error_of(outcome), c.error);
    }
    EXPECT_EQ(calls_, c.calls);
    // Packages are copied before the amounts are asked for, so every failure from that step on
    // leaves the copy on the drive.
    EXPECT_EQ(fs::exists(target() / "AAAA0000-AAAA0000-3.json"), c.copies);
    // In the first excluded case the arranged folder itself sits at the request's path; in the
    // second the request was already written when saving the state failed.
    if (std::string(c.name) != "request unwritable" && std::string(c.name) != "state unwritable") {
      EXPECT_FALSE(fs::exists(arp));
    }
    if (std::string(c.name) != "state unwritable") {
      EXPECT_EQ(read_text(state_file), "{\"lastAuditStart\": 5}");
    }
  }
}

// The log copy is the one part whose failure does not fail the pass: the outcome is a success with
// the reason appended, and the state is still saved.
TEST_F(LocalAuditTest, AnUnwritableErrorLogIsNamedNotHidden) {
  fs::create_directories(target() / "errors.log");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(*outcome, StartsWith("0 audit packages and AAAA0000.arp copied to " + target().string() +
                                   "; errors.log not written: " + (target() / "errors.log").string() + ": "));
  EXPECT_EQ(read_audit_state(audit() / "state.json")->waitingForProof, true);
}

TEST_F(LocalAuditTest, UidsThatAreNoPlainNameAreRefusedBeforeAnyWrite) {
  // The explicit length 5 keeps the bytes after the NUL, where a plain literal would end at "AB".
  // The 65 letters are one more than the longest accepted uid, checked below with 64.
  const std::string uids[] = {"", "..", ".", "../x", "a/b", "/etc", std::string("AB\0CD", 5), "AB CD", "AB\\CD",
                              "Ä0000000", std::string(65, 'A')};
  for (const std::string& uid : uids) {
    uid_ = uid;
    calls_.clear();
    EXPECT_EQ(error_of(run()), "the card's uid is not a plain file name") << uid;
    // The uid is asked for and nothing after it, since it would become part of paths on the drive.
    EXPECT_EQ(calls_, std::vector<std::string>{"uid"});
  }
  EXPECT_TRUE(names_in(drive_.path()).empty());
  for (const char* uid : {"AAAA0000", "a-b_C9", "Z"}) EXPECT_TRUE(is_plain_uid(uid)) << uid;
  EXPECT_TRUE(is_plain_uid(std::string(64, 'A')));
}

TEST(LocalAuditChecks, ModeFolderAndCardComeFirst) {
  TempDir data;
  TempDir drive;
  LocalAuditSteps none;  // no step may be reached
  for (SecureElementMode mode : {SecureElementMode::external, SecureElementMode::vpfrcard,
                                 SecureElementMode::simulator}) {
    Config config;
    config.secureElement = mode;
    ServiceState state(data.path(), LockedState{config, "", std::make_unique<NoSecureElement>()});
    EXPECT_EQ(error_of(run_local_audit(state, drive.path(), none)),
              "local audit is only for the smart card in this computer");
  }
  Config config;
  config.secureElement = SecureElementMode::card;
  ServiceState state(data.path(), LockedState{config, "", std::make_unique<NoSecureElement>()});
  write_text(drive / "file", "x");
  // The empty folder name is refused with the same text, which then begins with the space before
  // "is".
  for (const std::string& folder : {(drive / "missing").string(), (drive / "file").string(), std::string()}) {
    EXPECT_EQ(error_of(run_local_audit(state, folder, none)), folder + " is not a folder");
  }
  EXPECT_EQ(error_of(run_local_audit(state, drive.path())), "the card is gone");
  EXPECT_EQ(names_in(drive.path()), std::vector<std::string>{"file"});
  EXPECT_FALSE(fs::exists(data / "audit"));
}

}  // namespace
}  // namespace vesk
