// Reading an HTTP request from a peer's bytes, as a connection of the local
// server reads it. The first input byte sets how many bytes the peer sends
// per read (1 to 256), so that requests are also cut at every boundary; the
// rest is what it sends. Besides not failing on any input:
//  - a body is never longer than the limit;
//  - the method is upper-cased and the header names lower-cased;
//  - the request reads the same however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api_types.h"
#include "api/http_server.h"
#include "check.h"

namespace {

bool has_upper(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool has_lower(std::string_view text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool same(const vesk::ApiRequest& a, const vesk::ApiRequest& b) {
  return a.method == b.method && a.path == b.path && a.body == b.body && a.headers == b.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto cut = vesk::read_request_bytes(bytes, piece);
  auto whole = vesk::read_request_bytes(bytes);
  FUZZ_CHECK(cut.has_value() == whole.has_value());
  if (!whole) return 0;
  FUZZ_CHECK(same(*cut, *whole));
  FUZZ_CHECK(whole->body.size() <= vesk::kMaxRequestBody);
  FUZZ_CHECK(!has_lower(whole->method));
  for (const auto& [name, value] : whole->headers) FUZZ_CHECK(!has_upper(name));
  return 0;
}
