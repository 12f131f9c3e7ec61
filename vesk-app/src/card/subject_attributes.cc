/*
 * Finds the serial number in a certificate's subject by walking its attributes and comparing each
 * OID as dotted text. The value of the first match is then returned if its string type and bytes
 * can be taken as UTF-8.
 */
#include "card/subject_attributes.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "lib/unicode.h"

namespace vesk {
namespace {

std::string dotted(const ASN1_OBJECT* object) {
  char buffer[256];
  // The last argument asks for digits instead of a name such as "serialNumber". The returned
  // length is that of the full text, so one that reaches the buffer size means a cut OID, which
  // must not be compared.
  const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (length <= 0 || length >= static_cast<int>(sizeof buffer)) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

const X509_NAME_ENTRY* attribute_has_oid(std::string_view oid, const X509_NAME_ENTRY* attribute) {
  if (attribute == nullptr) return nullptr;
  return dotted(X509_NAME_ENTRY_get_object(attribute)) == oid ? attribute : nullptr;
}

const X509_NAME_ENTRY* is_serial_number_attribute(const X509_NAME_ENTRY* attribute) {
  return attribute_has_oid(kSerialNumberOid, attribute);
}

std::optional<std::string> attribute_text(const X509_NAME_ENTRY* attribute) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
  const int type = ASN1_STRING_type(value);
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_NUMERICSTRING && type != V_ASN1_PRINTABLESTRING &&
      type != V_ASN1_IA5STRING) {
    return std::nullopt;
  }
  // The length is passed along because the value may contain zero bytes.
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  if (!lpfr::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> subject_serial_number(const X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    if (const X509_NAME_ENTRY* entry = is_serial_number_attribute(X509_NAME_get_entry(subject, i))) {
      // The first match decides: if its value does not read, later serial numbers are not tried.
      return attribute_text(entry);
    }
  }
  return std::nullopt;
}

}  // namespace vesk
