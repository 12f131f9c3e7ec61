// The audit folders under the data directory and the small functions over
// them that the sealing, the service loop, the proof of audit, the local
// audit and the settings page share.
//
//   audit/             packages waiting for TaxCore, and state.json
//   audit/unsealed/    audit data not yet sealed
//   audit/sent/        packages TaxCore accepted
//   audit/rejected/    packages TaxCore refused (kept for ever)
//
//   for (const auto& package : list_audit_packages(data_dir / "audit")) ...
//   auto err = move_into_folder(package, data_dir / "audit" / "sent", package.filename());
//
// A package is named after the invoice number it was sealed from, whose last
// "-" part is the card's totalCounter: its package number.
#ifndef VESK_AUDIT_AUDIT_FOLDERS_H_
#define VESK_AUDIT_AUDIT_FOLDERS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

inline constexpr char kAuditFolder[] = "audit";  // under the data directory
inline constexpr char kUnsealedFolder[] = "unsealed";
inline constexpr char kSentFolder[] = "sent";
inline constexpr char kRejectedFolder[] = "rejected";
inline constexpr char kAuditStateFile[] = "state.json";

// An open folder listing for next_json_file.
class JsonFileListing {
 public:
  // A folder that cannot be opened lists nothing.
  explicit JsonFileListing(const std::filesystem::path& folder);

 private:
  friend std::optional<std::filesystem::path> next_json_file(JsonFileListing& listing);
  std::filesystem::directory_iterator it_;
};

// The next entry of the listing that is a regular file (links followed)
// with the extension exactly "json"; entries that cannot be read are
// skipped. None at the end.
[[nodiscard]] std::optional<std::filesystem::path> next_json_file(JsonFileListing& listing);

// Every such file of the folder, in the order the system lists them. Never
// fails: an unreadable folder is empty.
[[nodiscard]] std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder);

// The number after the last "-" of the file stem (the whole stem when it
// has none): an optional "+" and decimal digits within 64 bits. Anything
// else gives UINT64_MAX, so such files sort after every numbered one.
[[nodiscard]] std::uint64_t package_number(const std::filesystem::path& file);

// list_json_files without "state.json", stably sorted by package number.
[[nodiscard]] std::vector<std::filesystem::path> list_audit_packages(const std::filesystem::path& folder);

// The package number of the last package; none when there is no package.
[[nodiscard]] std::optional<std::uint64_t> last_package_number(const std::filesystem::path& folder);

// Creates `folder` with its parents and renames `file` to folder/new_name,
// replacing a file of that name. None on success, else the error's text;
// the file then stays where it was.
[[nodiscard]] std::optional<std::string> move_into_folder(const std::filesystem::path& file,
                                                          const std::filesystem::path& folder,
                                                          const std::filesystem::path& new_name);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_FOLDERS_H_
