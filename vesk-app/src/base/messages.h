// Every text the program shows a user or returns in an error reply, looked up
// by a dotted key ("api.storage", "ui.save") in the configured language.
//
//   ApiError e = api_error_from_io("api.save_failed", ec);
//   reply.body = error_text(e, config.language);  // "Saving failed: ..."
//
// A key without a row stands for itself, so a missing text shows up as its
// key instead of as an empty label. Details (operating-system, HTTP client and
// JSON reader texts) are never translated.
//
// Thread-safety: the table is constant; every function may be called from any
// thread.
#ifndef VESK_BASE_MESSAGES_H_
#define VESK_BASE_MESSAGES_H_

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/language.h"

namespace vesk {

struct MessageRow {
  std::string_view key;
  std::string_view sr;  // Serbian, Latin script
  std::string_view en;
};

// The rows in their fixed order (89 of them, keys unique). The settings page
// walks them to send every "ui." text.
std::span<const MessageRow> message_table();

// The text of `key` in `language`, or `key` itself when no row has exactly
// that key. The result borrows from the table or from `key`.
std::string_view message_text(Language language, std::string_view key);

// A user-visible failure: a message key and, optionally, an untranslated
// detail shown after it as "{text}: {detail}".
struct ApiError {
  explicit ApiError(std::string_view message_key) : key(message_key) {}
  ApiError(std::string_view message_key, std::string detail_text)
      : detail(std::move(detail_text)), key(message_key) {}

  std::optional<std::string> detail;
  std::string key;

  bool operator==(const ApiError&) const = default;
};

// The key's text alone, or "{text}: {detail}".
[[nodiscard]] std::string error_text(const ApiError& error, Language language);

// JSON that cannot be read: the detail is the reader's own message (what()).
[[nodiscard]] ApiError api_error_from_json(std::string_view key, const std::exception& error);

// A failed HTTP request: the detail is the HTTP client's description of the
// transport failure (platform::HttpClient's error text).
[[nodiscard]] ApiError api_error_from_http(std::string_view key, std::string client_error);

// The text itself as detail.
[[nodiscard]] ApiError api_error_from_text(std::string_view key, std::string text);

// A file or network I/O failure: the detail is the operating system's text.
[[nodiscard]] ApiError api_error_from_io(std::string_view key, const std::error_code& error);

// The external L-PFR answered, but its body could not be read.
[[nodiscard]] ApiError external_read_error();

// Texts that name the operating system's own parts follow the system the
// program is built for: a Windows build names Windows, its certificate store
// and drive letters; the Linux build the computer's clock, the PKCS#11
// module and a mount point (the ui.local_audit_hint row).

// What the user corrects when the clock is off: "the Windows time" on
// Windows, "the computer's clock" on Linux.
std::string_view computer_clock_name();

// No certificate of the card's uid was found through `module` (the PKCS#11
// module that was asked; Windows asks its certificate store instead).
[[nodiscard]] std::string card_certificate_missing_text(std::string_view module);

// On Linux, `text` with "{JID}" and "{UID}" replaced by the card's uid, or by
// the bare words "JID" and "UID" when no uid is known; a Windows build shows
// the marks as they stand.
[[nodiscard]] std::string with_card_uid(std::string_view text, const std::optional<std::string>& uid);

}  // namespace vesk

#endif  // VESK_BASE_MESSAGES_H_
