// The card's certificate from the Windows user's "MY" store: what a request
// says when the card's certificate or its key is not there. (The key of a
// real card, which takes the PIN, is the shop's; the TLS road itself is
// tested with the store's certificate in platform/.)
#include <gtest/gtest.h>

#include <string>

#include "platform/user_store_test_util.h"
#include "token/card_https.h"

namespace vesk {
namespace {

using namespace platform::store_test;

TEST(CardHttpsWindowsStore, NamesWhatIsMissingBeforeAnyConnection) {
  const std::string uid = fresh_uid("TSTH");
  const Issued ca = issue({{"CN", "Card Test CA"}}, nullptr, true, nullptr, nullptr);
  // Its key is nowhere: the system has the certificate only.
  const Issued keyless = issue({{"CN", "Card"}, {"serialNumber", uid}}, &ca, false, "clientAuth", nullptr);
  ASSERT_TRUE(add_encoded(L"MY", keyless.certificate.get()));

  struct Case {
    std::string uid;
    std::string text;  // the whole text, or its start when it ends with ": "
  };
  const Case cases[] = {
      {uid + "X", "the card's certificate is not in the Windows store yet (Windows reads it when the card is inserted)"},
      {uid, "cannot open the card's key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // Port 1 on loopback: nothing listens, and nothing may be reached.
    auto reply = https_request_with_card_certificate("https://127.0.0.1:1/", c.uid, "1234", "GET",
                                                     "/api/v3/sdc/token", {{"Accept", "application/json"}}, "");
    ASSERT_FALSE(reply.has_value()) << reply->status;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(reply.error().starts_with(c.text)) << reply.error();
      EXPECT_GT(reply.error().size(), c.text.size()) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.text);
    }
  }
  remove_encoded(L"MY", keyless.certificate.get());
}

}  // namespace
}  // namespace vesk
