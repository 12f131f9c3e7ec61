#include "lpfr/journal_files.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace vesk {
namespace {

// What the file at `path` is after an append of `line_size` bytes and a line
// feed, whether the append succeeded or not, when the index matched it just
// before (`before`, its complete lines ending at `complete_end`).
struct AfterAppend {
  enum class Holds {
    kSameLines,  // the lines the index knows: nothing written, a torn tail cut or half a line left
    kNewLine,    // those lines and the new one
    kUnknown,    // changed by someone else as well: read it again
  };
  Holds holds = Holds::kUnknown;
  std::optional<FileStamp> stamp;
};

AfterAppend look_after_append(const std::filesystem::path& path, const std::optional<FileStamp>& before,
                              std::uint64_t complete_end, std::size_t line_size) {
  using Holds = AfterAppend::Holds;
  auto after = file_stamp(path);
  if (!after) return {};
  if (*after == before) return {Holds::kSameLines, before};
  if (!*after) return {};
  const FileStamp& now = **after;
  if (before && (before->device != now.device || before->inode != now.inode)) return {};
  if (now.size == complete_end + line_size + 1) return {Holds::kNewLine, now};
  // The cut of a torn tail, or a write stopped short of its line feed: the
  // new bytes are a torn tail that readers do not see.
  if (now.size >= complete_end && now.size < complete_end + line_size + 1) return {Holds::kSameLines, now};
  return {};
}

// Files from this size on are indexed by several threads at once: parsing
// is what a large journal's index build waits for, and its lines parse
// independently of each other.
constexpr std::uint64_t kPartsFrom = 64u << 20;
constexpr unsigned kMostParts = 8;

unsigned parts_for(std::uint64_t size) {
  if (size < kPartsFrom) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostParts);
}

std::uint64_t size_of(const std::optional<FileStamp>& stamp) { return stamp ? stamp->size : 0; }

}  // namespace

// ---- InvoiceJournal ----

void InvoiceJournal::forget() {
  built_ = false;
  stamp_.reset();
  complete_end_ = 0;
  damaged_.reset();
  ids_.clear();
  last_line_.clear();
  last_line_.shrink_to_fit();
  count_ = 0;
  last_invoice_number_.clear();
  last_sdc_date_time_.clear();
}

void InvoiceJournal::add(std::string_view request_id, std::uint64_t offset) {
  const std::uint32_t n = ids_.insert(request_id);
  if (n == last_line_.size()) {
    last_line_.push_back(offset);
  } else {
    last_line_[n] = offset;
  }
  ++count_;
}

std::expected<void, FileError> InvoiceJournal::rebuild(std::uint64_t size_hint) {
  forget();
  // What one piece of the file holds, in file order; merged in order after.
  struct Piece {
    std::string ids;  // the ids' bytes one after another
    std::vector<std::pair<std::uint64_t, std::uint32_t>> lines;  // offset and id length
    std::optional<std::string> damaged;
    std::string last_invoice_number;
    std::string last_sdc_date_time;
  };
  const unsigned parts = parts_for(size_hint);
  std::vector<Piece> pieces(parts);
  auto scan = scan_complete_lines_in_parts(path(), parts, [&](unsigned p, std::string_view line, std::uint64_t offset) {
    Piece& piece = pieces[p];
    auto stored = parse_journal_line(line);
    if (!stored) {
      piece.damaged = std::move(stored.error());
      return false;  // one bad line fails every reader: the rest need no parse
    }
    piece.ids.append(stored->request_id);
    piece.lines.emplace_back(offset, static_cast<std::uint32_t>(stored->request_id.size()));
    piece.last_invoice_number = std::move(stored->result.invoiceNumber);
    piece.last_sdc_date_time = std::move(stored->result.sdcDateTime);
    return true;
  });
  if (!scan) {
    forget();
    return std::unexpected(file_error(path(), scan.error()));
  }
  for (Piece& piece : pieces) {
    std::size_t at = 0;
    for (const auto& [offset, size] : piece.lines) {
      add(std::string_view(piece.ids).substr(at, size), offset);
      at += size;
    }
    if (!piece.lines.empty()) {
      last_invoice_number_ = std::move(piece.last_invoice_number);
      last_sdc_date_time_ = std::move(piece.last_sdc_date_time);
    }
    if (piece.damaged) {
      damaged_ = std::move(piece.damaged);
      break;
    }
    piece = Piece{};  // its memory back before the next is merged
  }
  stamp_ = scan->stamp;
  complete_end_ = scan->complete_end;
  built_ = true;
  return {};
}

std::expected<void, FileError> InvoiceJournal::refresh() {
  auto now = file_stamp(path());
  if (!now) {
    forget();
    return std::unexpected(file_error(path(), now.error()));
  }
  if (built_ && *now == stamp_) return {};
  return rebuild(size_of(*now));
}

std::expected<void, FileError> InvoiceJournal::load() { return refresh(); }

std::expected<std::optional<lpfr::InvoiceResult>, FileError> InvoiceJournal::find(std::string_view request_id) {
  // Two tries: a line that is not what the index says means the file changed
  // within its stamp's resolution, and one fresh read settles it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto ok = refresh(); !ok) return std::unexpected(std::move(ok.error()));
    if (damaged_) return std::unexpected(*damaged_);
    const auto n = ids_.find(request_id);
    if (!n) return std::nullopt;
    auto line = read_line_at(path(), last_line_[*n]);
    if (line) {
      auto stored = parse_journal_line(*line);
      if (stored && stored->request_id == request_id) return std::move(stored->result);
    }
    forget();
  }
  return find_journal_record(data_dir_, request_id);
}

std::expected<std::optional<std::string>, FileError> InvoiceJournal::last_sdc_date_time() {
  if (auto ok = refresh(); !ok) return std::unexpected(std::move(ok.error()));
  if (damaged_) return std::unexpected(*damaged_);
  if (count_ == 0) return std::nullopt;
  return last_sdc_date_time_;
}

std::optional<std::string> InvoiceJournal::last_invoice_number() {
  if (!refresh() || damaged_ || count_ == 0) return std::nullopt;
  return last_invoice_number_;
}

std::expected<std::uint64_t, FileError> InvoiceJournal::count() {
  if (auto ok = refresh(); !ok) return std::unexpected(std::move(ok.error()));
  if (damaged_) return std::unexpected(*damaged_);
  return count_;
}

std::expected<void, FileError> InvoiceJournal::append(std::string_view request_id, const lpfr::InvoiceResult& result) {
  if (auto ok = check_storable_request_id(kJournalFile, request_id); !ok) return ok;
  const std::string line = journal_line(request_id, result);
  // The index must match the file before the write for the new line's place
  // to be known after it; an unreadable journal is still appended to.
  const bool known = refresh().has_value();
  auto appended = append_line_durably(data_dir_, kJournalFile, line);
  // The index follows the file as it now is, also after a failed write: a
  // line on file whose flush failed is read by every reader all the same.
  const AfterAppend after = known ? look_after_append(path(), stamp_, complete_end_, line.size()) : AfterAppend{};
  if (after.holds == AfterAppend::Holds::kUnknown) {
    forget();
  } else {
    // A damaged journal stays damaged until mended, which changes its
    // stamp: a new line needs no place in the index until then.
    if (after.holds == AfterAppend::Holds::kNewLine && !damaged_) {
      add(request_id, complete_end_);
      last_invoice_number_ = result.invoiceNumber;
      last_sdc_date_time_ = result.sdcDateTime;
    }
    if (after.holds == AfterAppend::Holds::kNewLine) complete_end_ = after.stamp->size;
    stamp_ = after.stamp;
  }
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

std::size_t InvoiceJournal::index_bytes() const {
  return ids_.memory_bytes() + last_line_.capacity() * sizeof(std::uint64_t) + last_invoice_number_.capacity() +
         last_sdc_date_time_.capacity() + sizeof(*this);
}

// ---- FenceBook ----

void FenceBook::forget() {
  built_ = false;
  stamp_.reset();
  complete_end_ = 0;
  damaged_ = false;
  ids_.clear();
  states_.clear();
  states_.shrink_to_fit();
}

void FenceBook::tally(FenceMark mark, std::string_view request_id) {
  const std::uint32_t n = ids_.insert(request_id);
  if (n == states_.size()) states_.emplace_back();
  FenceState& state = states_[n];
  if (mark == FenceMark::Fence) state.fenced = true;
  if (mark == FenceMark::Sign) ++state.balance;
  if (mark == FenceMark::Abort) --state.balance;
}

std::expected<void, FileError> FenceBook::rebuild(std::uint64_t size_hint) {
  forget();
  struct Piece {
    std::string ids;
    std::vector<std::pair<FenceMark, std::uint32_t>> marks;  // mark and id length
    bool damaged = false;
  };
  const unsigned parts = parts_for(size_hint);
  std::vector<Piece> pieces(parts);
  auto scan = scan_complete_lines_in_parts(path(), parts, [&](unsigned p, std::string_view line, std::uint64_t) {
    Piece& piece = pieces[p];
    const auto parsed = parse_fence_line(line);
    if (!parsed) {
      piece.damaged = true;
      return false;
    }
    piece.ids.append(parsed->id);
    piece.marks.emplace_back(parsed->mark, static_cast<std::uint32_t>(parsed->id.size()));
    return true;
  });
  if (!scan) {
    forget();
    return std::unexpected(file_error(path(), scan.error()));
  }
  for (Piece& piece : pieces) {
    damaged_ = damaged_ || piece.damaged;
    std::size_t at = 0;
    for (const auto& [mark, size] : piece.marks) {
      tally(mark, std::string_view(piece.ids).substr(at, size));
      at += size;
    }
    piece = Piece{};
  }
  stamp_ = scan->stamp;
  complete_end_ = scan->complete_end;
  built_ = true;
  return {};
}

std::expected<void, FileError> FenceBook::refresh() {
  auto now = file_stamp(path());
  if (!now) {
    forget();
    return std::unexpected(file_error(path(), now.error()));
  }
  if (built_ && *now == stamp_) return {};
  return rebuild(size_of(*now));
}

std::expected<void, FileError> FenceBook::load() { return refresh(); }

std::expected<FenceState, FileError> FenceBook::state(std::string_view request_id) {
  if (auto ok = refresh(); !ok) return std::unexpected(std::move(ok.error()));
  if (damaged_) return std::unexpected(damaged_fence_book_error());
  const auto n = ids_.find(request_id);
  if (!n) return FenceState{};
  return states_[*n];
}

std::expected<void, FileError> FenceBook::append(FenceMark mark, std::string_view request_id) {
  if (auto ok = check_storable_request_id(kFenceBookFile, request_id); !ok) return ok;
  const std::string line = fence_line(mark, request_id);
  const bool known = refresh().has_value();
  auto appended = append_line_durably(data_dir_, kFenceBookFile, line);
  const AfterAppend after = known ? look_after_append(path(), stamp_, complete_end_, line.size()) : AfterAppend{};
  if (after.holds == AfterAppend::Holds::kUnknown) {
    forget();
  } else {
    if (after.holds == AfterAppend::Holds::kNewLine) {
      if (!damaged_) tally(mark, request_id);
      complete_end_ = after.stamp->size;
    }
    stamp_ = after.stamp;
  }
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

std::size_t FenceBook::index_bytes() const {
  return ids_.memory_bytes() + states_.capacity() * sizeof(FenceState) + sizeof(*this);
}

}  // namespace vesk
