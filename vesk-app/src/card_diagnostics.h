// The "--card-info" report: what the inserted TaxCore card says about
// itself, printed without starting the service.
//
//   if (has_card_info_switch(words)) return run_card_diagnostics(data_dir, std::cout);
//
// Always works on a card object, whatever mode the settings name; the mrc
// and reader settings come from config.json. Runs beside a running instance:
// the card is shared through PC/SC's shared connection and transactions.
// Writes nothing to the error log (lines of the card code go to standard
// error only). The only files it may write are the device key when it is
// missing and taxcore.json after a refresh.
//
// REQUIRES: no other thread of the process exists yet (it unsets the error
// log's folder for its run).
#ifndef VESK_CARD_DIAGNOSTICS_H_
#define VESK_CARD_DIAGNOSTICS_H_

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace vesk {

// Prints the report to `out`; the process's exit code, always 0.
int run_card_diagnostics(const std::filesystem::path& data_dir, std::ostream& out);

// "2025-03-01T00:00:00+00:00"; "" for an instant outside the years 0 to 9999.
std::string format_rfc3339_utc(std::int64_t unix_seconds);

}  // namespace vesk

#endif  // VESK_CARD_DIAGNOSTICS_H_
