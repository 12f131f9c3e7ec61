// The card's certificate from the Windows user's "MY" store: what a request
// says when the card's certificate or its key is not there. (Unlocking a
// card's key with the PIN needs a card; TLS with the store's certificate
// is tested in platform/.)
#include <gtest/gtest.h>

#include <string>

#include "platform/card/user_store_test_util.h"
#include "token/card_https.h"

namespace vesk {
namespace {

using namespace platform::store_test;

// The certificate is looked for again at the next request: the system
// copies it into the store only when the card is inserted.
TEST(CardHttpsWindowsStore, NamesWhatIsMissingAndLooksAgainAtTheNextRequest) {
  const std::string uid = fresh_uid("TSTH");
  auto request = [&] {
    // Port 1 on loopback: nothing listens there, and nothing is reached.
    return https_request_with_card_certificate("https://127.0.0.1:1/", uid, "1234", "GET", "/api/v3/sdc/token",
                                               {{"Accept", "application/json"}}, "");
  };
  auto missing = request();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "the card's certificate is not in the Windows store yet (Windows reads it when the card is inserted)");

  // Now there, but its key nowhere: the system has the certificate only.
  const Issued ca = issue({{"CN", "Card Test CA"}}, nullptr, true, nullptr, nullptr);
  const Issued keyless = issue({{"CN", "Card"}, {"serialNumber", uid}}, &ca, false, "clientAuth", nullptr);
  ASSERT_TRUE(add_encoded(L"MY", keyless.certificate.get()));
  auto no_key = request();
  remove_encoded(L"MY", keyless.certificate.get());
  ASSERT_FALSE(no_key.has_value());
  const std::string prefix = "cannot open the card's key: ";
  EXPECT_TRUE(no_key.error().starts_with(prefix)) << no_key.error();
  EXPECT_GT(no_key.error().size(), prefix.size()) << no_key.error();
}

}  // namespace
}  // namespace vesk
