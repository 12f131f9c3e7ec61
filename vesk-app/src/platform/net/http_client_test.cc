#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include "platform/net/embedded_roots.h"

namespace vesk::platform {
namespace {

TEST(HttpClient, TransportFailureIsAnErrorText) {
  HttpClient client({TrustMode::kBuiltInRoots, std::chrono::milliseconds(2000)});
  // Port 9 on loopback: nothing listens there in the test environment.
  auto r = client.request("GET", "http://127.0.0.1:9/x", {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  auto bad = client.request("GET", "file:///etc/passwd", {});
  EXPECT_FALSE(bad);
}

TEST(HttpClient, EmbeddedRootsArePem) {
  auto roots = embedded_root_certificates();
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST(HttpClient, HeaderLookupIgnoresCase) {
  HttpResponse r;
  r.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"RequestId", "x"}};
  EXPECT_EQ(r.header("CONTENT-TYPE"), "a");
  EXPECT_EQ(r.header("requestid"), "x");
  EXPECT_FALSE(r.header("accept"));
}

}  // namespace
}  // namespace vesk::platform
