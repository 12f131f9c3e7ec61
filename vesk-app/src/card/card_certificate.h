// The card's identity as its X.509 certificate states it.
//
//   std::optional<vesk::CardInfo> info = vesk::parse_card_certificate(der);
//   if (!info) return "2220";   // not a TaxCore card certificate
#ifndef VESK_CARD_CARD_CERTIFICATE_H_
#define VESK_CARD_CARD_CERTIFICATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's types, without its headers.
typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

namespace vesk {

struct CardInfo {
  std::string uid;
  std::string tin;
  std::string business;
  std::string shop;
  std::string street;
  std::string locality;
  std::string state;
  std::string apiUrl;
  std::int64_t validFrom = 0;  // Unix seconds (notBefore)
  std::int64_t validTo = 0;    // Unix seconds (notAfter)
  bool operator==(const CardInfo&) const = default;
};

// The card's certificate (DER) read into a CardInfo. None when the bytes are
// not a certificate, when it has no single readable extendedKeyUsage, or
// when no key purpose carries the TaxCore prefix. Missing attributes and
// extensions are empty texts.
[[nodiscard]] std::optional<CardInfo> parse_card_certificate(std::span<const std::uint8_t> der);

// The first attribute of `subject` with the dotted `oid`: its text when it is
// a UTF8, Numeric, Printable or IA5 string holding valid UTF-8, else "".
std::string subject_attribute(const X509_NAME* subject, std::string_view oid);

// The value of the extension "{prefix}.{suffix}" with a short DER string
// header removed, as trimmed UTF-8 (invalid bytes replaced). "" when absent.
std::string taxcore_extension(std::string_view prefix, const X509* certificate,
                              std::string_view suffix);

// The header rule of taxcore_extension on raw extension bytes.
std::string taxcore_extension_text(std::span<const std::uint8_t> value);

}  // namespace vesk

#endif  // VESK_CARD_CARD_CERTIFICATE_H_
