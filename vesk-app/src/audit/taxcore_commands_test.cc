#include "audit/taxcore_commands.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_log.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One recorded call, with the views copied into strings because they may not outlive the call. A
// missing body stays distinct from an empty one.
struct SentRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::string token;
};

// Records every request and answers from a script (transport failures as
// error texts).
struct FakeTransport {
  std::vector<SentRequest> sent;
  std::vector<std::expected<TaxCoreReply, std::string>> answers;

  // The returned function refers to this object, so the fake must outlive it. Each call shares the
  // same script and record, which lets a test ask for a new transport per request.
  TaxCoreTransport transport() {
    return [this](const TaxCoreClient& client, std::string_view method, std::string_view path,
                  std::optional<std::string_view> body) -> std::expected<TaxCoreReply, std::string> {
      // Recorded before an answer is chosen, so requests that end in a transport failure are
      // counted too.
      sent.push_back({std::string(method), std::string(path),
                      body ? std::optional<std::string>(std::string(*body)) : std::nullopt, client.token});
      // Once the script is used up, further requests succeed with an empty 200.
      if (answers.empty()) return TaxCoreReply{200, ""};
      auto next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

lpfr::TaxRateGroup group(std::int64_t id, const char* valid_from) {
  lpfr::TaxRateGroup g;
  g.groupId = id;
  g.validFrom = valid_from;
  return g;
}

// Reduces the groups to their ids in order, so a test can check position and merging together.
std::vector<std::int64_t> ids(const std::vector<lpfr::TaxRateGroup>& groups) {
  std::vector<std::int64_t> out;
  for (const auto& g : groups) out.push_back(g.groupId);
  return out;
}

TEST(TaxCoreCommands, ParseGivesTheElementsOfAnArrayOnly) {
  EXPECT_EQ(parse_commands(R"([{"commandId":"a"}, 5, "x"])").size(), 3u);
  // The bodies cover empty text, objects, a truncated array, a valid value that is no array, and a
  // byte that is not UTF-8. None may throw.
  for (const char* body : {"", "{}", "{\"commandId\":\"a\"}", "[1,", "null", "\xFF"})
    EXPECT_TRUE(parse_commands(body).empty()) << body;
}

TEST(TaxCoreCommands, TypeAndPayloadAsTheCommandGivesThem) {
  // A quoted "5" is not converted and 1.5 is not rounded. The two large numbers sit on either side
  // of the signed 64-bit limit, so one passes and the other gives -1.
  struct Case {
    const char* command;
    std::int64_t type;
    const char* payload;
  } cases[] = {
      {R"({"type": 7, "payload": "x"})", 7, "x"},
      {R"({"type": -3})", -3, ""},
      {R"({"type": "5", "payload": 5})", -1, ""},
      {R"({"type": 1.5})", -1, ""},
      {R"({"type": 9223372036854775808})", -1, ""},
      {R"({"type": 9223372036854775807})", 9223372036854775807, ""},
      {R"({})", -1, ""},
  };
  for (const auto& c : cases) {
    json command = json::parse(c.command);
    EXPECT_EQ(command_type(command), c.type) << c.command;
    EXPECT_EQ(command_payload(command), c.payload) << c.command;
  }
  // The no-break space counts as white space. Were it left at the end, the closing quote before it
  // would not be reached.
  EXPECT_EQ(trimmed_payload(" \t\"\"time.test\"\u00A0\n"), "time.test");
  EXPECT_EQ(trimmed_payload("\" \"x\" \""), " \"x\" ");  // quotes only after the blanks
  EXPECT_EQ(trimmed_payload("   "), "");
}

TEST(TaxCoreCommands, KeepsCommandsMeantForTheCardAndEverythingWithoutAStringUid) {
  // Just "b" goes, because its uid is a string that differs. A numeric uid, a missing one and an
  // element that is no object are all kept.
  auto kept = keep_commands_for_uid(parse_commands(R"([
      {"commandId": "a", "uid": "AAAA0000"}, {"commandId": "b", "uid": "BBBB0000"},
      {"commandId": "c"}, {"commandId": "d", "uid": 5}, 7])"),
                                    "AAAA0000");
  std::vector<std::string> seen;
  // The 7 has no commandId to look up, so it is shown by its JSON text.
  for (const auto& c : kept) seen.push_back(c.is_object() ? c["commandId"].get<std::string>() : c.dump());
  EXPECT_THAT(seen, ElementsAre("a", "c", "d", "7"));
}

TEST(TaxCoreCommands, EnvironmentCommandsChangeTheirFieldsOnly) {
  // Each field starts with a recognisable old value, so a case can tell a field that was left
  // alone from one that was cleared.
  Environment start;
  start.apiUrl = "https://api.test/";
  start.fetchedAt = 1700000000;
  start.verificationBase = "https://old.test/v/";
  start.vsdc = "https://old.test/vsdc/";
  start.ntpServer = "old.ntp";
  start.taxRates = {group(1, "a"), group(3, "b"), group(5, "c")};
  start.configuration = json{{"country", "RS"}};

  struct Case {
    const char* name;
    std::int64_t type;
    std::string payload;
    bool ok;
    // Checks the changed fields of a successful case. It is null where ok is false, since the loop
    // moves on before calling it.
    void (*expect)(const Environment&);
  } cases[] = {
      {"time server trimmed", 1, " \"ntp.test\" ", true,
       [](const Environment& e) { EXPECT_EQ(e.ntpServer, "ntp.test"); }},
      {"empty time server", 1, "", true, [](const Environment& e) { EXPECT_EQ(e.ntpServer, ""); }},
      {"verification base", 2, "\"https://v.test/\"", true,
       [](const Environment& e) { EXPECT_EQ(e.verificationBase, "https://v.test/"); }},
      {"tax rates merged by group id", 0,
       R"([{"validFrom":"x","groupId":3,"taxCategories":[]},{"validFrom":"y","groupId":9,"taxCategories":[]}])", true,
       [](const Environment& e) {
         // Group 3 is replaced in place and 9 is appended, so the order of the old groups holds.
         EXPECT_THAT(ids(e.taxRates), ElementsAre(1, 3, 5, 9));
         EXPECT_EQ(e.taxRates[1].validFrom, "x");
       }},
      {"a group twice: the later wins", 0,
       R"([{"validFrom":"p","groupId":7,"taxCategories":[]},{"validFrom":"q","groupId":7,"taxCategories":[]}]  )",
       true,
       [](const Environment& e) {
         // The first group 7 is appended and the second then finds and replaces it, which leaves
         // one entry with validFrom "q".
         EXPECT_THAT(ids(e.taxRates), ElementsAre(1, 3, 5, 7));
         EXPECT_EQ(e.taxRates[3].validFrom, "q");
       }},
      {"tax rates not an array", 0, R"({"groupId":1})", false, nullptr},
      {"tax rates with trailing text", 0, "[] x", false, nullptr},
      {"tax rates trimmed are not accepted", 0, "\"[]\"", false, nullptr},
      {"configuration endpoints", 7,
       R"({"endpoints":{"root":"https://r.test/","vsdc":"https://s.test/"},"ntpServer":"n.test","country":"XX"})",
       true,
       [](const Environment& e) {
         EXPECT_EQ(e.verificationBase, "https://r.test/");
         EXPECT_EQ(e.vsdc, "https://s.test/");
         EXPECT_EQ(e.ntpServer, "n.test");
         // The payload's country "XX" is not taken over: a configuration command updates the
         // endpoints and time server but not the stored configuration value.
         EXPECT_EQ(e.configuration, (json{{"country", "RS"}}));
       }},
      {"configuration with a number for ntpServer", 7, R"({"ntpServer":5,"endpoints":{"root":1}})", true,
       [](const Environment& e) {
         // A field of the wrong kind is ignored while the command still succeeds.
         EXPECT_EQ(e.ntpServer, "old.ntp");
         EXPECT_EQ(e.verificationBase, "https://old.test/v/");
       }},
      {"configuration not an object", 7, "[1]", true,
       [](const Environment& e) { EXPECT_EQ(e.vsdc, "https://old.test/vsdc/"); }},
      {"configuration not JSON", 7, "{", false, nullptr},
      {"audit proof is no environment command", 5, "", false, nullptr},
      {"unknown type", 4, "x", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's changes out of the next.
    Environment env = start;
    EXPECT_EQ(apply_environment_command(env, c.type, c.payload), c.ok);
    if (!c.ok) {
      // Comparing the whole environment catches a partial change made before the failure.
      EXPECT_EQ(env, start);
      continue;
    }
    c.expect(env);
    EXPECT_EQ(env.apiUrl, start.apiUrl);
    EXPECT_EQ(env.fetchedAt, start.fetchedAt);
  }
}

TEST(TaxCoreCommands, WithoutACardEveryCommandFailsAndOnlyStringIdsGiveResults) {
  testing::TempDir dir;
  // The state needs an element even without a card, because the environment step dereferences it.
  ServiceState state(dir.path(), LockedState{Config{}, "", std::make_unique<NoSecureElement>()});
  // Seven elements give five results: the numeric id and the bare string "f" are skipped. Command
  // "b" has its type in quotes, which reads as -1 and so is logged that way.
  auto commands = parse_commands(R"([
      {"commandId": "a", "type": 1, "payload": "ntp.test"},
      {"commandId": 7, "type": 1},
      {"commandId": "b", "type": "5"},
      {"commandId": "c", "type": 5, "payload": "AAAA"},
      {"commandId": "d", "type": 8},
      {"commandId": "e", "type": 42},
      "f"])");
  ::testing::internal::CaptureStderr();
  auto results = execute_commands(state, dir / "audit", commands);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(results, ElementsAre(CommandResult{"a", false}, CommandResult{"b", false}, CommandResult{"c", false},
                                   CommandResult{"d", false}, CommandResult{"e", false}));
  EXPECT_THAT(log, HasSubstr("audit: command a (type 1) done: false\n"));
  EXPECT_THAT(log, HasSubstr("audit: command b (type -1) done: false\n"));
  EXPECT_THAT(log, HasSubstr("audit: command e (type 42) done: false\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("command 7 ")));
  // Command "a" has a good payload but stops at the missing card, before anything is stored.
  EXPECT_FALSE(std::filesystem::exists(dir / "taxcore.json"));
}

TEST(TaxCoreCommands, AcknowledgementBodiesAndTheirFailures) {
  FakeTransport fake;
  TaxCoreClient client{"https://api.test", "tok"};
  // The answers are used in order for c-1 to c-5. 204 and 299 lie in the accepted range, 500 and
  // 300 outside it, and the third never gets a reply.
  fake.answers = {TaxCoreReply{204, ""}, TaxCoreReply{500, std::string(400, 'e')},
                  std::unexpected(std::string("Couldn't connect to server")), TaxCoreReply{299, "x"},
                  TaxCoreReply{300, "moved"}};
  ::testing::internal::CaptureStderr();
  ack_command(fake.transport(), client, "c-1", true);
  ack_command(fake.transport(), client, "c-2", false);
  ack_command(fake.transport(), client, "c-3", true);
  ack_command(fake.transport(), client, "c-4", true);
  ack_command(fake.transport(), client, "c-5", false);
  std::string log = ::testing::internal::GetCapturedStderr();

  // An assertion rather than an expectation, since the lines below index into the list.
  ASSERT_EQ(fake.sent.size(), 5u);
  EXPECT_EQ(fake.sent[0].method, "PUT");
  EXPECT_EQ(fake.sent[0].path, "/api/v3/sdc/commands/c-1");
  EXPECT_EQ(fake.sent[0].body, "true");
  EXPECT_EQ(fake.sent[0].token, "tok");
  EXPECT_EQ(fake.sent[1].body, "false");
  // The whole log is compared, which also proves that c-1 and c-4 logged nothing. The 400
  // characters of the second reply are cut to 300.
  EXPECT_EQ(log, "audit: Notify Command Processed for c-2 answered 500: " + std::string(300, 'e') +
                     "\naudit: Notify Command Processed failed: Couldn't connect to server\n"
                     "audit: Notify Command Processed for c-5 answered 300: moved\n");
}

TEST(TaxCoreCommands, AnIdStaysOnePathSegment) {
  EXPECT_EQ(command_ack_path("6f1c2a4e-9b7d-4c1e-8a3f-2b5d7e9f0a1c"),
            "/api/v3/sdc/commands/6f1c2a4e-9b7d-4c1e-8a3f-2b5d7e9f0a1c");
  // Dots are unreserved and stay, but each slash becomes %2F, so the text cannot climb to another
  // path. An id that is nothing but ".." has its dots escaped instead.
  EXPECT_EQ(command_ack_path("../../token?x=1"), "/api/v3/sdc/commands/..%2F..%2Ftoken%3Fx%3D1");
  EXPECT_EQ(command_ack_path(".."), "/api/v3/sdc/commands/%2E%2E");
  EXPECT_EQ(command_ack_path("a b#Ж"), "/api/v3/sdc/commands/a%20b%23%D0%96");
}

TEST(TaxCoreCommands, ResultsFileHasOneObjectPerResultInOrder) {
  // "b" stands before "a" to show that results are not sorted. Within an object the JSON library
  // orders keys by name, which fixes the text compared here.
  json value = command_results_to_value({{"b", true}, {"a", false}}, "2026-01-02T03:04:05");
  EXPECT_EQ(value.dump(), R"([{"commandId":"b","dateAndTime":"2026-01-02T03:04:05","success":true},)"
                          R"({"commandId":"a","dateAndTime":"2026-01-02T03:04:05","success":false}])");
  EXPECT_EQ(command_results_to_value({}, "x").dump(), "[]");
}

}  // namespace
}  // namespace vesk
