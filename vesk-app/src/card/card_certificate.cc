/*
 * Turns the DER certificate exported by the card into a CardInfo. The extended key usage comes
 * first: its TaxCore OID yields a prefix, and the tax number and API address sit in extensions
 * whose OIDs are that prefix plus a suffix. The other texts come from standard subject attributes.
 * An unreadable certificate, prefix or validity time fails the whole parse, while a missing text
 * only leaves its field empty.
 */
#include "card/card_certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "card/card_text.h"
#include "card/subject_attributes.h"
#include "lib/unicode.h"

namespace vesk {
namespace {

// The closing dot keeps a longer number that merely begins with 49952 from matching.
constexpr std::string_view kTaxCoreArc = "1.3.6.1.4.1.49952.";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { EXTENDED_KEY_USAGE_free(e); }
};

std::string dotted(const ASN1_OBJECT* object) {
  char buffer[256];
  // The last argument asks for the numeric form even when OpenSSL knows a name for the object. The
  // return value is the full length needed, so one that reaches the buffer size means the text was
  // cut; the empty string returned then matches no OID.
  int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (length <= 0 || length >= static_cast<int>(sizeof buffer)) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::year{tm.tm_year + 1900} /
                                 std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // Counting from calendar days keeps the local time zone out, which mktime would apply. 2 January
  // 1970, 00:00:10 gives 1 * 86400 + 10 = 86410.
  return std::int64_t{day.time_since_epoch().count()} * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The first nine components of a dotted OID text.
std::string first_nine_components(const std::string& oid) {
  std::size_t position = 0;
  for (int dots = 0; position < oid.size(); ++position) {
    // Stops at the ninth dot: 1.3.6.1.4.1.49952.5.7.2 becomes 1.3.6.1.4.1.49952.5.7. An OID with
    // fewer dots is returned whole.
    if (oid[position] == '.' && ++dots == 9) break;
  }
  return oid.substr(0, position);
}

std::optional<std::string> eku_prefix(const X509* certificate) {
  int index = X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1);
  // The second search starts after the first hit, so a certificate with two key usage extensions
  // is refused just like one with none.
  if (index < 0 || X509_get_ext_by_NID(certificate, NID_ext_key_usage, index) >= 0) {
    return std::nullopt;
  }
  // The decoded list is a new object that must be freed here; the extension it is read from still
  // belongs to the certificate.
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> usage(static_cast<EXTENDED_KEY_USAGE*>(
      X509V3_EXT_d2i(X509_get_ext(certificate, index))));
  if (usage == nullptr) return std::nullopt;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
    std::string oid = dotted(sk_ASN1_OBJECT_value(usage.get(), i));
    // Well-known purposes lie outside the TaxCore arc, so the prefix test
    // alone passes them over.
    if (oid.size() >= 18 && oid.starts_with(kTaxCoreArc)) return first_nine_components(oid);
  }
  return std::nullopt;
}

}  // namespace

std::string subject_attribute(const X509_NAME* subject, std::string_view oid) {
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    if (const X509_NAME_ENTRY* entry = attribute_has_oid(oid, X509_NAME_get_entry(subject, i))) {
      // The first entry with this OID decides, even if its text cannot be read. That case and a
      // missing attribute both give "".
      return attribute_text(entry).value_or(std::string());
    }
  }
  return {};
}

std::string taxcore_extension_text(std::span<const std::uint8_t> value) {
  std::size_t skip = 0;
  // The ASN.1 tags of UTF8String, PrintableString, T61String and IA5String. All four are control
  // characters, so a value that is bare text starting with a letter or digit is not taken for a
  // tagged one.
  bool string_tag = !value.empty() && (value[0] == 0x0C || value[0] == 0x13 || value[0] == 0x14 ||
                                       value[0] == 0x16);
  // 0C 03 41 42 43 has 5 bytes and a length byte of 3, so two bytes are skipped and "ABC" remains.
  if (string_tag && value.size() >= 2 && value[1] == value.size() - 2) {
    skip = 2;
  } else if (string_tag && value.size() > 2 && value[1] == 0x81) {
    skip = 3;
  }
  std::string text = utf8_lossy(std::string_view(
      reinterpret_cast<const char*>(value.data()) + skip, value.size() - skip));
  return std::string(lpfr::trim_white_space(text));
}

std::string taxcore_extension(std::string_view prefix, const X509* certificate,
                              std::string_view suffix) {
  std::string oid = std::string(prefix) + "." + std::string(suffix);
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    // The whole OID is compared, so suffix "5" does not match an extension ending in "51".
    if (dotted(X509_EXTENSION_get_object(extension)) != oid) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    return taxcore_extension_text(std::span<const std::uint8_t>(
        ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))));
  }
  return {};
}

std::optional<CardInfo> parse_card_certificate(std::span<const std::uint8_t> der) {
  // d2i_X509 moves the pointer it is given, hence a separate cursor.
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate == nullptr) return std::nullopt;
  std::optional<std::string> prefix = eku_prefix(certificate.get());
  if (!prefix) return std::nullopt;
  // Points into the certificate, so it is not freed here and is valid only while `certificate`
  // lives.
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  CardInfo info;
  info.uid = subject_attribute(subject, "2.5.4.5");
  // With the prefix 1.3.6.1.4.1.49952.5.7 this looks for 1.3.6.1.4.1.49952.5.7.6, and the API
  // address below for the same prefix with 5 at the end.
  info.tin = taxcore_extension(*prefix, certificate.get(), "6");
  info.business = subject_attribute(subject, "2.5.4.10");
  info.shop = subject_attribute(subject, "2.5.4.11");
  info.street = subject_attribute(subject, "2.5.4.9");
  info.locality = subject_attribute(subject, "2.5.4.7");
  info.state = subject_attribute(subject, "2.5.4.8");
  info.apiUrl = taxcore_extension(*prefix, certificate.get(), "5");
  // A certificate always has both times; one that cannot be read as a
  // calendar time is treated like an unusable certificate.
  auto from = unix_seconds(X509_get0_notBefore(certificate.get()));
  auto to = unix_seconds(X509_get0_notAfter(certificate.get()));
  if (!from || !to) return std::nullopt;
  info.validFrom = *from;
  info.validTo = *to;
  return info;
}

}  // namespace vesk
