#include "lpfr/secure_element.h"

#include "card/card.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/simulator.h"

namespace vesk {

std::unique_ptr<SecureElement> open_secure_element(SecureElementMode mode, const std::filesystem::path& data_dir) {
  switch (mode) {
    case SecureElementMode::simulator:
      return std::make_unique<Simulator>(data_dir);
    case SecureElementMode::external:
      return std::make_unique<NoSecureElement>();
    case SecureElementMode::card:
    case SecureElementMode::vpfrcard:
      break;
  }
  // The card reads its mrc prefix and reader from config.json itself.
  return create_card(data_dir);
}

}  // namespace vesk
