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
#include <system_error>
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

// Whether a request id can be kept in both files, and matched and echoed, as
// it came: UTF-8 text without control characters. The fence book's lines
// have no escapes (a line feed would split one; a byte that is not UTF-8
// makes its reader refuse the whole book), the journal writes only UTF-8,
// and the id goes back in the reply's RequestId header, where a control
// character would end the line or be dropped. The appends below refuse any
// other id and write nothing.
bool is_storable_request_id(std::string_view request_id);
// Nothing for a storable id; else the error an append of it gives.
[[nodiscard]] std::expected<void, FileError> check_storable_request_id(std::string_view file_name,
                                                                       std::string_view request_id);
// A file failure's display text: the path and the system's message.
FileError file_error(const std::filesystem::path& path, const std::error_code& ec);

// The two files' names in the data directory.
inline constexpr std::string_view kJournalFile = "invoices.jsonl";
inline constexpr std::string_view kFenceBookFile = "fenced.txt";

// The last record of the journal, none when it is empty; fails as
// load_journal does, but holds only one record at a time.
[[nodiscard]] std::expected<std::optional<Stored>, FileError> last_journal_record(
    const std::filesystem::path& data_dir);

// One journal line (without its line feed) as a record; the JSON reader's
// error text ("... at line 1 column C") when it does not read.
[[nodiscard]] std::expected<Stored, std::string> parse_journal_line(std::string_view line);
// The journal line of a record, without its line feed.
std::string journal_line(std::string_view request_id, const lpfr::InvoiceResult& result);

std::string_view fence_mark_name(FenceMark mark);
// The fence line of a mark, without its line feed.
std::string fence_line(FenceMark mark, std::string_view request_id);
struct FenceLine {
  FenceMark mark = FenceMark::Fence;
  std::string_view id;  // a view into the line read
};
// The mark and id of one fence line; none when the line is damaged (not
// UTF-8, no mark name of the three, or a check that does not match).
std::optional<FenceLine> parse_fence_line(std::string_view line);
// What every reading of a fence book with a damaged line gives.
FileError damaged_fence_book_error();
// First 8 bytes of the SHA-256 digest of `text`, as 16 lower-case hex digits.
std::string mark_checksum(std::string_view text);

// The file's complete lines; a missing file has none, a torn last line is
// left out.
[[nodiscard]] std::expected<std::vector<std::string>, FileError> read_complete_lines(
    const std::filesystem::path& path);
// Repairs a torn last line, then appends `line` and a line feed in one write
// and flushes it to disk (platform/files/durable_file.h).
[[nodiscard]] std::expected<void, FileError> append_line_durably(const std::filesystem::path& dir,
                                                                 std::string_view file_name,
                                                                 std::string_view line);

}  // namespace vesk

#endif  // VESK_LPFR_JOURNAL_H_
