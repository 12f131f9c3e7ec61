// "--card-info": the card's diagnostics on standard output.
#ifndef VESK_CARD_DIAGNOSTICS_H_
#define VESK_CARD_DIAGNOSTICS_H_

#include <filesystem>
#include <ostream>

namespace vesk {

// Prints the report and gives the exit code (always 0).
int run_card_diagnostics(const std::filesystem::path& data_dir, std::ostream& out);

}  // namespace vesk

#endif  // VESK_CARD_DIAGNOSTICS_H_
