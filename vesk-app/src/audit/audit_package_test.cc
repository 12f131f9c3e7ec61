/*
 * Checks sealing by undoing it: the tests export the public half of a generated RSA key, read it
 * back through taxcore_public_key, seal texts with it and open the packages with the private half.
 * Other cases pin the cipher text's size, the exact JSON text and the refusal of altered key
 * bytes. The key pair is shared by the whole suite and is only read by the tests.
 */
#include "audit/audit_package.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_test_crypto.h"

namespace vesk {
namespace {

using audit_test::exported_public_key;
using audit_test::open_package;

class AuditPackageTest : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so it is done once. release() gives the ownership to the static
  // pointer, which TearDownTestSuite frees.
  static void SetUpTestSuite() { private_key_ = audit_test::generate_rsa_2048().release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(private_key_); }

  EvpPkeyPtr public_key() {
    auto key = taxcore_public_key(exported_public_key(*private_key_));
    EXPECT_TRUE(key) << key.error();
    // A failed read gives null, so the caller's ASSERT_TRUE stops the test before the key is used.
    return key ? std::move(*key) : nullptr;
  }

  static EVP_PKEY* private_key_;
};

EVP_PKEY* AuditPackageTest::private_key_ = nullptr;

TEST_F(AuditPackageTest, OpensWithThePrivateKeyToTheSameText) {
  EvpPkeyPtr key = public_key();
  ASSERT_TRUE(key);
  const std::string text = R"({"request":{"cashier":"Ана"},"result":{"mrc":"AB-0042-x"}})";
  auto package = seal_audit_text(*key, text);
  ASSERT_TRUE(package) << package.error();
  // An RSA block is as long as the modulus, whether it holds the 32-byte key or the 16-byte IV.
  EXPECT_EQ(lpfr::base64_decode(package->key)->size(), 256u);
  EXPECT_EQ(lpfr::base64_decode(package->iv)->size(), 256u);
  auto opened = open_package(*private_key_, *package);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, text);

  // A fresh key and IV every time, each RSA block with its own padding.
  auto again = seal_audit_text(*key, text);
  ASSERT_TRUE(again);
  auto reopened = open_package(*private_key_, *again);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->key, opened->key);
  EXPECT_NE(reopened->iv, opened->iv);
  EXPECT_NE(again->payload, package->payload);
}

TEST_F(AuditPackageTest, PayloadGrowsToTheNextWholeBlock) {
  EvpPkeyPtr key = public_key();
  ASSERT_TRUE(key);
  // Each pair is text size and cipher size. A text that already fills its blocks gains a whole
  // one: 96 becomes 112 and 112 becomes 128, while 111 also ends at 112.
  for (auto [size, cipher] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 16}, {1, 16}, {15, 16}, {16, 32}, {96, 112}, {100, 112}, {111, 112}, {112, 128}}) {
    auto package = seal_audit_text(*key, std::string(size, 'a'));
    ASSERT_TRUE(package);
    EXPECT_EQ(lpfr::base64_decode(package->payload)->size(), cipher) << size;
  }
}

TEST_F(AuditPackageTest, FileIsCompactInTheFixedOrder) {
  // The sample IV shows that '+', '/' and '=' are written unescaped.
  EXPECT_EQ(audit_package_text({"I+/=", "K", "P"}), R"({"iv":"I+/=","key":"K","payload":"P"})");
}

TEST_F(AuditPackageTest, RefusesWhatIsNoRsaPublicKey) {
  std::vector<std::uint8_t> good = exported_public_key(*private_key_);
  // Each case alters its own copy of the good key, so no change carries over to the next.
  auto with = [&](auto change) {
    std::vector<std::uint8_t> bytes = good;
    change(bytes);
    return taxcore_public_key(bytes);
  };
  EXPECT_TRUE(with([](auto&) {}));
  // Byte 255 is the modulus's lowest byte; clearing its last bit makes the number even.
  EXPECT_THAT(with([](auto& b) { b[255] &= 0xFE; }).error(), ::testing::HasSubstr("modulus is even"));
  // Bytes 256 to 258 are the exponent. One is odd and needs its own rule; two and zero below fail
  // as even.
  EXPECT_THAT(with([](auto& b) { b[256] = 0, b[257] = 0, b[258] = 1; }).error(),
              ::testing::HasSubstr("exponent"));
  EXPECT_THAT(with([](auto& b) { b[256] = 0, b[257] = 0, b[258] = 2; }).error(),
              ::testing::HasSubstr("exponent"));
  EXPECT_THAT(with([](auto& b) { b[256] = 0, b[257] = 0, b[258] = 0; }).error(),
              ::testing::HasSubstr("exponent"));
  // A tiny modulus: odd, exponent below it, but too small for PKCS#1 v1.5 of
  // a 32-byte key: the RSA primitive's own error.
  auto tiny = with([](auto& b) {
    std::fill(b.begin(), b.begin() + 256, 0);
    // The modulus becomes 0x01FFFFFF, four bytes long, so the key passes every check on reading
    // and fails only at sealing.
    b[255] = 0xFF, b[254] = 0xFF, b[253] = 0xFF, b[252] = 0x01;
    b[256] = 0, b[257] = 0, b[258] = 3;
  });
  ASSERT_TRUE(tiny) << tiny.error();
  auto sealed = seal_audit_text(**tiny, "x");
  ASSERT_FALSE(sealed);
  EXPECT_FALSE(sealed.error().empty());
  EXPECT_THAT(with([](auto& b) {
                std::fill(b.begin(), b.begin() + 256, 0);
                // Modulus 3 and exponent 5 are both odd, so only the final comparison can refuse
                // them.
                b[255] = 3;
                b[256] = 0, b[257] = 0, b[258] = 5;
              }).error(),
              ::testing::HasSubstr("below the modulus"));
}

}  // namespace
}  // namespace vesk
