/*
 * Binds three key names to the members of a local Manifest, then lets the shared record reader
 * fill them or refuse the text.
 */
#include "update/manifest.h"

#include <vector>

#include "lib/json_record.h"

namespace vesk {

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  Manifest m;
  std::vector<lpfr::RecordField> fields{
      {"version", &m.version},
      {"url", &m.url},
      {"signature", &m.signature},
  };
  if (auto ok = lpfr::read_record_document(text, "Manifest", fields); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace vesk
