#include "card_diagnostics.h"

namespace vesk {

int run_card_diagnostics(const std::filesystem::path&, std::ostream&) { return 0; }

}  // namespace vesk
