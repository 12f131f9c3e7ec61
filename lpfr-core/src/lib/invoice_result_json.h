// JSON forms of the invoice result and the tax-rate records.
//
// Record form (ordered_json, declared key order): the journal line and
// taxcore.json. Value form (json, keys sorted): API replies and audit data.
// Readers accept a record as an object or as an array of its fields in
// declared order; text readers report "{} at line {} column {}".
#ifndef LPFR_LIB_INVOICE_RESULT_JSON_H_
#define LPFR_LIB_INVOICE_RESULT_JSON_H_

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/invoice_result.h"
#include "lib/json_read.h"
#include "lib/json_record.h"
#include "tax/tax_rates.h"

namespace lpfr {

// Field bindings, in declared order (for records that embed these).
std::vector<RecordField> invoice_result_fields(InvoiceResult& r);
std::vector<RecordField> tax_item_fields(TaxItem& t);
std::vector<RecordField> tax_rate_group_fields(TaxRateGroup& g);
std::vector<RecordField> tax_category_fields(TaxCategory& c);
std::vector<RecordField> tax_rate_fields(TaxRate& r);

// Key to field index; the count of fields for any other key.
int tax_rate_group_field(std::string_view key);
int tax_category_field(std::string_view key);
int tax_rate_field(std::string_view key);

// Readers from text, positioned at the value; leave the reader behind it.
std::expected<InvoiceResult, std::string> deserialize_invoice_result(JsonTextReader& r);
std::expected<std::vector<TaxItem>, std::string> deserialize_tax_item(JsonTextReader& r);
std::expected<std::vector<TaxRateGroup>, std::string> deserialize_tax_rate_group(JsonTextReader& r);
std::expected<std::vector<TaxCategory>, std::string> deserialize_tax_category(JsonTextReader& r);
std::expected<std::vector<TaxRate>, std::string> deserialize_tax_rate(JsonTextReader& r);

// Readers from a parsed value.
std::expected<std::vector<TaxRateGroup>, std::string> deserialize_tax_rate_group_value(const nlohmann::json& v);
std::expected<std::vector<TaxCategory>, std::string> deserialize_tax_category_value(const nlohmann::json& v);
std::expected<std::vector<TaxRate>, std::string> deserialize_tax_rate_value(const nlohmann::json& v);

// Value form (sorted keys).
nlohmann::json invoice_result_to_value(const InvoiceResult& r);
nlohmann::json invoice_result_into_value(InvoiceResult&& r);
void tax_items_to_value(nlohmann::json& object, const std::vector<TaxItem>& items);
void serialize_category_type(nlohmann::json& object, std::uint8_t category_type);
nlohmann::json tax_rate_group_to_value(const TaxRateGroup& g);
nlohmann::json tax_rate_groups_to_value(const std::vector<TaxRateGroup>& groups);

// Record form (declared key order).
nlohmann::ordered_json invoice_result_to_record(const InvoiceResult& r);
nlohmann::ordered_json tax_rate_groups_to_record(const std::vector<TaxRateGroup>& groups);

// A double as a JSON value: null when not finite.
template <typename Json>
Json json_double(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

}  // namespace lpfr

#endif  // LPFR_LIB_INVOICE_RESULT_JSON_H_
