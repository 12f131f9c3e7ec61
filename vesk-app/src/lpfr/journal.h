// The invoice journal "invoices.jsonl" and the fence book "fenced.txt": two
// append-only files that the signing flow must never lose. Both are written
// only through append_line_durably. Every caller holds the state mutex.
#ifndef VESK_LPFR_JOURNAL_H_
#define VESK_LPFR_JOURNAL_H_

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/invoice_result.h"

namespace vesk {

// A file failure, as its display text.
using FileError = std::string;

// One journal record; request_id is "" when the request had none.
struct Stored {
  std::string request_id;
  lpfr::InvoiceResult result;
  bool operator==(const Stored&) const = default;
};

enum class FenceMark : std::uint8_t { Fence = 0, Sign = 1, Abort = 2 };

struct FenceState {
  std::int64_t balance = 0;  // Sign lines minus Abort lines
  bool fenced = false;       // at least one Fence line
  bool operator==(const FenceState&) const = default;
};

[[nodiscard]] std::expected<std::vector<Stored>, FileError> load_journal(const std::filesystem::path& data_dir);
// The last record of that id, none when there is none. REQUIRES: id not empty.
[[nodiscard]] std::expected<std::optional<lpfr::InvoiceResult>, FileError> find_journal_record(
    const std::filesystem::path& data_dir, std::string_view request_id);
std::optional<std::string> last_invoice_number(const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, FileError> append_journal_record(const std::filesystem::path& data_dir,
                                                                   std::string_view request_id,
                                                                   const lpfr::InvoiceResult& result);
[[nodiscard]] std::expected<FenceState, FileError> read_fence_state(const std::filesystem::path& data_dir,
                                                                    std::string_view request_id);
[[nodiscard]] std::expected<void, FileError> append_fence_mark(const std::filesystem::path& data_dir,
                                                               FenceMark mark, std::string_view request_id);
FileError unsettled_request_error(std::string_view request_id);

}  // namespace vesk

#endif  // VESK_LPFR_JOURNAL_H_
