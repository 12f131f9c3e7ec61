// The settings page and its /ui/ endpoints, for requests the router has
// already found local.
//
//   GET  /                 the page (served_settings_page)
//   GET  /ui/state         ui_state_response
//   GET  /ui/errors        every daily error log as one download
//   POST /ui/config        validate, save and apply new settings
//   POST /ui/update        one update check, then ui_state_response
//   POST /ui/local-audit   the local audit to a folder
//
// Everything here runs on the server thread, one request at a time. The
// element factory, the update check and the local audit come in as
// SettingsActions from start-up; an empty one means: an update check changes
// nothing, a local audit fails as not available, the element is not rebuilt.
#ifndef VESK_API_SETTINGS_H_
#define VESK_API_SETTINGS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/api_types.h"
#include "base/language.h"
#include "lpfr/secure_element.h"
#include "lpfr/service_state.h"

namespace vesk {

// One update check: stores its outcome in update_status and may request a
// restart. Runs on the caller's thread and takes the state mutex itself.
using CheckForUpdate = std::function<void(ServiceState&)>;
// One local audit pass to `folder` (already trimmed): the summary text, or
// the error text that ended it. Takes the state mutex only for card steps.
using RunLocalAudit =
    std::function<std::expected<std::string, std::string>(ServiceState&, const std::filesystem::path& folder)>;

// What the settings endpoints reach beyond the state.
struct SettingsActions {
  ElementFactory open_element;  // a new element after a mode or reader change
  CheckForUpdate check_for_update;
  RunLocalAudit run_local_audit;
};

// `path` is the request path before '?', exact. `language` is the one the
// router read for this request. Takes the state mutex itself where it needs
// it.
ApiReply handle_settings_request(ServiceState& state, const SettingsActions& actions,
                                 const ApiRequest& request, std::string_view path, Language language);

// 200 with the settings state object (keys in ascending byte order). Holds
// the state mutex for its whole run, PC/SC reader listing and journal read
// included. Every part that cannot be read gives its fallback.
ApiReply ui_state_response(ServiceState& state);

// The counts that the settings state shows of data_dir/audit.
struct AuditCounts {
  std::uint64_t waiting = 0;  // packages in audit/ (not state.json) + files in audit/unsealed
  std::uint64_t sent = 0;     // JSON files in audit/sent
  std::uint64_t rejected = 0; // JSON files in audit/rejected
  std::int64_t lastAuditStart = 0;  // from audit/state.json, 0 when missing or unreadable
};

// Never fails: a folder that cannot be listed counts 0. A file counts when
// it is a regular file (links followed) whose extension is exactly "json".
AuditCounts audit_counts(const std::filesystem::path& audit_dir);

// lastAuditStart of an audit state file, 0 when it is missing or does not
// read as the audit state record.
std::int64_t last_audit_start(const std::filesystem::path& state_file);

// The failure a local audit gives while none is installed.
inline constexpr std::string_view kLocalAuditUnavailable = "local audit is not available in this build";

}  // namespace vesk

#endif  // VESK_API_SETTINGS_H_
