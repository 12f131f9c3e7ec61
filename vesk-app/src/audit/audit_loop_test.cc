/*
 * Checks the audit loop's decisions that need no card or network: reading the token and package
 * replies, naming rejected packages and timing the audit start. Most tests walk a table of inputs
 * and expected results, with the time passed in as a fixed number so that each limit is hit to the
 * second. The last test runs a whole cycle on a state without a card, with counting fakes in place
 * of the clock check and TaxCore, to show where such a cycle stops.
 */
#include "audit/audit_loop.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

constexpr std::int64_t k2030 = 1893492000;  // 2030-01-01 10:00:00 UTC

// Missing leading zeros and repeated trailing Zs are accepted. Days and hours outside the
// calendar, such as 30 February or 24:00, are refused and not carried over into the next day.
TEST(AuditLoop, TokenExpiryReadsOnlyTheSpacedFormAsUtc) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> at;
  } cases[] = {
      {"2030-01-01 10:00:00Z", k2030},
      {"2030-01-01 10:00:00", k2030},
      {"2030-01-01 10:00:00ZZ", k2030},
      {"2030-1-1 10:0:0", k2030},
      {"1970-01-01 00:00:00", 0},
      {"2030-01-01T10:00:00Z", std::nullopt},
      {"2030-01-01 10:00:00.5Z", std::nullopt},
      {"2030-01-01 10:00:00+01:00", std::nullopt},
      {"2030-02-30 10:00:00", std::nullopt},
      {"2030-01-01 24:00:00", std::nullopt},
      {"2030-01-01", std::nullopt},
      {" 2030-01-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_expiry(c.text), c.at) << c.text;
  EXPECT_EQ(utc_time_text(k2030), "2030-01-01 10:00:00 UTC");
  EXPECT_EQ(utc_time_text(0), "1970-01-01 00:00:00 UTC");
}

TEST(AuditLoop, TokenReplies) {
  // A small fixed time makes the fallback easy to tell from a parsed expiry: 1000 + 3600 = 4600.
  auto now = [] { return std::int64_t{1000}; };
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string token;  // empty: an error
    std::int64_t expires;
    std::string error;
  } cases[] = {
      {200, R"({"token":"t1","expiresAt":"2030-01-01 10:00:00Z"})", "t1", k2030, ""},
      {200, R"({"token":"t2","expiresAt":"2030-01-01T10:00:00Z"})", "t2", 4600, ""},
      {200, R"({"token":"t3","expiresAt":1893492000})", "t3", 4600, ""},
      {200, R"({"token":"t4"})", "t4", 4600, ""},
      {200, R"({"token":5})", "", 0, "the token answer has no token"},
      {200, R"(["token"])", "", 0, "the token answer has no token"},
      {401, "denied", "", 0, "the token request answered 401: denied"},
      {503, std::string(250, 'x'), "", 0, "the token request answered 503: " + std::string(200, 'x')},
      {500, "a\xFF", "", 0, "the token request answered 500: a\xEF\xBF\xBD"},
  };
  // An unreadable expiry does not cost the token. Even t3, whose number is the right instant,
  // falls back to 4600 because only text is read. In the 500 row the invalid byte FF comes out as
  // the three bytes of U+FFFD, so the error text is valid UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpResponse reply{c.status, {}, c.body};
    auto token = token_from_reply(reply, now);
    if (c.token.empty()) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), c.error);
    } else {
      ASSERT_TRUE(token) << token.error();
      EXPECT_EQ(token->token, c.token);
      EXPECT_EQ(token->expiresAt, c.expires);
    }
  }
  // Not JSON: the reader's own text.
  auto broken = token_from_reply({200, {}, "{"}, now);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), ::testing::HasSubstr("parse error"));
}

TEST(AuditLoop, PackageRepliesAndRejectedNames) {
  struct Case {
    const char* body;
    std::int64_t status;
    std::size_t commands;
  } cases[] = {
      {R"({"status":4,"commands":[{"commandId":"a"},{"x":1}]})", 4, 2},
      {R"({"status":2})", 2, 0},
      {R"({"status":-7,"commands":{}})", -7, 0},
      {R"({"commands":[]})", -1, 0},
      {R"({"status":4.5})", -1, 0},
      {R"({"status":"4"})", -1, 0},
      {R"({"status":18446744073709551615})", -1, 0},
      {R"([4])", -1, 0},
  };
  // Valid JSON of the wrong shape is no error but gives status -1: 4.5 is not rounded, and
  // 18446744073709551615 does not fit a signed 64-bit integer. Commands are passed on unchecked,
  // so the element without a commandId counts as well.
  for (const auto& c : cases) {
    auto reply = read_package_reply(c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->commands.size(), c.commands) << c.body;
  }
  EXPECT_FALSE(read_package_reply("nope"));

  EXPECT_EQ(rejected_package_name("/a/AB12CD34-AB12CD34-12.json", 2), "AB12CD34-AB12CD34-12.status-2.json");
  // The doubled hyphen is the separator followed by the minus sign of -1.
  EXPECT_EQ(rejected_package_name("/a/x-7.json", -1), "x-7.status--1.json");
  // The byte FF is not valid UTF-8, so the stem cannot be used as text.
  EXPECT_EQ(rejected_package_name("/a/\xFF.json", 3), "package.status-3.json");
}

TEST(AuditLoop, AuditStartSchedule) {
  const std::int64_t now = 100000;
  struct Case {
    const char* name;
    Saved saved;
    std::uint64_t sum, limit;
    bool start;
  } cases[] = {
      {"sum 0 never starts", {}, 0, 100, false},
      {"limit 0 and sum 5: 1,800 s", {now - 1800, std::nullopt, false}, 5, 0, true},
      {"limit 0 and sum 5: 1,799 s is too early", {now - 1799, std::nullopt, false}, 5, 0, false},
      {"sum 75 of 100 is due: 600 s", {now - 600, std::nullopt, false}, 75, 100, true},
      {"sum 74 of 100 is not due", {now - 600, std::nullopt, false}, 74, 100, false},
      {"sum 2^62 is due", {now - 600, std::nullopt, false}, std::uint64_t{1} << 62, UINT64_MAX, true},
      {"waiting 3,599 s", {now - 3599, 4, true}, 75, 100, false},
      {"waiting 3,600 s", {now - 3600, 4, true}, 75, 100, true},
      {"a start in the future", {now + 10, std::nullopt, false}, 75, 100, false},
      {"never started", {}, 1, 10000000000, true},
  };
  // The wait depends on how full the card is: 75 of 100 may start after 600 s, while 74 may not.
  // With a proof pending, 3,599 s is still too early and 3,600 s is enough. A start 10 s in the
  // future gives an elapsed time of -10, which is below every interval.
  for (const auto& c : cases) EXPECT_EQ(audit_start_allowed(c.saved, c.sum, c.limit, now), c.start) << c.name;
}

TEST(AuditLoop, OnlyModeCardWorksAndACycleWithoutACardTouchesNothing) {
  testing::TempDir dir;
  Config config;
  config.secureElement = SecureElementMode::external;
  ServiceState state(dir.path(), LockedState{config, "", std::make_unique<NoSecureElement>()});
  EXPECT_FALSE(is_card_mode(state));
  // The temporary lock is released at the end of the statement, before `is_card_mode` takes the
  // mutex itself.
  state.lock()->config.secureElement = SecureElementMode::card;
  EXPECT_TRUE(is_card_mode(state));

  int clock_checks = 0, requests = 0;
  AuditLinkDeps deps;
  deps.now = [] { return std::int64_t{100000}; };
  deps.clock_check = [&](ServiceState&) { ++clock_checks; };
  deps.token_request = [&](const SessionCredentials&) -> std::expected<RawHttpResponse, std::string> {
    // Both fakes add to one counter and fail, so a single request of either kind would show.
    ++requests;
    return std::unexpected(std::string("no"));
  };
  deps.transport = [&](const TaxCoreClient&, std::string_view, std::string_view,
                       std::optional<std::string_view>) -> std::expected<TaxCoreReply, std::string> {
    ++requests;
    return std::unexpected(std::string("no"));
  };
  AuditLoopState loop;
  // Having no card is a normal end of the cycle, not an error to log.
  EXPECT_TRUE(run_audit_cycle(state, loop, deps));
  EXPECT_EQ(clock_checks, 1);  // due: no check has succeeded yet
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(loop.cardUid, "");
  // The cycle stops before sealing, so not even the audit folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "audit"));
}

}  // namespace
}  // namespace vesk
