#include "audit/seal_unsealed.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_folders.h"
#include "audit/audit_package.h"
#include "card/card.h"
#include "lib/json_read.h"
#include "lib/json_write.h"
#include "platform/files/file_io.h"

namespace vesk {
namespace {

// Packages written before one flush: a cycle after a long time offline
// seals its backlog in steps of this many open files.
constexpr std::size_t kSealBatch = 64;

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

// The TaxCore public key the card exported, asked of the card once a call
// (a card taken out shows here). The one part that holds the mutex.
std::expected<EvpPkeyPtr, std::string> card_taxcore_key(ServiceState& state) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::unexpected(std::string("the card is gone"));
  auto exported = presence_frame<std::vector<std::uint8_t>>(
      *card, [](const CardSession& session) -> std::expected<std::vector<std::uint8_t>, TaxCoreCode> {
        return session.taxCorePublicKey;
      });
  if (!exported) return std::unexpected(exported.error());
  if (exported->size() != kTaxCorePublicKeySize) {
    return std::unexpected(std::string("the card gave no TaxCore public key"));
  }
  return taxcore_public_key(*exported);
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
  EvpPkeyPtr key;
  for (std::size_t first = 0; first < files.size(); first += kSealBatch) {
    const std::size_t end = std::min(files.size(), first + kSealBatch);
    // The packages of a batch, up to the first file that fails.
    std::vector<FileContent> packages;
    std::optional<std::string> failure;
    for (std::size_t i = first; i < end; ++i) {
      const std::filesystem::path& file = files[i];
      auto text = read_file(file);
      if (!text) {
        failure = io_text(file, text.error());
        break;
      }
      auto record = record_with_mrc(file, *text, mrc);
      if (!record) {
        failure = record.error();
        break;
      }
      if (!key) {
        auto fetched = card_taxcore_key(state);
        if (!fetched) {
          failure = fetched.error();
          break;
        }
        key = std::move(*fetched);
      }
      auto package = seal_audit_text(*key, lpfr::write_json(*record));
      if (!package) {
        failure = package.error();
        break;
      }
      packages.push_back(FileContent{audit_folder / file.filename(), audit_package_text(*package)});
    }

    // On the disk under their names before their records go: a package
    // lost in a power cut after the deletion would be a receipt TaxCore
    // never sees. One flush of the batch (and of the audit folder) instead
    // of one a file keeps the disk free for the till.
    std::size_t durable = packages.size();
    if (auto written = write_files_synced(packages, kPrivateFileMode); !written) {
      durable = written.error().durable;
      failure = io_text(written.error().path, written.error().code);
    }
    std::size_t removed = first;
    for (; removed < first + durable; ++removed) {
      std::error_code ec;
      if (!std::filesystem::remove(files[removed], ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        failure = io_text(files[removed], ec);
        break;
      }
    }
    // The deletions on the disk before any package can be sent: a record
    // that came back after a power cut would be sealed and sent twice.
    if (removed > first) {
      const std::filesystem::path unsealed = audit_folder / kUnsealedFolder;
      if (auto synced = sync_directory(unsealed); !synced) return std::unexpected(io_text(unsealed, synced.error()));
    }
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace vesk
