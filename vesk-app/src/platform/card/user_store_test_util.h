// Test helpers for the Windows user's certificate stores: certificates of
// a test CA made with OpenSSL, put into "MY" (with a software key) or any
// other store of the current user, and taken out again.
#ifndef VESK_PLATFORM_CARD_USER_STORE_TEST_UTIL_H_
#define VESK_PLATFORM_CARD_USER_STORE_TEST_UTIL_H_

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <windows.h>
#include <wincrypt.h>
// wincrypt's names of encodings, which hide OpenSSL's types of the same names.
#undef X509_NAME
#undef X509_EXTENSIONS

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/openssl_handles.h"

namespace vesk::platform::store_test {

// A uid no earlier run has used: the prefix's stores outlive a test (and a
// crashed one leaves its certificates), and wine's process ids repeat.
inline std::string fresh_uid(const std::string& prefix) {
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  return prefix + text;
}

inline std::string der(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int n = i2d_X509(certificate, &bytes);
  std::string out(reinterpret_cast<char*>(bytes), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(bytes);
  return out;
}

inline std::string serial_number_of(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_serialNumber, -1);
  if (at < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// The client's key, the same in every run: wine keeps the keys of PKCS#12
// imports in one container of the user, and with a fresh key per run its
// TLS failed now and then to sign with it.
inline constexpr const char* kClientKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEpQIBAAKCAQEAnwTzBwMFafk00j8SPU1/MUv1Wx+hyRDCUssh+TjL3pNbjIyt\n"
    "5wD2Ipwj/BRJbap5ctitoI/bv1HVk0PJwUPS+HkA6HssQ2wlJ3oJKMAH6n0fUUK9\n"
    "xpVYiPtdsAL5mDLCsLum9GtEyhS711ERoe+Kr3q/ooOMhvUsrqQEZYcEZ1TlEvOT\n"
    "vYV7xR5K9Hr5drxZv0McHGJX91yUJ76+C7pg3ZPPaZIULmx/VHtGNocMw2AQVLOa\n"
    "w0Ap4xGYlQ6g5W4tgqaeqpBUPnm0lJXLc9a6Kp525+y1okJhY8/16xdUIqr7jt+I\n"
    "/heNozV2tue71IGvOTkhfC8p25gIqSSK3TlzfwIDAQABAoIBAAov1fsVWCEcJCRy\n"
    "gpJHcaYlzeJNhMli98qNVXAoEZ9WOfTSBPNEc4AaF+VhI1G8LFWNcz9S7T/fV9rm\n"
    "6njQBdGBvEDTCy3dMrAfDZEnuW9tyTYlHA/UUhH3EF8N1xFx8a5CsdpR44aSjMn+\n"
    "roN820SMjNQ2BdLrcouphC1A2KkJ2Zxo/pfXECDdNcpESQhgKt5+2NDVyjY3svgX\n"
    "oWje42d5+qqwTUKMPVm8LgFnYuH3KI9QB9xv/GMgUaCqkbc87+0Z0BOoOKiS7uft\n"
    "TE3pkjW3++pS0YrdIaRilqsv91t7Q1LleYb9XD4Qb2j4nciEcqpRS0UqdxsXVWq6\n"
    "nCigAmECgYEA2uw9GaEorwS4nM4Nyo2s/aUK5vokwACUuAKHR/PXW4RwbM+5tTN7\n"
    "3yMsuvTlVVOCwSBdIEaClgWegRj+cvxSGInBI6MR/5cYFr7SXRQZz1UexqW7lJoC\n"
    "+X7hxkLXh81vY8AmvHlyOYTwpmurH49GPymFVwwbvieAESCKP0i81M8CgYEAufN/\n"
    "B1zqwVVC0qAr+yRBjISe5Lmbx3wPhDBwv6lWotQVk00EQcgYfYTP+PAfbsrb/zHc\n"
    "3Dl47bzYU+8DKwQKtsLYr1vyvG2ZtMAaseHuODdF57AWgsGi6LoCWIZzJdwi2S9c\n"
    "mMgc81KQ0pDe0rbg4FqVgrOINwbFeayTxxBHglECgYEAtfNkcNm924C8Ay9KzQ9l\n"
    "OMakQgai5qVU9X68evPSCLERU45uFYj9qh4s/hGuTXWEFglU/Q89V3zCGR/x0xWd\n"
    "EeHkET9mJRyqG7VrV4ruTKC9XHLAbah3Um+/LC2/vpHiw3AfgcQaSG4SKO8RocBN\n"
    "rQ9QUGGy6R8hVJrL6/8DWocCgYEAt3ioMoScYCuW5ikBnCc2wcWs3TLBoH8o9B2z\n"
    "cXhMshYeP5tzAtDCUT500UNjUDa6AD6bk3LlfXSh4Zbngk7Xn2H62HMZuo9NZElT\n"
    "TYYFPNRUlfhpDZSu/39ghyYJgSaF/9K6Q0jXP8GMgSZNpIyqrtLRyAcJ9Hkq6RW9\n"
    "LWFDnTECgYEAsn7uN4dkHHYNAYmiNiYJucN9xMsNSW5QIyFjufKujLha7H/X/HQB\n"
    "f0sO0/s7s1N6wx53DlLnQzHVn4ehPHm/DErVE6i6eUUYBxdiJsZKhyIJW/mE4/O4\n"
    "VsP7OuW2c8/CQFgjveT2ny+eSZ8qIwLAMgAjXBEryI6Ekbd5vtOD00s=\n"
    "-----END RSA PRIVATE KEY-----\n";

inline EvpPkeyPtr client_key() {
  BioPtr bio(BIO_new_mem_buf(kClientKeyPem, -1));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

struct Issued {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `subject` (name, value pairs) signed by `issuer`, or
// self-signed when none is given; of `key`, or of a new one.
inline Issued issue(const std::vector<std::pair<std::string, std::string>>& subject, const Issued* issuer, bool ca,
             const char* usage, const char* dns_name, EvpPkeyPtr key = nullptr) {
  static std::atomic<long> serial{static_cast<long>(::GetTickCount64() & 0xFFFFFF)};
  Issued out{key ? std::move(key) : EvpPkeyPtr(EVP_RSA_gen(2048)), X509Ptr(X509_new())};
  X509* c = out.certificate.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_certificate));
  X509_set_pubkey(c, out.key.get());
  add_extension(c, issuer_certificate, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(c, issuer_certificate, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (usage != nullptr) add_extension(c, issuer_certificate, NID_ext_key_usage, usage);
  if (dns_name != nullptr) add_extension(c, issuer_certificate, NID_subject_alt_name, dns_name);
  X509_sign(c, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

inline HCERTSTORE open_user_store(const wchar_t* name) {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

struct ContextFree {
  void operator()(const CERT_CONTEXT* context) const { ::CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

// The client certificate with its key, through a PKCS#12 file, as a
// context of a store in memory: the key is this process's alone (wine puts
// every persisted key of such an import into one container of the user, so
// test processes running at once would take each other's). Null when the
// import fails.
inline ContextPtr import_with_key(const Issued& client) {
  char password[] = "card";
  char name[] = "card";
  // The classic algorithms, which every reader of PKCS#12 takes.
  std::unique_ptr<PKCS12, OpenSslDeleter<&PKCS12_free>> p12(
      PKCS12_create(password, name, client.key.get(), client.certificate.get(), nullptr,
                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 1, 0));
  if (!p12) return nullptr;
  unsigned char* bytes = nullptr;
  const int n = i2d_PKCS12(p12.get(), &bytes);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(n), bytes};
  HCERTSTORE imported = ::PFXImportCertStore(&blob, L"card", CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
  OPENSSL_free(bytes);
  if (imported == nullptr) return nullptr;
  ContextPtr context(::CertEnumCertificatesInStore(imported, nullptr));
  ::CertCloseStore(imported, 0);  // kept open by the context
  return context;
}

inline bool add_encoded(const wchar_t* store_name, X509* certificate) {
  HCERTSTORE store = open_user_store(store_name);
  if (store == nullptr) return false;
  const std::string bytes = der(certificate);
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(bytes.data()),
                                                        static_cast<DWORD>(bytes.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return added != FALSE;
}

inline void remove_encoded(const wchar_t* store_name, X509* certificate) {
  HCERTSTORE store = open_user_store(store_name);
  if (store == nullptr) return;
  const std::string bytes = der(certificate);
  // One at a time, the enumeration started again after each: wine's does
  // not end when a certificate is deleted under it.
  for (;;) {
    const CERT_CONTEXT* context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(store, context)) != nullptr) {
      if (context->cbCertEncoded == bytes.size() &&
          std::memcmp(context->pbCertEncoded, bytes.data(), bytes.size()) == 0) {
        break;
      }
    }
    if (context == nullptr) break;
    ::CertDeleteCertificateFromStore(context);  // frees `context`
  }
  ::CertCloseStore(store, 0);
}

}  // namespace vesk::platform::store_test

#endif  // VESK_PLATFORM_CARD_USER_STORE_TEST_UTIL_H_
