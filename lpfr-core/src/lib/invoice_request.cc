#include "lib/invoice_request.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "lib/field_readers.h"
#include "lib/json_tree.h"
#include "lib/unicode.h"

namespace lpfr {
namespace {

constexpr std::array<std::string_view, 5> kInvoiceTypeNames = {"normal", "proforma", "copy",
                                                               "training", "advance"};
constexpr std::array<std::string_view, 2> kTransactionTypeNames = {"sale", "refund"};
constexpr std::array<std::string_view, 7> kPaymentTypeNames = {
    "other", "cash", "card", "check", "wiretransfer", "voucher", "mobilemoney"};

constexpr std::array<std::string_view, 13> kTopFields = {
    "invoiceType",        "transactionType",    "cashier",
    "buyerId",            "buyerCostCenterId",  "invoiceNumber",
    "referentDocumentNumber", "referentDocumentDT", "referentDocumentDt",
    "dateAndTimeOfIssue", "payment",            "items",
    "options"};
constexpr std::array<std::string_view, 2> kPaymentFields = {"amount", "paymentType"};
constexpr std::array<std::string_view, 6> kItemFields = {"gtin",   "name",      "quantity",
                                                         "labels", "unitPrice", "totalAmount"};

static_assert(kTopFields.size() <= FieldMap::kMaxFields);

// The characters of a fiscal invoice number: AAAAAAAA-BBBBBBBB-123.
bool is_invoice_number_shape(std::string_view text) {
  const auto is_alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  const std::size_t a = text.find('-');
  if (a == std::string_view::npos) return false;
  const std::size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos || text.find('-', b + 1) != std::string_view::npos) return false;
  const std::string_view first = text.substr(0, a), second = text.substr(a + 1, b - a - 1),
                         third = text.substr(b + 1);
  if (first.size() != 8 || second.size() != 8 || third.empty()) return false;
  for (char c : first) if (!is_alnum(c)) return false;
  for (char c : second) if (!is_alnum(c)) return false;
  for (char c : third) if (c < '0' || c > '9') return false;
  return true;
}

// Digits after the point at most 4, and with those before it (signs not
// counted) at most 14. A text without a point passes.
bool quantity_precision_ok(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return true;
  std::string_view before = text.substr(0, point);
  while (!before.empty() && before.front() == '-') before.remove_prefix(1);
  const std::size_t after = text.size() - point - 1;
  return after <= 4 && before.size() + after <= 14;
}

void read_quantity(const FieldMap& map, std::size_t i, InvoiceItem& item,
                   FieldErrors& errors) {
  const Json* v = map.find("quantity");
  const auto fail = [&](std::string_view code) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "quantity").text(), code));
  };
  if (v == nullptr || v->is_null()) return fail("2800");
  if (v->is_string()) {
    return fail(trim_white_space(v->get_ref<const std::string&>()).empty() ? "2805" : "2806");
  }
  if (!v->is_number()) return fail("2806");
  const double q = v->get<double>();
  if (!(q >= 0.001 && q < 1e11) || !quantity_precision_ok(decimal_text_of_number(*v))) {
    return fail("2804");
  }
  item.quantity = q;
}

void read_labels(const FieldMap& map, std::size_t i, InvoiceItem& item,
                 FieldErrors& errors) {
  const Json* v = map.find("labels");
  if (v == nullptr || !v->is_array()) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "labels").text(), "2800"));
    return;
  }
  if (v->empty()) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "labels").text(), "2807"));
    return;
  }
  // Upper-cased forms of the accepted labels, built only once a second label
  // needs comparing; a set, so that a body of many labels is read in linear
  // time.
  std::unordered_set<std::string> uppers;
  std::size_t upper_count = 0;  // item.labels[0..upper_count) are in `uppers`
  bool repeat_reported = false;
  for (std::size_t j = 0; j < v->size() && !errors.full(); ++j) {
    const Json& element = (*v)[j];
    std::string text;
    if (element.is_number()) {
      text = decimal_text_of_number(element);
    } else if (element.is_string()) {
      text = std::string(trim_white_space(element.get_ref<const std::string&>()));
    } else {
      errors.push_back(field_error_from_string(PropertyPath::label(i, j).text(), "2806"));
      continue;
    }
    if (!item.labels.empty()) {
      for (; upper_count < item.labels.size(); ++upper_count) uppers.insert(to_upper(item.labels[upper_count]));
      if (uppers.contains(to_upper(text))) {
        if (!repeat_reported) {
          errors.push_back(field_error_from_string(PropertyPath::label(i, j).text(), "2805"));
          repeat_reported = true;
        }
        continue;
      }
    }
    if (text.empty()) {
      errors.push_back(field_error_from_string(PropertyPath::label(i, j).text(), "2806"));
      continue;
    }
    item.labels.push_back(std::move(text));
  }
}

// Both amounts are read before either is checked for whole hundredths, so
// reader errors of totalAmount come before the precision error of unitPrice.
void read_prices(const FieldMap& map, std::size_t i, InvoiceItem& item,
                 FieldErrors& errors) {
  const PropertyPath unit_path = PropertyPath::entry("items", i, "unitPrice");
  const PropertyPath total_path = PropertyPath::entry("items", i, "totalAmount");
  item.unitPrice = read_amount_field(map, "unitPrice", unit_path, errors);
  item.totalAmount = read_amount_field(map, "totalAmount", total_path, errors);
  if (item.unitPrice % 100 != 0) errors.push_back(field_error_from_string(unit_path.text(), "2804"));
  if (item.totalAmount % 100 != 0) errors.push_back(field_error_from_string(total_path.text(), "2804"));
}

InvoiceItem read_item(const Json& value, std::size_t i, FieldErrors& errors) {
  const FieldMap map(value, kItemFields);
  InvoiceItem item;

  item.gtin = read_string_field(map, "gtin", PropertyPath::entry("items", i, "gtin"), 14, errors);
  if (item.gtin && char_count(*item.gtin) < 8) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "gtin").text(), "2803"));
    item.gtin.reset();
  }

  const Json* name = map.find("name");
  std::string_view trimmed;
  if (name != nullptr && name->is_string()) trimmed = trim_white_space(name->get_ref<const std::string&>());
  if (trimmed.empty()) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "name").text(), "2800"));
  } else if (trimmed.size() > 2048 && char_count(trimmed) > 2048) {
    errors.push_back(field_error_from_string(PropertyPath::entry("items", i, "name").text(), "2803"));
  } else {
    item.name = std::string(trimmed);
  }

  read_quantity(map, i, item, errors);
  read_labels(map, i, item, errors);
  read_prices(map, i, item, errors);
  return item;
}

std::vector<FieldError> body_error() { return {field_error("", "2806")}; }

}  // namespace

std::string_view invoice_type_name(InvoiceType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < kInvoiceTypeNames.size() ? kInvoiceTypeNames[i] : std::string_view{};
}

std::string_view transaction_type_name(TransactionType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < kTransactionTypeNames.size() ? kTransactionTypeNames[i] : std::string_view{};
}

std::string_view payment_type_name(PaymentType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < kPaymentTypeNames.size() ? kPaymentTypeNames[i] : std::string_view{};
}

std::expected<InvoiceRequest, std::vector<FieldError>> parse_invoice_request(std::string_view body) {
  try {
    const std::optional<Json> document = read_json_document(body);
    if (!document || !document->is_object()) return std::unexpected(body_error());

    const FieldMap top(*document, kTopFields);
    FieldErrors errors;
    InvoiceRequest r;

    r.invoiceType = static_cast<InvoiceType>(read_enum_field(
        top, "invoiceType", PropertyPath::top("invoiceType"), kInvoiceTypeNames, errors));
    r.transactionType = static_cast<TransactionType>(read_enum_field(
        top, "transactionType", PropertyPath::top("transactionType"), kTransactionTypeNames, errors));

    const Json* cashier = top.find("cashier");
    if (cashier != nullptr && cashier->is_number()) {
      r.cashier = decimal_text_of_number(*cashier);
    } else if (!(cashier != nullptr && cashier->is_string() &&
                 trim_white_space(cashier->get_ref<const std::string&>()).empty())) {
      r.cashier = read_string_field(top, "cashier", PropertyPath::top("cashier"), 50, errors);
    }

    r.buyerId = read_string_field(top, "buyerId", PropertyPath::top("buyerId"), 20, errors);

    const std::size_t before_cost_center = errors.size();
    r.buyerCostCenterId =
        read_string_field(top, "buyerCostCenterId", PropertyPath::top("buyerCostCenterId"), 50, errors);
    for (std::size_t k = before_cost_center; k < errors.size(); ++k) {
      if (errors[k].errors == std::vector<std::string>{"2803"}) errors[k].errors = {"2801"};
    }

    r.invoiceNumber = read_string_field(top, "invoiceNumber", PropertyPath::top("invoiceNumber"), 60, errors);
    r.referentDocumentNumber = read_string_field(
        top, "referentDocumentNumber", PropertyPath::top("referentDocumentNumber"), 50, errors);
    r.referentDocumentDT = read_datetime_field(top, "referentDocumentDT", errors);
    if (!r.referentDocumentDT) r.referentDocumentDT = read_datetime_field(top, "referentDocumentDt", errors);
    r.dateAndTimeOfIssue = read_datetime_field(top, "dateAndTimeOfIssue", errors);

    if (r.buyerCostCenterId && !r.buyerId) errors.push_back(field_error("buyerId", "2800"));
    if ((r.invoiceType == InvoiceType::Copy || r.transactionType == TransactionType::Refund) &&
        !r.referentDocumentNumber) {
      errors.push_back(field_error("referentDocumentNumber", "2800"));
    }
    if (r.referentDocumentNumber && !is_invoice_number_shape(*r.referentDocumentNumber)) {
      errors.push_back(field_error("referentDocumentNumber", "2806"));
    }
    if (r.referentDocumentDT && !r.referentDocumentNumber) {
      errors.push_back(field_error("referentDocumentNumber", "2800"));
    }

    const Json* payment = top.find("payment");
    if (payment == nullptr || !payment->is_array()) {
      errors.push_back(field_error("payment", "2800"));
    } else if (payment->empty()) {
      errors.push_back(field_error("payment", "2807"));
    } else {
      for (std::size_t i = 0; i < payment->size() && !errors.full(); ++i) {
        const FieldMap entry((*payment)[i], kPaymentFields);
        Payment p;
        p.amount = read_amount_field(entry, "amount", PropertyPath::entry("payment", i, "amount"), errors);
        p.paymentType = static_cast<PaymentType>(read_enum_field(
            entry, "paymentType", PropertyPath::entry("payment", i, "paymentType"), kPaymentTypeNames,
            errors));
        r.payment.push_back(p);
      }
    }

    const Json* items = top.find("items");
    if (items == nullptr || !items->is_array()) {
      errors.push_back(field_error("items", "2800"));
    } else if (items->empty()) {
      errors.push_back(field_error("items", "2807"));
    } else {
      for (std::size_t i = 0; i < items->size() && !errors.full(); ++i) {
        r.items.push_back(read_item((*items)[i], i, errors));
      }
    }

    const Json* options = top.find("options");
    r.options.omitQRCodeGen = read_options(options, "omitQRCodeGen", errors);
    r.options.omitTextualRepresentation = read_options(options, "omitTextualRepresentation", errors);

    if (!errors.empty()) return std::unexpected(std::move(errors).take());
    return r;
  } catch (...) {
    // Only allocation failure can get here; the body is then refused as a whole.
    return std::unexpected(body_error());
  }
}

}  // namespace lpfr
