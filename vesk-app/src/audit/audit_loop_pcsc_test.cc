// Service cycles against the virtual TaxCore card behind a private pcscd,
// with TaxCore's SDC API replaced by a scripted transport. Run by
// tests/e2e/test_audit_card.py; skipped without the harness.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_folders.h"
#include "audit/audit_loop.h"
#include "audit/audit_state.h"
#include "audit/signing_hooks.h"
#include "audit/taxcore_commands.h"
#include "card/card.h"
#include "card/environment.h"
#include "card/virtual_card_test_util.h"
#include "lib/invoice_request.h"
#include "lpfr/sign_invoice.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using vcard::control;
namespace fs = std::filesystem;

constexpr char kDeviceId[] = "vesk-000000000000000000000000";
// 2030-03-17 17:46:40 UTC, fixed so that the token's expiry and the intervals can be checked to
// the second.
constexpr std::int64_t kNow = 1900000000;

const char kInvoice[] = R"({
  "invoiceType": "Normal", "transactionType": "Sale",
  "payment": [{"amount": 120.0, "paymentType": "Cash"}],
  "items": [{"name": "Хлеб", "quantity": 2, "unitPrice": 60.0, "labels": ["Ђ"], "totalAmount": 120.0}]
})";

// One request as the scripted TaxCore saw it: "METHOD path body".
std::string line_of(std::string_view method, std::string_view path, std::optional<std::string_view> body) {
  std::string line = std::string(method) + " " + std::string(path);
  // Short bodies such as "true" stay readable; one of 41 bytes or more becomes its size, so 310
  // bytes give "<310>". A request without a body gets no trailing space.
  if (body) line += " " + (body->size() > 40 ? std::string("<") + std::to_string(body->size()) + ">" : std::string(*body));
  return line;
}

// Each test gets a fresh card, an empty folder and scripted replies, while the signing and the
// commands to the card stay real. A test changes `now_`, `token_reply_` and `replies_` between
// cycles and reads what was sent from the recorded vectors; `loop_` carries over from cycle to
// cycle as it does in the service thread.
class AuditLoopPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test touches a `state_`
    // that was never built.
    if (!vcard::use_harness(true)) GTEST_SKIP() << "needs the virtual card and TaxCore harness";
    ASSERT_EQ(vcard::fresh_card().size(), 2u);
    vcard::standin({{"reset", true}});
    Config config;
    config.secureElement = SecureElementMode::card;
    state_ = std::make_unique<ServiceState>(
        dir_.path(), LockedState{config, "", create_card(dir_.path(), "AB-1234", "", std::string(kDeviceId))});

    // Reads the member at every call, so a test moves time by changing `now_`, without sleeping.
    deps_.now = [this] { return now_; };
    // Does nothing, so no cycle here depends on a time server.
    deps_.clock_check = [](ServiceState&) {};
    // The request is recorded before the outcome is chosen, so failed attempts count too. An empty
    // `token_reply_` stands for a failed exchange, which gives no status at all; a set one is
    // returned again on every call.
    deps_.token_request = [this](const SessionCredentials& c) -> std::expected<RawHttpResponse, std::string> {
      token_requests_.push_back(c.uid);
      if (!token_reply_) return std::unexpected(std::string("the card's TLS failed"));
      return *token_reply_;
    };
    deps_.transport = [this](const TaxCoreClient& client, std::string_view method, std::string_view path,
                             std::optional<std::string_view> body) -> std::expected<TaxCoreReply, std::string> {
      EXPECT_EQ(client.token, "tok");
      EXPECT_FALSE(client.base.ends_with("/"));
      sent_.push_back(line_of(method, path, body));
      // Kept whole because `line_of` reduces a long body to its size, and the tests need both the
      // exact size and the JSON inside.
      if (path == "/api/v3/sdc/audit") bodies_.push_back(std::string(*body));
      if (path == "/api/v3/sdc/audit-proof") proof_bodies_.push_back(std::string(*body));
      auto& queue = replies_[std::string(path)];
      // Each path has its own queue, and a queued reply is used once, in the order given. With
      // nothing queued, TaxCore answers 200 with an empty array, so a test scripts only the
      // replies it cares about.
      if (queue.empty()) return TaxCoreReply{200, "[]"};
      auto next = queue.front();
      queue.erase(queue.begin());
      return next;
    };
  }

  // The lock is a temporary that ends with the statement, leaving the mutex free for the cycle
  // that follows.
  void unlock() { ASSERT_EQ(state_->lock()->element->verify_pin("1234"), "0100"); }

  std::string sign_one() {
    auto request = lpfr::parse_invoice_request(kInvoice);
    EXPECT_TRUE(request);
    // Held until the function returns, since the element, the journal and the fences all belong to
    // the locked state. It has to be gone before `cycle()`, which takes the same mutex.
    auto locked = state_->lock();
    auto result = sign_invoice(*locked->element, locked->journal, locked->fences, std::nullopt, *request, audit_signing_hooks(dir_.path()));
    EXPECT_TRUE(result);
    // The invoice number is also the stem of the package's file name, which is how the tests find
    // the package in the folders.
    return result ? result->invoiceNumber : std::string();
  }

  // Folds both outcomes into one string, so a failed comparison prints the cycle's own error text.
  std::string cycle() {
    auto outcome = run_audit_cycle(*state_, loop_, deps_);
    return outcome ? std::string("<success>") : outcome.error();
  }

  void reply(const std::string& path, std::uint16_t status, std::string body) {
    replies_[path].push_back(TaxCoreReply{status, std::move(body)});
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& p : list_audit_packages(folder)) out.push_back(p.filename().string());
    // Sorted so that the expectations don't depend on the order in which the folder is listed.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path audit() const { return dir_ / "audit"; }

  // Declared before `state_` and so destroyed after it: the folder outlives the state that works
  // in it.
  TempDir dir_;
  std::unique_ptr<ServiceState> state_;
  AuditLinkDeps deps_;
  AuditLoopState loop_;
  std::int64_t now_ = kNow;
  std::optional<RawHttpResponse> token_reply_ =
      RawHttpResponse{200, {}, R"({"token":"tok","expiresAt":"2030-03-17 19:46:40Z"})"};  // kNow + 7,200
  std::vector<std::string> token_requests_;
  std::vector<std::string> sent_;
  std::vector<std::string> bodies_;
  std::vector<std::string> proof_bodies_;
  std::map<std::string, std::vector<std::expected<TaxCoreReply, std::string>>> replies_;
};

TEST_F(AuditLoopPcsc, WithoutThePinACycleDoesNothing) {
  // A locked card is not an error: the cycle ends well, before any token request.
  EXPECT_EQ(cycle(), "<success>");
  EXPECT_TRUE(token_requests_.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(AuditLoopPcsc, ACycleSealsSubmitsFilesReportsAndStartsAnAudit) {
  unlock();
  const std::string first = sign_one();
  const std::string second = sign_one();
  // The two commands arrive by different routes, i-1 from the initialization request and p-1
  // inside a package's reply. Both are reported back with false, and p-1 is reported before the
  // second package goes out.
  reply("/api/v3/sdc/commands", 200, R"([{"commandId":"i-1","type":42}])");
  reply("/api/v3/sdc/audit", 200, R"({"status":4,"commands":[{"commandId":"p-1","type":3}]})");
  reply("/api/v3/sdc/audit", 200, R"({"status":2})");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cycle(), "<success>");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(token_requests_, ElementsAre("TSTC0001"));
  EXPECT_THAT(sent_, ElementsAre("GET /api/v3/sdc/commands", "PUT /api/v3/sdc/commands/i-1 false",
                                 "POST /api/v3/sdc/audit <" + std::to_string(bodies_.at(0).size()) + ">",
                                 "PUT /api/v3/sdc/commands/p-1 false",
                                 "POST /api/v3/sdc/audit <" + std::to_string(bodies_.at(1).size()) + ">",
                                 "PUT /api/v3/sdc/status true",
                                 "POST /api/v3/sdc/audit-proof <" + std::to_string(proof_bodies_.at(0).size()) + ">"));
  // Status 4 files the package under sent. Status 2 moves it to rejected with the status in its
  // name, and the cycle carries on to the status report and the audit start.
  EXPECT_THAT(names_in(audit() / "sent"), ElementsAre(first + ".json"));
  EXPECT_THAT(names_in(audit() / "rejected"), ElementsAre(second + ".status-2.json"));
  EXPECT_TRUE(list_audit_packages(audit()).empty());

  json proof = json::parse(proof_bodies_[0]);
  EXPECT_EQ(proof["limit"], 10000000000u);
  // Read from the virtual card itself, so the sum in the payload is compared with the card's own
  // and not with a figure the program computed.
  const std::uint64_t sum = control({{"op", "state"}})["sum"].get<std::uint64_t>();
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(proof["sum"], sum);
  EXPECT_THAT(log, HasSubstr("audit: TaxCore token until 2030-03-17 19:46:40 UTC\n"));
  EXPECT_THAT(log, HasSubstr("audit: TaxCore refused " + second + " with status 2\n"));
  EXPECT_THAT(log, HasSubstr("audit: audit started (unaudited " + std::to_string(sum) + " of 10000000000)\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tok\n")));
  auto saved = read_audit_state(audit() / "state.json");
  ASSERT_TRUE(saved);
  // The package number is that of the accepted first package, although the refused second one was
  // handled later. The last field marks the proof as pending.
  EXPECT_EQ(*saved, (Saved{kNow, package_number(audit() / "sent" / (first + ".json")), true}));

  // 299 s later: the same token, no initialization commands, no status, no
  // audit start while the proof is awaited.
  sent_.clear();
  // 299 s is one short of kStatusInterval, and the token still has 7,200 - 299 = 6,901 s left, far
  // above the margin of 601.
  now_ += 299;
  EXPECT_EQ(cycle(), "<success>");
  EXPECT_THAT(token_requests_, ::testing::SizeIs(1));
  EXPECT_TRUE(sent_.empty()) << sent_[0];
  // 300 s after the status: reported again.
  now_ += 1;
  EXPECT_EQ(cycle(), "<success>");
  // The proof has been pending for only 300 s, well within kProofWait, so the status report is the
  // sole request.
  EXPECT_THAT(sent_, ElementsAre("PUT /api/v3/sdc/status true"));
}

TEST_F(AuditLoopPcsc, WaitAskedForAPackageKeepsItAndLaterOnesAndSkipsTheAuditStart) {
  unlock();
  const std::string first = sign_one();
  const std::string second = sign_one();
  // Status 1 stops the submission at the first package: a single POST is seen and both files stay
  // in place for a later cycle.
  reply("/api/v3/sdc/audit", 200, R"({"status":1})");
  // An answer other than 200 to the status report is only logged; the cycle still succeeds.
  reply("/api/v3/sdc/status", 500, "broken");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cycle(), "<success>");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sent_, ElementsAre("GET /api/v3/sdc/commands", ::testing::StartsWith("POST /api/v3/sdc/audit <"),
                                 "PUT /api/v3/sdc/status true"));
  EXPECT_THAT(names_in(audit()), ElementsAre(first + ".json", second + ".json"));
  EXPECT_THAT(log, HasSubstr("audit: Notify Online Status answered 500\n"));
  // No audit was started, so there is no start time to save.
  EXPECT_FALSE(fs::exists(audit() / "state.json"));

  // The status is tried again at once; packages go when TaxCore takes them.
  sent_.clear();
  reply("/api/v3/sdc/audit", 200, R"({"status":4})");
  reply("/api/v3/sdc/audit", 200, R"({"status":4})");
  EXPECT_EQ(cycle(), "<success>");
  // The clock has not moved: the failed report left `lastStatusAt` alone, so the status is due
  // again. The initialization commands were done in the first cycle and are not fetched twice.
  EXPECT_THAT(sent_, ElementsAre(::testing::StartsWith("POST /api/v3/sdc/audit <"),
                                 ::testing::StartsWith("POST /api/v3/sdc/audit <"), "PUT /api/v3/sdc/status true",
                                 ::testing::StartsWith("POST /api/v3/sdc/audit-proof <")));
  EXPECT_THAT(names_in(audit() / "sent"), ElementsAre(first + ".json", second + ".json"));
}

TEST_F(AuditLoopPcsc, FailuresEndTheCycleWithTheirTexts) {
  unlock();
  sign_one();
  // 210 characters against a limit of 200 show that the reply is cut in the error text.
  token_reply_ = RawHttpResponse{403, {}, std::string(210, 'n')};
  EXPECT_EQ(cycle(), "the token request answered 403: " + std::string(200, 'n'));
  // Sealing came first; nothing went to TaxCore.
  EXPECT_THAT(list_audit_packages(audit()), ::testing::SizeIs(1));
  EXPECT_TRUE(sent_.empty());

  token_reply_ = std::nullopt;
  EXPECT_EQ(cycle(), "the card's TLS failed");

  // Without expiresAt the token gets the default lifetime, counted from `now_`.
  token_reply_ = RawHttpResponse{200, {}, R"({"token":"tok"})"};
  // This error text keeps 300 characters of the reply, where the token request keeps 200.
  reply("/api/v3/sdc/commands", 503, std::string(310, 'c'));
  EXPECT_EQ(cycle(), "Get Initialization Commands answered 503: " + std::string(300, 'c'));
  EXPECT_EQ(loop_.token->expiresAt, kNow + 3600);  // the fresh token stays

  // The 503 has been used up, so this cycle gets past the commands and fails at the package
  // instead.
  reply("/api/v3/sdc/audit", 500, "no");
  EXPECT_EQ(cycle(), "Submit Audit Package answered 500: no");
  reply("/api/v3/sdc/audit", 200, "not json");
  EXPECT_THAT(cycle(), HasSubstr("parse error"));
  // Neither the 500 nor the unreadable reply moved the package; it is still there to be sent
  // again.
  EXPECT_THAT(list_audit_packages(audit()), ::testing::SizeIs(1));

  // With no answer at all the status step ends the cycle, unlike an answer of 500, which is only
  // logged. The package queued below is still accepted, because packages go before the status.
  replies_["/api/v3/sdc/status"].push_back(std::unexpected(std::string("Timeout was reached")));
  reply("/api/v3/sdc/audit", 200, R"({"status":4})");
  sent_.clear();
  EXPECT_EQ(cycle(), "Timeout was reached");
  EXPECT_THAT(sent_, ::testing::Not(::testing::Contains(::testing::StartsWith("POST /api/v3/sdc/audit-proof"))));

  reply("/api/v3/sdc/audit-proof", 400, "refused");
  EXPECT_EQ(cycle(), "Submit Audit Request Payload answered 400: refused");
  // A refused start leaves no saved state, so it does not count as a start.
  EXPECT_FALSE(fs::exists(audit() / "state.json"));
  // Token: 600 s before its expiry it is fetched again, 601 s before not.
  token_requests_.clear();
  // The outcomes of these two cycles are ignored because only the token requests matter. With 601
  // s left the token is kept; with 600 s it is below kTokenMargin and is fetched anew.
  now_ = loop_.token->expiresAt - 601;
  (void)cycle();
  EXPECT_TRUE(token_requests_.empty());
  now_ = loop_.token->expiresAt - 600;
  (void)cycle();
  EXPECT_THAT(token_requests_, ::testing::SizeIs(1));
}

TEST_F(AuditLoopPcsc, EnvironmentCommandsRewriteTheFileAndTheCacheEvenWhenTheFileCannotBeWritten) {
  // Once the JSON is read, the payload is a quoted host name with a space on either side; the
  // spaces and the quotes are gone from the value written to the file.
  auto results = execute_commands(*state_, audit(), parse_commands(R"([
      {"commandId": "a", "type": 1, "payload": " \"one.test\" "}])"));
  EXPECT_THAT(results, ElementsAre(CommandResult{"a", true}));
  EXPECT_EQ(json::parse(testing::read_text(dir_ / "taxcore.json"))["ntpServer"], "one.test");

  // A folder in the file's place: the write fails, the cache still changes.
  fs::remove(dir_ / "taxcore.json");
  // A folder of that name blocks the write whatever rights the test runs with, which file
  // permissions would not do for root.
  fs::create_directory(dir_ / "taxcore.json");
  results = execute_commands(*state_, audit(), parse_commands(R"([
      {"commandId": "b", "type": 2, "payload": "https://v.test/"}])"));
  EXPECT_THAT(results, ElementsAre(CommandResult{"b", false}));
  auto locked = state_->lock();
  auto env = get_environment(*locked->element->as_card());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->verificationBase, "https://v.test/");
  // Set by the first command and kept by the second, which changes one field only. The file is now
  // a folder, so this value can come only from the cache.
  EXPECT_EQ(env->ntpServer, "one.test");
}

}  // namespace
}  // namespace vesk
