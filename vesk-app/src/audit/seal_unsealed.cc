#include "audit/seal_unsealed.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_folders.h"
#include "audit/audit_package.h"
#include "card/card.h"
#include "lib/json_read.h"
#include "lib/json_write.h"
#include "platform/file_io.h"

namespace vesk {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool alnum_part(std::string_view part, std::size_t size) {
  if (part.size() != size) return false;
  for (char c : part) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

std::string io_text(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

// The record with its MRC replaced. A record this program never writes (a
// top level or "result" that is neither an object nor null) is refused like
// an unreadable file.
std::expected<nlohmann::json, std::string> record_with_mrc(const std::filesystem::path& path,
                                                           const std::string& text,
                                                           const std::string& mrc) {
  lpfr::JsonTextReader reader(text);
  auto value = reader.read_value();
  if (!value) return std::unexpected(value.error());
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());
  if (!value->is_object() && !value->is_null()) {
    return std::unexpected(path.string() + ": not an audit record");
  }
  nlohmann::json& result = (*value)["result"];
  if (!result.is_object() && !result.is_null()) {
    return std::unexpected(path.string() + ": not an audit record");
  }
  result["mrc"] = mrc;
  return std::move(*value);
}

// Card check, key fetch and encryption: the part that runs under the mutex.
std::expected<std::string, std::string> seal_locked(ServiceState& state, const nlohmann::json& record) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::unexpected(std::string("the card is gone"));
  const std::string text = lpfr::write_json(record);
  // Fetched for every file: the card may have been changed in between.
  auto exported = presence_frame<std::vector<std::uint8_t>>(
      *card, [](const CardSession& session) -> std::expected<std::vector<std::uint8_t>, TaxCoreCode> {
        return session.taxCorePublicKey;
      });
  if (!exported) return std::unexpected(exported.error());
  if (exported->size() != kTaxCorePublicKeySize) {
    return std::unexpected(std::string("the card gave no TaxCore public key"));
  }
  auto key = taxcore_public_key(*exported);
  if (!key) return std::unexpected(key.error());
  auto package = seal_audit_text(**key, text);
  if (!package) return std::unexpected(package.error());
  return audit_package_text(*package);
}

}  // namespace

bool is_audit_mrc(std::string_view mrc) {
  std::size_t first = mrc.find('-');
  if (first == std::string_view::npos) return false;
  std::size_t second = mrc.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view rest = mrc.substr(second + 1);
  return alnum_part(mrc.substr(0, first), 2) && alnum_part(mrc.substr(first + 1, second - first - 1), 4) &&
         !rest.empty() && rest.size() <= 32;
}

std::expected<void, std::string> seal_unsealed(ServiceState& state, const std::filesystem::path& audit_folder) {
  const std::vector<std::filesystem::path> files = list_json_files(audit_folder / kUnsealedFolder);
  if (files.empty()) return {};
  std::string mrc;
  {
    auto locked = state.lock();
    if (Card* card = locked->element->as_card()) mrc = card->mrc();
  }
  if (!is_audit_mrc(mrc)) {
    return std::unexpected(std::to_string(files.size()) + " receipts wait for the MRC before they can be sent");
  }
  for (const std::filesystem::path& file : files) {
    auto text = read_file(file);
    if (!text) return std::unexpected(io_text(file, text.error()));
    auto record = record_with_mrc(file, *text, mrc);
    if (!record) return std::unexpected(record.error());
    auto package = seal_locked(state, *record);
    if (!package) return std::unexpected(package.error());
    // Flushed before the record goes: a package lost in a power cut after the
    // deletion would be a receipt TaxCore never sees.
    const std::filesystem::path target = audit_folder / file.filename();
    if (auto written = write_file_synced(target, *package, kPrivateFileMode); !written) {
      return std::unexpected(io_text(target, written.error()));
    }
    std::error_code ec;
    if (!std::filesystem::remove(file, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(io_text(file, ec));
    }
  }
  return {};
}

}  // namespace vesk
