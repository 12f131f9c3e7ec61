/*
 * Checks how the card's identity is read from certificates that the test makes itself, so no card
 * is needed. CertificateBuilder collects a subject, key purposes and extensions, and its der()
 * signs and encodes the result for parse_card_certificate. The header rule for extension values is
 * tested apart, on raw bytes. The certificate tests change one thing at a time: a full identity,
 * missing fields, an unusable key usage, and a subject attribute of a refused string type.
 */
#include "card/card_certificate.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A header goes only when the tag is a string type and the length matches the bytes that follow:
// 0C 03 and the long form 0C 81 03 both announce the three bytes of "ABC", while 13 09 announces
// nine and stays in the text. Expected texts such as "\x04\x03" "ABC" are split because A, B and C
// are hex digits and would continue the escape.
TEST(TaxCoreExtensionText, StripsShortStringHeaders) {
  struct Case {
    std::vector<std::uint8_t> value;
    std::string text;
  } cases[] = {
      {bytes({0x0C, 0x03, 'A', 'B', 'C'}), "ABC"},
      {bytes({0x13, 0x03, 'A', 'B', 'C'}), "ABC"},
      {bytes({0x0C, 0x81, 0x03, 'A', 'B', 'C'}), "ABC"},
      {bytes({0x04, 0x03, 'A', 'B', 'C'}), "\x04\x03" "ABC"},  // no string tag: whole
      {bytes({0x13, 0x09, 'A', 'B', 'C'}), "\x13\x09" "ABC"},  // length does not match
      {bytes({0x16, 0x05, ' ', 'x', 'y', ' ', '\n'}), "xy"},
      {bytes({0x0C, 0x02, 'A', 0xFF}), "A\xEF\xBF\xBD"},       // invalid byte replaced
      {bytes({}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(taxcore_extension_text(c.value), c.text);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate signed with a small throw-away key.
class CertificateBuilder {
 public:
  // The signing key is made once and shared by all builders, which hold it without owning it.
  // Version value 2 means X.509 v3, the version that allows extensions.
  CertificateBuilder() : x509_(X509_new()) {
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    key_ = key;
    X509_set_version(x509_.get(), 2);
    ASN1_TIME_set(X509_getm_notBefore(x509_.get()), 1'700'000'000);
    ASN1_TIME_set(X509_getm_notAfter(x509_.get()), 1'800'000'000);
    X509_set_pubkey(x509_.get(), key_);
  }
  // An MBSTRING_ type lets OpenSSL choose the stored string type for the field; a V_ASN1_ type
  // stores the bytes as they are under that type.
  CertificateBuilder& subject(const char* field, const std::string& value, int type = MBSTRING_UTF8) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509_.get()), field, type,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
    return *this;
  }
  // Each call appends another extendedKeyUsage extension, so two calls give a certificate with two
  // of them. Several purposes in one extension go into one comma-separated text.
  CertificateBuilder& eku(const char* purposes) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, purposes);
    X509_add_ext(x509_.get(), ext, -1);
    X509_EXTENSION_free(ext);
    return *this;
  }
  // OpenSSL copies the object, the data and the extension at each step, so all three are freed
  // here. The value goes in unchanged, which lets a test store malformed content.
  CertificateBuilder& extension(const char* oid, const std::vector<std::uint8_t>& value) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, data);
    X509_add_ext(x509_.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(object);
    return *this;
  }
  // The issuer must be set before signing because the signature covers it. The first i2d_X509 call
  // only measures; the second writes and moves its pointer forward, hence the separate cursor.
  std::vector<std::uint8_t> der() {
    X509_set_issuer_name(x509_.get(), X509_get_subject_name(x509_.get()));
    X509_sign(x509_.get(), key_, EVP_sha256());
    int length = i2d_X509(x509_.get(), nullptr);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    unsigned char* cursor = out.data();
    i2d_X509(x509_.get(), &cursor);
    return out;
  }

 private:
  std::unique_ptr<X509, X509Free> x509_;
  EVP_PKEY* key_;
};

// Writes a UTF8String with a one-byte length, which is valid DER for texts below 128 bytes: the 25
// bytes of the API address get the header 0C 19.
std::vector<std::uint8_t> utf8(const std::string& text) {
  std::vector<std::uint8_t> out(2 + text.size());
  out[0] = 0x0C;
  out[1] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

CertificateBuilder card_certificate() {
  CertificateBuilder b;
  b.subject("C", "RS")
      .subject("ST", "Srbija")
      .subject("L", "Beograd")
      .subject("street", "Glavna 1")
      .subject("O", "Радња д.о.о.")
      .subject("OU", "Shop 1")
      .subject("serialNumber", "AB12CD34", MBSTRING_ASC)
      .eku("clientAuth,1.3.6.1.4.1.49952.7.3.1.1")
      .extension("1.3.6.1.4.1.49952.7.3.5", utf8("https://api.example.test/"))
      .extension("1.3.6.1.4.1.49952.7.3.6", utf8("100000001"));
  return b;
}

TEST(ParseCardCertificate, ReadsTheIdentity) {
  auto info = parse_card_certificate(card_certificate().der());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (CardInfo{"AB12CD34", "100000001", "Радња д.о.о.", "Shop 1", "Glavna 1",
                             "Beograd", "Srbija", "https://api.example.test/", 1'700'000'000,
                             1'800'000'000}));
}

TEST(ParseCardCertificate, MissingFieldsAreEmpty) {
  CertificateBuilder b;
  // The purpose needs only the TaxCore prefix, so this otherwise unknown ending is accepted.
  b.subject("CN", "x").eku("1.3.6.1.4.1.49952.9.9.9");
  auto info = parse_card_certificate(b.der());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, "");
  EXPECT_EQ(info->apiUrl, "");
  EXPECT_EQ(info->tin, "");
}

TEST(ParseCardCertificate, RefusesWithoutOneTaxCoreKeyUsage) {
  CertificateBuilder none;
  none.subject("CN", "x");
  EXPECT_FALSE(parse_card_certificate(none.der()));

  CertificateBuilder two;
  two.subject("CN", "x").eku("1.3.6.1.4.1.49952.7.3.1").eku("1.3.6.1.4.1.49952.7.3.1");
  EXPECT_FALSE(parse_card_certificate(two.der()));

  CertificateBuilder foreign;
  // The foreign purpose differs from the TaxCore prefix in one digit, 49953 for 49952.
  foreign.subject("CN", "x").eku("clientAuth,1.3.6.1.4.1.49953.7.3.1");
  EXPECT_FALSE(parse_card_certificate(foreign.der()));

  CertificateBuilder unreadable;
  // The extension is present, but its content is an OCTET STRING where a list of purposes belongs.
  unreadable.subject("CN", "x").extension("2.5.29.37", bytes({0x04, 0x01, 0x00}));
  EXPECT_FALSE(parse_card_certificate(unreadable.der()));

  // Well-formed DER, a sequence holding the integer 0, but no certificate.
  EXPECT_FALSE(parse_card_certificate(bytes({0x30, 0x03, 0x02, 0x01, 0x00})));
}

TEST(ParseCardCertificate, SubjectAttributeOfOtherStringTypeIsEmpty) {
  CertificateBuilder b;
  b.subject("serialNumber", "AB12", V_ASN1_BMPSTRING).eku("1.3.6.1.4.1.49952.7.3.1");
  // BMPString as given bytes: OpenSSL keeps the type, the reader refuses it.
  auto info = parse_card_certificate(b.der());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, "");
}

}  // namespace
}  // namespace vesk
