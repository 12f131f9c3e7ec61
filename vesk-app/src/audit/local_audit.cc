#include "audit/local_audit.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "audit/audit_folders.h"
#include "audit/audit_loop.h"
#include "audit/seal_unsealed.h"
#include "audit/taxcore_commands.h"
#include "base/error_log.h"
#include "card/card.h"
#include "lib/json_read.h"
#include "lib/json_record.h"
#include "lib/json_write.h"
#include "lib/unicode.h"
#include "platform/files/file_io.h"
#include "platform/time/local_time.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxUidLength = 64;

// Puts the path before the system's message, since the message alone doesn't say which file
// failed.
std::string io_text(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

std::expected<void, std::string> write_text_file(const fs::path& path, std::string_view text) {
  // Mode 0644 lets the owner write and others read.
  if (auto written = write_file_synced(path, text, 0644); !written)
    return std::unexpected(io_text(path, written.error()));
  return {};
}

std::expected<std::string, std::string> uid_of_card(ServiceState& state) {
  // Held until the function returns, so the element can't be exchanged while `card` points into
  // it.
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return card_gone_error();
  auto uid = card_uid(*card);
  if (!uid) return std::unexpected("the card does not answer (" + uid.error() + ")");
  return std::move(*uid);
}

// The commands file as a JSON array; any other value is the reader's error.
std::expected<std::vector<nlohmann::json>, std::string> read_commands_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(io_text(path, text.error()));
  // Checked before parsing, so bad bytes give this text and not a JSON error.
  if (!lpfr::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  lpfr::JsonTextReader reader(*text);
  std::vector<nlohmann::json> commands;
  auto read = lpfr::read_array_text(reader, [&](lpfr::JsonTextReader& r) -> lpfr::ReadResult {
    auto value = r.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    commands.push_back(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Refuses text after the closing bracket, so a file such as "[] x" executes nothing.
  if (auto end = reader.expect_end(); !end) return std::unexpected(std::move(end.error()));
  return commands;
}

// Executes the commands file's commands for this card and writes their results.
// The number of results, or none when there is no commands file.
std::expected<std::optional<std::size_t>, std::string> run_local_commands(ServiceState& state, const fs::path& folder,
                                                                          const std::string& uid,
                                                                          const fs::path& audit_folder,
                                                                          const LocalAuditSteps& steps) {
  // The caller has already passed the uid through is_plain_uid, so this path stays directly inside
  // the folder.
  const fs::path commands_file = folder / (uid + ".commands");
  std::error_code ec;
  // The error_code form doesn't throw. A missing file, a folder of that name or a failed lookup
  // all count as "no commands file".
  if (!fs::is_regular_file(commands_file, ec)) return std::optional<std::size_t>();
  auto commands = read_commands_file(commands_file);
  if (!commands) return std::unexpected(std::move(commands.error()));
  // The drive may carry commands for other cards; those are dropped before anything executes.
  std::vector<nlohmann::json> kept = keep_commands_for_uid(std::move(*commands), uid);
  // Taken once before execution, so the results share one time however long the commands take.
  const std::string time = format_rfc3339_local(steps.now());
  const std::vector<CommandResult> results = execute_commands(state, audit_folder, kept);
  const nlohmann::json value = command_results_to_value(results, time);
  // Written after the commands have run: a failure here ends the pass but doesn't undo them.
  auto written = write_command_results(folder / (uid + ".results"),
                                       std::vector<nlohmann::json>(value.begin(), value.end()));
  if (!written) return std::unexpected(std::move(written.error()));
  // A file without commands for this card can give 0 here, which the summary reports; without a
  // file there is no count and no note.
  return std::optional<std::size_t>(results.size());
}

// Copies the sealed packages byte for byte under the same names, replacing
// files of those names.
// Read whole and written with a sync: packages are small and a drive pulled
// out right after the pass must still hold them.
std::expected<std::size_t, std::string> copy_packages(const fs::path& audit_folder, const fs::path& target) {
  std::vector<fs::path> files = list_audit_packages(audit_folder);
  // Packages already sent are copied too. Both folders land in one target folder, and because
  // these come later, the sent copy remains if a name occurs in both.
  for (fs::path& sent : list_json_files(audit_folder / kSentFolder)) files.push_back(std::move(sent));
  std::size_t copied = 0;
  for (const fs::path& file : files) {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(io_text(file, bytes.error()));
    if (auto written = write_text_file(target / file.filename(), *bytes); !written)
      return std::unexpected(std::move(written.error()));
    ++copied;
  }
  return copied;
}

// An absent number doesn't count as 0: none and 7 give 7, 5 and 7 give 7, and two absent numbers
// stay absent.
std::optional<std::uint64_t> highest(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

LocalAuditSteps default_local_audit_steps() {
  LocalAuditSteps steps;
  steps.uid = uid_of_card;
  steps.seal = [](ServiceState& state, const fs::path& audit_folder) { return seal_unsealed(state, audit_folder); };
  steps.amount_status = [](ServiceState& state) { return read_amount_status(state); };
  steps.start_audit = [](ServiceState& state, std::uint64_t sum, std::uint64_t limit) {
    return start_audit(state, sum, limit);
  };
  steps.now = [] { return unix_seconds_now(); };
  return steps;
}

bool is_plain_uid(std::string_view uid) {
  // The empty uid needs its own test, because all_of is true for an empty range and `folder / ""`
  // would name the chosen folder itself.
  if (uid.empty() || uid.size() > kMaxUidLength) return false;
  // Spelled-out ASCII ranges, unlike isalnum, don't depend on the locale and are well defined for
  // negative char values.
  return std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<void, std::string> write_command_results(const fs::path& path,
                                                       const std::vector<nlohmann::json>& results) {
  // Starts as an array, so an empty list is written as [] and not as null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& result : results) array.push_back(result);
  return write_text_file(path, lpfr::write_json(array, lpfr::JsonStyle::kPretty));
}

std::expected<void, std::string> write_audit_request(const fs::path& path, const nlohmann::json& request) {
  return write_text_file(path, lpfr::write_json(request, lpfr::JsonStyle::kPretty));
}

std::expected<std::string, std::string> run_local_audit(ServiceState& state, const fs::path& folder) {
  return run_local_audit(state, folder, default_local_audit_steps());
}

std::expected<std::string, std::string> run_local_audit(ServiceState& state, const fs::path& folder,
                                                        const LocalAuditSteps& steps) {
  // Comes before any access to the folder or the card, so a pass in another mode leaves no trace
  // on the drive.
  if (!is_card_mode(state)) {
    return std::unexpected(std::string("local audit is only for the smart card in this computer"));
  }
  std::error_code ec;
  // With the error_code a folder that can't be examined, such as a drive already pulled out, gives
  // the same text instead of an exception.
  if (!fs::is_directory(folder, ec)) return std::unexpected(folder.string() + " is not a folder");

  auto uid_or = steps.uid(state);
  if (!uid_or) return std::unexpected(std::move(uid_or.error()));
  const std::string uid = std::move(*uid_or);
  // The uid names two files in F and a folder below it: it must not be able
  // to reach anywhere else.
  if (!is_plain_uid(uid)) return std::unexpected(std::string("the card's uid is not a plain file name"));

  const fs::path audit_folder = state.data_dir() / kAuditFolder;
  // Progress lines go to the error log as well, so a pass that stops early still shows that it
  // began.
  log_error("audit: local audit to " + folder.string() + " started");

  std::vector<std::string> notes;
  auto executed = run_local_commands(state, folder, uid, audit_folder, steps);
  if (!executed) return std::unexpected(std::move(executed.error()));
  if (*executed) notes.push_back(std::to_string(**executed) + " commands executed");

  // Must precede the copy: copy_packages lists the audit folder afresh and so finds what sealing
  // has left there.
  if (auto sealed = steps.seal(state, audit_folder); !sealed) return std::unexpected(std::move(sealed.error()));

  const fs::path target = folder / uid;
  // Only `ec` tells failure. The return value is false for a folder that already exists, which is
  // normal from the second pass on.
  if (fs::create_directories(target, ec); ec) return std::unexpected(io_text(target, ec));
  auto copied = copy_packages(audit_folder, target);
  if (!copied) return std::unexpected(std::move(copied.error()));

  // The result has two layers: an empty optional means there is no card any more, an error inside
  // it means the card's reading failed.
  auto amounts = steps.amount_status(state);
  if (!amounts) return card_gone_error();
  if (!*amounts) return std::unexpected(std::move(amounts->error()));
  // Sum and limit come from the same reading, so the request rests on one consistent pair.
  auto request = steps.start_audit(state, (*amounts)->sum, (*amounts)->limit);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto written = write_audit_request(target / (uid + ".arp"), audit_request_to_value(*request)); !written)
    return std::unexpected(std::move(written.error()));

  // Both folders are searched because the newest package may already have been sent: with 5 as the
  // highest waiting and 7 as the highest sent, 7 is saved.
  const Saved saved{steps.now(),
                    highest(last_package_number(audit_folder), last_package_number(audit_folder / kSentFolder)), true};
  if (auto written = write_audit_state(audit_folder / kAuditStateFile, saved); !written)
    return std::unexpected(std::move(written.error()));

  std::string logs_note;
  // Collected after the audit steps, so their log lines can be included; the "finished" line below
  // is logged too late for errors.log. Without any logs no file is written.
  if (std::string logs = collect_error_logs(); !logs.empty()) {
    // The audit is recorded by now, so the pass does not fail for the logs;
    // but a drive without them must not look complete.
    if (auto written = write_text_file(target / "errors.log", logs); !written) {
      log_error("audit: local audit could not write errors.log: " + written.error());
      logs_note = "errors.log not written: " + written.error();
    }
  }

  // Added only now, because the note claims both the copies and the request, and an earlier
  // failure would have returned already.
  notes.push_back(std::to_string(*copied) + " audit packages and " + uid + ".arp copied to " + target.string());
  if (!logs_note.empty()) notes.push_back(std::move(logs_note));
  std::string summary;
  // The separator goes in front of each note except the first, so a single note stands without ";
  // ".
  for (const std::string& note : notes) summary += (summary.empty() ? "" : "; ") + note;
  log_error("audit: local audit finished: " + summary);
  return summary;
}

}  // namespace vesk
