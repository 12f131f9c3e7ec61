/*
 * Checks how requests to TaxCore are built and how replies are read. All but the last test work on
 * plain values with no network: a trimmed base URL and a token become a request, and a response
 * becomes a TaxCoreReply or an error text. The last test runs taxcore_request itself, so the real
 * transport is covered through its failure path.
 */
#include "audit/taxcore_client.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(TaxCoreClient, RequestCarriesTheTokenAndJsonHeadersWithOrWithoutABody) {
  TaxCoreClient client{trim_base_url("https://api.test/sandbox///"), "secret-token"};
  EXPECT_EQ(client.base, "https://api.test/sandbox");

  SdcRequest get = build_sdc_request(client, "GET", "/api/v3/sdc/commands", std::nullopt);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://api.test/sandbox/api/v3/sdc/commands");
  EXPECT_THAT(get.headers, ElementsAre(Pair("TaxCoreAuthenticationToken", "secret-token"),
                                       Pair("Accept", "application/json"), Pair("Content-Type", "application/json")));
  EXPECT_FALSE(get.body);

  SdcRequest put = build_sdc_request(client, "PUT", "/api/v3/sdc/status", "true");
  EXPECT_EQ(put.headers, get.headers);
  EXPECT_EQ(put.body, "true");
  // An empty body is still a body (sent with length 0).
  EXPECT_EQ(build_sdc_request(client, "POST", "/x", "").body, "");
}

TEST(TaxCoreClient, BaseUrlLosesOnlyTrailingSlashes) {
  // Trimming looks at the end of the text and not at the URL's path, so the slash that ends a
  // query in the last case goes too.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"https://a/", "https://a"}, {"https://a", "https://a"}, {"https://a/b//", "https://a/b"},
               {"///", ""}, {"", ""}, {"https://a/?x=/", "https://a/?x="}};
  for (const auto& c : cases) EXPECT_EQ(trim_base_url(c.in), c.out) << c.in;
}

TEST(TaxCoreClient, BodyCutsCountCharactersAndReplaceInvalidBytes) {
  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "Ж";  // two bytes each
  // The cut keeps 200 characters of two bytes each, hence 400 bytes.
  EXPECT_EQ(cut_reply_body(cyrillic, kTokenReplyCut).size(), 400u);
  EXPECT_EQ(cut_reply_body(cyrillic, kReplyCut), cyrillic);  // shorter than 300 characters
  EXPECT_EQ(cut_reply_body(std::string(301, 'x'), kReplyCut), std::string(300, 'x'));
  // The literal is split so that "c" is not read as another digit of the hex escape. The invalid
  // byte counts as one character and becomes the three bytes of U+FFFD.
  EXPECT_EQ(cut_reply_body("ab\xFF" "c", 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(cut_reply_body("", 200), "");
}

TEST(TaxCoreClient, EveryStatusIsAReplyButABodyThatIsNotUtf8IsAnError) {
  platform::HttpResponse not_found;
  not_found.status = 404;
  not_found.body = "{\"message\":\"nope\"}";
  EXPECT_EQ(sdc_reply_from(not_found), (TaxCoreReply{404, "{\"message\":\"nope\"}"}));

  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  not_found.body = "\xC3\x28";
  auto bad = sdc_reply_from(not_found);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the reply body is not valid UTF-8");
}

TEST(TaxCoreClient, TransportFailureIsAnErrorText) {
  // Nothing listens on port 9 of loopback.
  auto reply = taxcore_request({"http://127.0.0.1:9", "t"}, "GET", "/api/v3/sdc/commands", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
}

}  // namespace
}  // namespace vesk
