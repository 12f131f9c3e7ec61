/*
 * Converts invoice results and tax-rate records between their structs and JSON. Writing goes
 * through templates that take the JSON type as a parameter, so one body serves both the sorted and
 * the ordered form. Reading goes through the *_fields functions, which bind key names to member
 * addresses and hand them to the generic record readers, nested lists included. The order of keys
 * in the writers and in the bindings must stay the same, because a record may also arrive as an
 * array whose values are matched by position.
 */
#include "lib/invoice_result_json.h"

#include <cmath>

namespace lpfr {
namespace {

// These names appear in the readers' error texts, as in "expected struct TaxRateGroup with 3
// elements", so changing one changes the messages callers see.
constexpr const char* kResult = "InvoiceResult";
constexpr const char* kTaxItem = "TaxItem";
constexpr const char* kGroup = "TaxRateGroup";
constexpr const char* kCategory = "TaxCategory";
constexpr const char* kRate = "TaxRate";

// Compares exactly, including case, and falls out of the loop with i equal to the number of names.
// With three names, "groupId" in second place gives 1 and "GroupId" gives 3.
int field_index(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  return i;
}

template <typename Json>
Json tax_item_object(const TaxItem& t) {
  // The assignments run in declared order because ordered_json keeps insertion order. An amount or
  // rate that is not finite is written as null, since JSON has no number for it.
  Json o = Json::object();
  o["categoryType"] = t.categoryType;
  o["label"] = t.label;
  o["amount"] = json_double<Json>(t.amount);
  o["rate"] = json_double<Json>(t.rate);
  o["categoryName"] = t.categoryName;
  return o;
}

template <typename Json>
Json group_object(const TaxRateGroup& g) {
  // Builds from the inside out: the rates of a category, then the category, then the group. Each
  // finished part is moved into its parent. The lists start as explicit arrays, so a group without
  // categories writes [] and not null.
  Json cats = Json::array();
  for (const auto& c : g.taxCategories) {
    Json rates = Json::array();
    for (const auto& r : c.taxRates) {
      Json ro = Json::object();
      ro["rate"] = json_double<Json>(r.rate);
      ro["label"] = r.label;
      rates.push_back(std::move(ro));
    }
    Json co = Json::object();
    co["name"] = c.name;
    co["categoryType"] = c.categoryType;
    co["taxRates"] = std::move(rates);
    co["orderId"] = c.orderId;
    cats.push_back(std::move(co));
  }
  Json o = Json::object();
  o["validFrom"] = g.validFrom;
  o["groupId"] = g.groupId;
  o["taxCategories"] = std::move(cats);
  return o;
}

template <typename Json>
Json result_object(const InvoiceResult& r) {
  // A new member needs a line here and one at the same place in invoice_result_fields. Otherwise
  // the array form no longer lines up, or the member is lost on a round trip.
  Json o = Json::object();
  // An absent text becomes null while an empty one stays "", so the reader can tell them apart.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json items = Json::array();
  for (const auto& t : r.taxItems) items.push_back(tax_item_object<Json>(t));
  o["requestedBy"] = r.requestedBy;
  o["sdcDateTime"] = r.sdcDateTime;
  o["invoiceCounter"] = r.invoiceCounter;
  o["invoiceCounterExtension"] = r.invoiceCounterExtension;
  o["invoiceNumber"] = r.invoiceNumber;
  o["taxItems"] = std::move(items);
  o["verificationUrl"] = r.verificationUrl;
  o["verificationQRCode"] = opt(r.verificationQRCode);
  o["journal"] = opt(r.journal);
  o["messages"] = r.messages;
  o["signedBy"] = r.signedBy;
  o["encryptedInternalData"] = r.encryptedInternalData;
  o["signature"] = r.signature;
  o["totalCounter"] = r.totalCounter;
  o["transactionTypeCounter"] = r.transactionTypeCounter;
  o["totalAmount"] = json_double<Json>(r.totalAmount);
  o["taxGroupRevision"] = r.taxGroupRevision;
  o["businessName"] = r.businessName;
  o["tin"] = r.tin;
  o["locationName"] = r.locationName;
  o["address"] = r.address;
  o["district"] = r.district;
  o["mrc"] = r.mrc;
  return o;
}

template <typename T>
std::expected<T, std::string> read_one_text(JsonTextReader& r, const char* name,
                                            std::vector<RecordField> (*fields_of)(T&)) {
  T out{};
  // The bindings point into out, so out must exist before them and stay in place until
  // read_record_text has finished. On an error the partly filled record is dropped and the message
  // is passed on unchanged.
  auto f = fields_of(out);
  if (auto ok = read_record_text(r, name, f); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

// The returned bindings hold addresses of r's members. They must not be used after r is moved or
// destroyed, which also goes for the other *_fields functions.
std::vector<RecordField> tax_rate_fields(TaxRate& r) {
  return {{"rate", &r.rate}, {"label", &r.label}};
}

std::vector<RecordField> tax_category_fields(TaxCategory& c) {
  // taxRates is bound together with the function that binds one TaxRate, so the list reader can
  // set up the fields for each element it adds.
  return {{"name", &c.name},
          {"categoryType", &c.categoryType},
          {"taxRates", record_list(&c.taxRates, kRate, tax_rate_fields)},
          {"orderId", &c.orderId}};
}

std::vector<RecordField> tax_rate_group_fields(TaxRateGroup& g) {
  return {{"validFrom", &g.validFrom},
          {"groupId", &g.groupId},
          {"taxCategories", record_list(&g.taxCategories, kCategory, tax_category_fields)}};
}

std::vector<RecordField> tax_item_fields(TaxItem& t) {
  return {{"categoryType", &t.categoryType},
          {"label", &t.label},
          {"amount", &t.amount},
          {"rate", &t.rate},
          {"categoryName", &t.categoryName}};
}

// The position in this list is the position in the array form, which must have exactly these 23
// values. The member's type selects what is accepted: totalCounter is a 32-bit unsigned number, so
// 4294967296 is refused.
std::vector<RecordField> invoice_result_fields(InvoiceResult& r) {
  return {{"requestedBy", &r.requestedBy},
          {"sdcDateTime", &r.sdcDateTime},
          {"invoiceCounter", &r.invoiceCounter},
          {"invoiceCounterExtension", &r.invoiceCounterExtension},
          {"invoiceNumber", &r.invoiceNumber},
          {"taxItems", record_list(&r.taxItems, kTaxItem, tax_item_fields)},
          {"verificationUrl", &r.verificationUrl},
          {"verificationQRCode", &r.verificationQRCode},
          {"journal", &r.journal},
          {"messages", &r.messages},
          {"signedBy", &r.signedBy},
          {"encryptedInternalData", &r.encryptedInternalData},
          {"signature", &r.signature},
          {"totalCounter", &r.totalCounter},
          {"transactionTypeCounter", &r.transactionTypeCounter},
          {"totalAmount", &r.totalAmount},
          {"taxGroupRevision", &r.taxGroupRevision},
          {"businessName", &r.businessName},
          {"tin", &r.tin},
          {"locationName", &r.locationName},
          {"address", &r.address},
          {"district", &r.district},
          {"mrc", &r.mrc}};
}

int tax_rate_group_field(std::string_view key) {
  // The names repeat the order of tax_rate_group_fields and have to be changed together with it.
  // The same holds for the two lookups below.
  return field_index(key, {"validFrom", "groupId", "taxCategories"});
}
int tax_category_field(std::string_view key) {
  return field_index(key, {"name", "categoryType", "taxRates", "orderId"});
}
int tax_rate_field(std::string_view key) { return field_index(key, {"rate", "label"}); }

std::expected<InvoiceResult, std::string> deserialize_invoice_result(JsonTextReader& r) {
  return read_one_text<InvoiceResult>(r, kResult, invoice_result_fields);
}
// Reads a list of items despite the singular name, as do the other readers below that return a
// vector.
std::expected<std::vector<TaxItem>, std::string> deserialize_tax_item(JsonTextReader& r) {
  return read_record_list_text<TaxItem>(r, kTaxItem, tax_item_fields);
}
std::expected<std::vector<TaxRateGroup>, std::string> deserialize_tax_rate_group(JsonTextReader& r) {
  return read_record_list_text<TaxRateGroup>(r, kGroup, tax_rate_group_fields);
}
std::expected<std::vector<TaxCategory>, std::string> deserialize_tax_category(JsonTextReader& r) {
  return read_record_list_text<TaxCategory>(r, kCategory, tax_category_fields);
}
std::expected<std::vector<TaxRate>, std::string> deserialize_tax_rate(JsonTextReader& r) {
  return read_record_list_text<TaxRate>(r, kRate, tax_rate_fields);
}

// Works on an already parsed tree, so its error texts carry no line and column, unlike those of
// the text readers.
std::expected<std::vector<TaxRateGroup>, std::string> deserialize_tax_rate_group_value(const nlohmann::json& v) {
  return read_record_list_value<TaxRateGroup>(v, kGroup, tax_rate_group_fields);
}
std::expected<std::vector<TaxCategory>, std::string> deserialize_tax_category_value(const nlohmann::json& v) {
  return read_record_list_value<TaxCategory>(v, kCategory, tax_category_fields);
}
std::expected<std::vector<TaxRate>, std::string> deserialize_tax_rate_value(const nlohmann::json& v) {
  return read_record_list_value<TaxRate>(v, kRate, tax_rate_fields);
}

nlohmann::json invoice_result_to_value(const InvoiceResult& r) { return result_object<nlohmann::json>(r); }

// Takes over the caller's result and releases it on return. The JSON holds its own copies of the
// texts, because result_object reads through a const reference.
nlohmann::json invoice_result_into_value(InvoiceResult&& r) {
  InvoiceResult taken = std::move(r);
  return result_object<nlohmann::json>(taken);
}

// Replaces any taxItems already in the object and writes [] for an empty list. The target must be
// an object or null; nlohmann::json throws on string keys for other kinds.
void tax_items_to_value(nlohmann::json& object, const std::vector<TaxItem>& items) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& t : items) arr.push_back(tax_item_object<nlohmann::json>(t));
  object["taxItems"] = std::move(arr);
}

// The 8-bit value is stored as a number, not as a character.
void serialize_category_type(nlohmann::json& object, std::uint8_t category_type) {
  object["categoryType"] = category_type;
}

nlohmann::json tax_rate_group_to_value(const TaxRateGroup& g) { return group_object<nlohmann::json>(g); }

nlohmann::json tax_rate_groups_to_value(const std::vector<TaxRateGroup>& groups) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& g : groups) arr.push_back(tax_rate_group_to_value(g));
  return arr;
}

nlohmann::ordered_json invoice_result_to_record(const InvoiceResult& r) {
  return result_object<nlohmann::ordered_json>(r);
}

// Calls group_object directly, since going through tax_rate_group_to_value would sort the keys.
nlohmann::ordered_json tax_rate_groups_to_record(const std::vector<TaxRateGroup>& groups) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& g : groups) arr.push_back(group_object<nlohmann::ordered_json>(g));
  return arr;
}

}  // namespace lpfr
