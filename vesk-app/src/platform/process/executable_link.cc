// executable_path_from_link of process.h: text only, the same on every
// system.
#include <string_view>
#include <system_error>

#include "platform/process/process.h"

namespace vesk::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

std::filesystem::path executable_path_from_link(const std::string& link_text) {
  std::error_code ec;
  if (link_text.ends_with(kDeletedSuffix) && !std::filesystem::exists(link_text, ec)) {
    return link_text.substr(0, link_text.size() - kDeletedSuffix.size());
  }
  return link_text;
}

}  // namespace vesk::platform
