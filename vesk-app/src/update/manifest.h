// The update manifest: the JSON body served at the update address, naming
// the offered executable and its minisign signature.
//
//   auto m = read_manifest(body);   // {"version": "0.2.0", "url": "https://…", "signature": "…"}
//   if (!m) status = error_text(api_error_from_text("upd.manifest", m.error()), lang);
#ifndef VESK_UPDATE_MANIFEST_H_
#define VESK_UPDATE_MANIFEST_H_

#include <expected>
#include <string>
#include <string_view>

namespace vesk {

struct Manifest {
  std::string version;    // compared by parse_version
  std::string url;        // of the offered executable
  std::string signature;  // the whole minisign signature file, four lines
};

// One JSON document: an object with the three keys (others ignored, a key
// twice or a missing key refused) or an array of the three texts in field
// order. The error is the JSON reader's text.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view text);

}  // namespace vesk

#endif  // VESK_UPDATE_MANIFEST_H_
