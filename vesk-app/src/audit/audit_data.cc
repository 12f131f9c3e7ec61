#include "audit/audit_data.h"
#include "audit/audit_folders.h"

#include "base/error_log.h"
#include "lib/invoice_request_value.h"
#include "lib/invoice_result_json.h"
#include "lib/json_write.h"
#include "lib/rfc3339.h"
#include "platform/files/file_io.h"

namespace vesk {

nlohmann::json audit_data_value(const lpfr::InvoiceRequest& request, const lpfr::InvoiceResult& result) {
  nlohmann::json value = lpfr::invoice_result_to_value(result);
  if (auto it = value.find("sdcDateTime"); it != value.end() && it->is_string()) {
    if (auto t = lpfr::parse_rfc3339(it->get_ref<const std::string&>())) *it = lpfr::format_rfc3339_utc(t->seconds);
  }
  value["verificationQRCode"] = nullptr;
  nlohmann::json record = nlohmann::json::object();
  record["request"] = lpfr::invoice_request_to_value(request);
  record["result"] = std::move(value);
  return record;
}

void keep_audit_data(const std::filesystem::path& data_dir, const lpfr::InvoiceRequest& request,
                     const lpfr::InvoiceResult& result) {
  const nlohmann::json record = audit_data_value(request, result);
  const nlohmann::json& number = record["result"]["invoiceNumber"];
  // An empty number would make the hidden name ".json".
  std::string name = (number.is_string() && !number.get_ref<const std::string&>().empty()
                          ? number.get<std::string>()
                          : std::string("unknown")) +
                     ".json";
  // The invoice number comes from the card's uid: keep it a plain file name.
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (name.starts_with("..")) name.front() = '_';
  const std::filesystem::path folder = data_dir / kAuditFolder / kUnsealedFolder;
  if (auto made = create_private_directories(folder); !made) {
    log_error("audit: could not keep the audit data: " + folder.string() + ": " + made.error().message());
    return;
  }
  // On the disk under its name (the file and its folder flushed, and the
  // folders made here in theirs) before the journal line follows: a record
  // lost in a power cut would never reach TaxCore, while the card has
  // counted the receipt.
  const std::filesystem::path path = folder / name;
  if (auto ok = write_file_synced(path, lpfr::write_json(record), kPrivateFileMode); !ok) {
    log_error("audit: could not keep the audit data: " + path.string() + ": " + ok.error().message());
  }
}

}  // namespace vesk
