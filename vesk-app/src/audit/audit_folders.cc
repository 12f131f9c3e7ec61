#include "audit/audit_folders.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "lib/unicode.h"
#include "platform/files/file_io.h"

namespace vesk {
namespace {

// Doubles as the overflow bound in package_number, so a real 18446744073709551615 cannot be told
// from a name without a number.
constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();

// The text after the last "." of the name; a name whose only "." is its
// first character (".json") has no extension.
bool has_json_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The error_code overload keeps a missing folder from throwing. The default iterator returned
// instead equals the end iterator, so next_json_file stops at once.
std::filesystem::directory_iterator open_listing(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  return it;
}

}  // namespace

JsonFileListing::JsonFileListing(const std::filesystem::path& folder) : it_(open_listing(folder)) {}

std::optional<std::filesystem::path> next_json_file(JsonFileListing& listing) {
  std::error_code ec;
  auto& it = listing.it_;
  while (it != std::filesystem::directory_iterator()) {
    const std::filesystem::directory_entry& entry = *it;
    // Path and file type are taken before the increment, because entry refers into the iterator
    // and does not survive it.
    std::filesystem::path path = entry.path();
    bool regular = entry.is_regular_file(ec) && !ec;
    it.increment(ec);
    if (ec) it = std::filesystem::directory_iterator();  // the rest of the listing is lost
    if (regular && has_json_extension(path.filename().string())) return path;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  JsonFileListing listing(folder);
  while (auto next = next_json_file(listing)) files.push_back(std::move(*next));
  return files;
}

std::uint64_t package_number(const std::filesystem::path& file) {
  const std::string stem = file.stem().string();
  if (stem.empty() || !lpfr::is_valid_utf8(stem)) return kNoNumber;
  std::size_t dash = stem.rfind('-');
  std::string_view digits = dash == std::string::npos ? std::string_view(stem)
                                                      : std::string_view(stem).substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kNoNumber;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kNoNumber;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits in 64
    // bits, a 6 does not.
    if (value > (kNoNumber - digit) / 10) return kNoNumber;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::filesystem::path> list_audit_packages(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files = list_json_files(folder);
  std::erase_if(files, [](const std::filesystem::path& p) { return p.filename() == kAuditStateFile; });
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> keyed;
  keyed.reserve(files.size());
  // std::move is just a cast here; the path is moved inside emplace_back, after package_number has
  // read f.
  for (auto& f : files) keyed.emplace_back(package_number(f), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [number, path] : keyed) files.push_back(std::move(path));
  return files;
}

std::optional<std::uint64_t> last_package_number(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> packages = list_audit_packages(folder);
  if (packages.empty()) return std::nullopt;
  // A single file without a number sorts last and makes this UINT64_MAX, whatever numbers the
  // others have.
  return package_number(packages.back());
}

std::optional<std::string> move_into_folder(const std::filesystem::path& file,
                                            const std::filesystem::path& folder,
                                            const std::filesystem::path& new_name) {
  if (auto made = create_private_directories(folder); !made) return folder.string() + ": " + made.error().message();
  std::error_code ec;
  std::filesystem::path target = folder / new_name;
  std::filesystem::rename(file, target, ec);
  if (ec) return file.string() + ": " + ec.message();
  // Both names on the disk before the move counts: a package that came back
  // to the folder it left would be sent again.
  if (auto synced = sync_directory(folder); !synced) return folder.string() + ": " + synced.error().message();
  const std::filesystem::path from = file.parent_path();
  if (!from.empty() && from != folder) {
    if (auto synced = sync_directory(from); !synced) return from.string() + ": " + synced.error().message();
  }
  return std::nullopt;
}

}  // namespace vesk
