// Tests on the attributes of a certificate's subject name, by their OID.
//
//   for (int i = 0; i < X509_NAME_entry_count(subject); ++i)
//     if (is_serial_number_attribute(X509_NAME_get_entry(subject, i))) ...
#ifndef VESK_CARD_SUBJECT_ATTRIBUTES_H_
#define VESK_CARD_SUBJECT_ATTRIBUTES_H_

#include <optional>
#include <string>
#include <string_view>

// OpenSSL's types, without its headers.
typedef struct X509_name_entry_st X509_NAME_ENTRY;
typedef struct x509_st X509;

namespace vesk {

// The OID of serialNumber, which holds a TaxCore card's uid.
inline constexpr std::string_view kSerialNumberOid = "2.5.4.5";

// The attribute when its OID, written as dotted text, equals `oid`; else
// nullptr.
const X509_NAME_ENTRY* attribute_has_oid(std::string_view oid, const X509_NAME_ENTRY* attribute);

// attribute_has_oid("2.5.4.5", attribute).
const X509_NAME_ENTRY* is_serial_number_attribute(const X509_NAME_ENTRY* attribute);

// The attribute's value when it is a UTF8String, NumericString,
// PrintableString or IA5String holding valid UTF-8; else none.
std::optional<std::string> attribute_text(const X509_NAME_ENTRY* attribute);

// The text of the first serialNumber attribute of the certificate's subject
// (in the order of its relative names), as attribute_text reads it; none
// when there is no such attribute or it does not read.
std::optional<std::string> subject_serial_number(const X509* certificate);

}  // namespace vesk

#endif  // VESK_CARD_SUBJECT_ATTRIBUTES_H_
