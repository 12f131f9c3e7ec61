// The settings page: one self-contained HTML document (inline style, script
// and icon; nothing is loaded from elsewhere) that learns everything it shows
// from GET /ui/state.
//
// The script fills values only through textContent, value and DOM
// properties, never through markup, so texts from the state (reader names,
// origins, the update outcome) cannot inject HTML.
#ifndef VESK_API_SETTINGS_PAGE_H_
#define VESK_API_SETTINGS_PAGE_H_

#include <string>
#include <string_view>

namespace vesk {

// The document as stored, with the simulator among the signing modes.
std::string_view settings_page_document();

// The option that the served page never offers.
inline constexpr std::string_view kSimulatorOption =
    R"(<option value="simulator" data-t="ui.simulator"></option>)";

// The document with every occurrence of kSimulatorOption removed.
std::string served_settings_page();

}  // namespace vesk

#endif  // VESK_API_SETTINGS_PAGE_H_
