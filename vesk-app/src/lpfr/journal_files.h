// The journal and the fence book as objects opened once, each with an index
// kept beside its file, so that a lookup, a status reply or an append costs
// the same at the millionth receipt as at the first.
//
//   InvoiceJournal journal(data_dir);
//   auto found = journal.find("req-1");            // reads one line, not the file
//   auto ok = journal.append("req-2", result);     // one write + flush, as before
//   FenceBook fences(data_dir);
//   auto state = fences.state("req-2");
//
// The files keep their format and stay the only truth: the index is a cache
// of them, built by one full read and, after each append of this object,
// extended to what the file then holds (the new line once written; a failed
// write leaves the index as the file is). Every call first compares the file's
// stamp (identity, size, modification and change times) with the one the
// index was built for; a file changed by anyone else (cut, mended, replaced,
// restored) is read again before it answers. The answers are those of the
// reading functions of lpfr/journal.h on the file as it is, including their
// errors: a damaged journal line fails every reader until it is mended, a
// damaged fence line fails every fence state.
//
// Not thread-safe: the service state owns both and its mutex guards them.
#ifndef VESK_LPFR_JOURNAL_FILES_H_
#define VESK_LPFR_JOURNAL_FILES_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/invoice_result.h"
#include "lpfr/id_index.h"
#include "lpfr/journal.h"
#include "platform/files/durable_file.h"

namespace vesk {

class InvoiceJournal {
 public:
  // A journal of no folder; the service state binds its own.
  InvoiceJournal() = default;
  explicit InvoiceJournal(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Builds the index now instead of at the first call that needs it.
  [[nodiscard]] std::expected<void, FileError> load();

  // As find_journal_record: the last record of the id, none when there is
  // none, the reader's error while a line is damaged or the file unreadable.
  [[nodiscard]] std::expected<std::optional<lpfr::InvoiceResult>, FileError> find(std::string_view request_id);
  // The sdcDateTime of the last record; none when the journal is empty.
  [[nodiscard]] std::expected<std::optional<std::string>, FileError> last_sdc_date_time();
  // As last_invoice_number: none when empty or unreadable.
  std::optional<std::string> last_invoice_number();
  // The number of records, as load_journal would count them.
  [[nodiscard]] std::expected<std::uint64_t, FileError> count();
  // As append_journal_record.
  [[nodiscard]] std::expected<void, FileError> append(std::string_view request_id, const lpfr::InvoiceResult& result);

  // Bytes the index holds, for the benchmarks' memory figures.
  std::size_t index_bytes() const;

 private:
  std::filesystem::path path() const { return data_dir_ / kJournalFile; }
  std::expected<void, FileError> refresh();
  std::expected<void, FileError> rebuild(std::uint64_t size_hint);
  void add(std::string_view request_id, std::uint64_t offset);
  void forget();

  std::filesystem::path data_dir_;
  bool built_ = false;
  std::optional<FileStamp> stamp_;     // none: no file
  std::uint64_t complete_end_ = 0;     // just after the last line feed
  std::optional<std::string> damaged_;  // the reader's error for the first line that does not read
  IdIndex ids_;
  std::vector<std::uint64_t> last_line_;  // per id number: offset of its last line
  std::uint64_t count_ = 0;
  std::string last_invoice_number_;
  std::string last_sdc_date_time_;
};

class FenceBook {
 public:
  FenceBook() = default;
  explicit FenceBook(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  [[nodiscard]] std::expected<void, FileError> load();
  // As read_fence_state.
  [[nodiscard]] std::expected<FenceState, FileError> state(std::string_view request_id);
  // As append_fence_mark.
  [[nodiscard]] std::expected<void, FileError> append(FenceMark mark, std::string_view request_id);

  std::size_t index_bytes() const;

 private:
  std::filesystem::path path() const { return data_dir_ / kFenceBookFile; }
  std::expected<void, FileError> refresh();
  std::expected<void, FileError> rebuild(std::uint64_t size_hint);
  void tally(FenceMark mark, std::string_view request_id);
  void forget();

  std::filesystem::path data_dir_;
  bool built_ = false;
  std::optional<FileStamp> stamp_;
  std::uint64_t complete_end_ = 0;
  bool damaged_ = false;
  IdIndex ids_;
  std::vector<FenceState> states_;  // per id number
};

}  // namespace vesk

#endif  // VESK_LPFR_JOURNAL_FILES_H_
