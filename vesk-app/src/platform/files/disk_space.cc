#include "platform/files/disk_space.h"

namespace vesk {

std::expected<std::uintmax_t, std::error_code> available_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  std::error_code ec;
  // The data folder is made on its first write; until then its parent's
  // file system is the one that will hold it.
  while (!std::filesystem::exists(probe, ec) && probe.has_relative_path()) {
    probe = probe.parent_path();
    if (probe.empty()) probe = ".";
  }
  const std::filesystem::space_info info = std::filesystem::space(probe, ec);
  if (ec) return std::unexpected(ec);
  return info.available;
}

}  // namespace vesk
