// The language of every user-facing text (settings page, tray, error
// replies): Serbian in Latin script or English. Receipts are always Serbian
// Cyrillic and log lines always English; neither depends on this.
#ifndef VESK_BASE_LANGUAGE_H_
#define VESK_BASE_LANGUAGE_H_

#include <cstdint>

namespace vesk {

// Written in config.json by name ("sr", "en"); the numbers are the stored
// order and must not change.
enum class Language : std::uint8_t {
  sr = 0,
  en = 1,
};

}  // namespace vesk

#endif  // VESK_BASE_LANGUAGE_H_
