#include "lpfr/journal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "lib/invoice_result_json.h"
#include "lib/json_record.h"
#include "lib/json_write.h"
#include "lib/unicode.h"
#include "lpfr/digest.h"
#include "platform/files/durable_file.h"

namespace vesk {
namespace {

// Describes a record to the JSON reader. The list holds pointers into `s`, so `s` must outlive it
// and stay where it is. The result can be read from streamed text or from a parsed value; either
// way it is assigned only after a successful read, so a failure leaves s.result unchanged.
std::vector<lpfr::RecordField> stored_fields(Stored& s) {
  lpfr::InvoiceResult* result = &s.result;
  return {{"request_id", &s.request_id},
          {"result", lpfr::CustomField{
                         [result](lpfr::JsonTextReader& r) -> lpfr::ReadResult {
                           auto read = lpfr::deserialize_invoice_result(r);
                           if (!read) return std::unexpected(read.error());
                           *result = std::move(*read);
                           return {};
                         },
                         [result](const nlohmann::json& v) -> lpfr::ReadResult {
                           lpfr::InvoiceResult read;
                           auto fields = lpfr::invoice_result_fields(read);
                           if (auto ok = lpfr::read_record_value(v, "InvoiceResult", fields); !ok) return ok;
                           *result = std::move(read);
                           return {};
                         }}}};
}

// Reads every line of the journal in order; `record` may stop the walk.
// The first line that does not read fails the whole walk.
std::expected<void, FileError> walk_journal(const std::filesystem::path& data_dir,
                                            const std::function<bool(Stored&&)>& record) {
  // The callback can only say whether to go on, so the parse error travels out through this
  // variable. It also tells a bad line from a walk that `record` stopped on purpose, which is a
  // success.
  std::optional<std::string> bad;
  const std::filesystem::path path = data_dir / kJournalFile;
  auto walked = for_each_complete_line(path, [&](std::string_view line) {
    auto stored = parse_journal_line(line);
    if (!stored) {
      bad = std::move(stored.error());
      return false;
    }
    return record(std::move(*stored));
  });
  if (!walked) return std::unexpected(file_error(path, walked.error()));
  if (bad) return std::unexpected(std::move(*bad));
  return {};
}

}  // namespace

bool is_storable_request_id(std::string_view request_id) {
  return lpfr::is_valid_utf8(request_id) && !lpfr::holds_control_character(request_id);
}

std::expected<void, FileError> check_storable_request_id(std::string_view file_name, std::string_view request_id) {
  if (is_storable_request_id(request_id)) return {};
  return std::unexpected(std::string(file_name) +
                         ": a request id that is not UTF-8 text or holds a control character is not recorded");
}

FileError file_error(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

// The error is the reader's bare text, without the file's path, unlike the errors that come from
// file_error.
std::expected<Stored, std::string> parse_journal_line(std::string_view line) {
  Stored stored;
  auto fields = stored_fields(stored);
  if (auto ok = lpfr::read_record_document(line, "Stored", fields); !ok) return std::unexpected(ok.error());
  return stored;
}

std::string journal_line(std::string_view request_id, const lpfr::InvoiceResult& result) {
  try {
    // ordered_json keeps insertion order, so request_id is written ahead of result.
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["request_id"] = std::string(request_id);
    line["result"] = lpfr::invoice_result_to_record(result);
    return lpfr::write_json(line);
  } catch (const std::exception&) {
    // Every record has a JSON form; reaching this is a broken invariant.
    std::fputs("serializes\n", stderr);
    std::abort();
  }
}

std::expected<std::vector<Stored>, FileError> load_journal(const std::filesystem::path& data_dir) {
  std::vector<Stored> records;
  if (auto ok = walk_journal(data_dir, [&](Stored&& s) {
        records.push_back(std::move(s));
        return true;
      });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return records;
}

std::expected<std::optional<lpfr::InvoiceResult>, FileError> find_journal_record(
    const std::filesystem::path& data_dir, std::string_view request_id) {
  // Later records win, so the walk keeps the last match; every line is still
  // read, since one bad line fails the lookup as it fails the load.
  std::optional<lpfr::InvoiceResult> found;
  if (auto ok = walk_journal(data_dir, [&](Stored&& s) {
        if (s.request_id == request_id) found = std::move(s.result);
        return true;
      });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return found;
}

std::expected<std::optional<Stored>, FileError> last_journal_record(const std::filesystem::path& data_dir) {
  std::optional<Stored> last;
  if (auto ok = walk_journal(data_dir, [&](Stored&& s) {
        last = std::move(s);
        return true;
      });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return last;
}

// An unreadable journal and an empty one both give none here; last_journal_record tells them
// apart.
std::optional<std::string> last_invoice_number(const std::filesystem::path& data_dir) {
  auto last = last_journal_record(data_dir);
  if (!last || !*last) return std::nullopt;
  return std::move((*last)->result.invoiceNumber);
}

std::expected<void, FileError> append_journal_record(const std::filesystem::path& data_dir,
                                                     std::string_view request_id,
                                                     const lpfr::InvoiceResult& result) {
  if (auto ok = check_storable_request_id(kJournalFile, request_id); !ok) return ok;
  return append_line_durably(data_dir, kJournalFile, journal_line(request_id, result));
}

std::string_view fence_mark_name(FenceMark mark) {
  // There is no default label, so a compiler that checks enum switches can point out a mark added
  // without a name. The abort below is reached only by a value outside the enum.
  switch (mark) {
    case FenceMark::Fence:
      return "fence";
    case FenceMark::Sign:
      return "sign";
    case FenceMark::Abort:
      return "abort";
  }
  std::fputs("every mark has a name\n", stderr);
  std::abort();
}

// The short digest detects damage to a line; it involves no key. A digest byte of 0x0F becomes
// "0f", so the length is fixed.
std::string mark_checksum(std::string_view text) {
  const auto digest = sha256_digest(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The checksum covers the mark and the id together, so a change to either shows. Sign with the id
// "a:b" gives "sign:a:b:" followed by the 16 digits for "sign:a:b".
std::string fence_line(FenceMark mark, std::string_view request_id) {
  std::string head(fence_mark_name(mark));
  head.push_back(':');
  head.append(request_id);
  return head + ":" + mark_checksum(head);
}

// Splits at the last colon and then at the first, because an id may contain colons while mark
// names and checksums do not. In "sign:a:b:" plus 16 digits, the head is "sign:a:b", the name
// "sign" and the id "a:b".
std::optional<FenceLine> parse_fence_line(std::string_view line) {
  const std::size_t last_colon = line.rfind(':');
  if (!lpfr::is_valid_utf8(line) || last_colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, last_colon);
  const std::string_view check = line.substr(last_colon + 1);
  const std::size_t first_colon = head.find(':');
  if (first_colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = head.substr(0, first_colon);
  FenceLine parsed;
  parsed.id = head.substr(first_colon + 1);
  if (name == "fence") {
    parsed.mark = FenceMark::Fence;
  } else if (name == "sign") {
    parsed.mark = FenceMark::Sign;
  } else if (name == "abort") {
    parsed.mark = FenceMark::Abort;
  } else {
    return std::nullopt;
  }
  // Compared as text, so upper-case digits or a shortened checksum are refused too.
  if (check != mark_checksum(head)) return std::nullopt;
  return parsed;
}

FileError damaged_fence_book_error() {
  return std::string(kFenceBookFile) + ": a damaged record; settle it from the card's audit data";
}

// A damaged line fails the query for any id, since it can no longer be told whose mark it was. An
// id without lines gives balance 0 and not fenced.
std::expected<FenceState, FileError> read_fence_state(const std::filesystem::path& data_dir,
                                                      std::string_view request_id) {
  FenceState state;
  bool damaged = false;
  const std::filesystem::path path = data_dir / kFenceBookFile;
  auto walked = for_each_complete_line(path, [&](std::string_view line) {
    const auto parsed = parse_fence_line(line);
    if (!parsed) {
      damaged = true;
      return false;
    }
    if (parsed->id == request_id) {
      state.fenced = state.fenced || parsed->mark == FenceMark::Fence;
      // Sign adds one, Abort takes one away and Fence leaves the balance alone: Sign, Abort, Sign
      // gives 1 - 1 + 1 = 1, a signing that no Abort cancels.
      state.balance += parsed->mark == FenceMark::Sign ? 1 : parsed->mark == FenceMark::Abort ? -1 : 0;
    }
    return true;
  });
  if (!walked) return std::unexpected(file_error(path, walked.error()));
  if (damaged) return std::unexpected(damaged_fence_book_error());
  return state;
}

std::expected<void, FileError> append_fence_mark(const std::filesystem::path& data_dir, FenceMark mark,
                                                 std::string_view request_id) {
  if (auto ok = check_storable_request_id(kFenceBookFile, request_id); !ok) return ok;
  return append_line_durably(data_dir, kFenceBookFile, fence_line(mark, request_id));
}

FileError unsettled_request_error(std::string_view request_id) {
  return "request " + std::string(request_id) +
         " may have been signed but its receipt is not on record; settle it from the card's audit data";
}

std::expected<std::vector<std::string>, FileError> read_complete_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  auto walked = for_each_complete_line(path, [&](std::string_view line) {
    // Copies the line, so the result does not depend on the walker's buffer.
    lines.emplace_back(line);
    return true;
  });
  if (!walked) return std::unexpected(file_error(path, walked.error()));
  return lines;
}

// Journal records and fence marks both go through here. It adds the file's path to the bare system
// error, so the two report failures in the same form.
std::expected<void, FileError> append_line_durably(const std::filesystem::path& dir, std::string_view file_name,
                                                   std::string_view line) {
  if (auto ok = durable_append_line(dir, file_name, line); !ok) {
    return std::unexpected(file_error(dir / file_name, ok.error()));
  }
  return {};
}

}  // namespace vesk
