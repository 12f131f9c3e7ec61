#include "base/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "lib/unicode.h"

namespace vesk {
namespace {

TEST(MessageTable, KeysAreUniqueInTheirFixedOrder) {
  const std::vector<std::string_view> expected = {
      "api.origin_denied", "api.env_test_with_production_card",
      "api.env_production_with_test_card", "api.unknown", "api.invalid", "api.language",
      "api.storage", "api.request_fenced", "api.local_only", "api.settings_invalid",
      "api.save_failed", "cfg.port", "cfg.simulator", "cfg.origin", "upd.no_key",
      "upd.check_failed", "upd.manifest", "upd.https", "upd.download", "upd.save", "upd.replace",
      "upd.key_bad", "upd.sig_bad", "upd.sig_wrong", "upd.installed", "upd.latest", "upd.packaged", "tray.open",
      "tray.settings", "tray.update", "tray.quit", "ui.sub", "ui.state", "ui.version",
      "ui.manufacturer", "ui.contact", "ui.element", "ui.invoices", "ui.update", "ui.check",
      "ui.access", "ui.el_absent", "ui.origins", "ui.origins_hint", "ui.service", "ui.port",
      "ui.restart_hint", "ui.signing", "ui.card", "ui.vpfr_card", "ui.el_vpfr", "ui.serial",
      "ui.audit", "ui.audit_state", "ui.errors", "ui.errors_link", "ui.local_audit",
      "ui.local_audit_hint", "ui.local_audit_run", "ui.local_audit_started",
      "ui.local_audit_done", "ui.local_audit_failed", "api.vpfr_unreachable", "ui.external",
      "ui.external_url", "ui.reader", "ui.network", "ui.network_hint", "ui.reader_auto",
      "ui.reader_missing", "ui.reader_hint", "ui.external_hint", "ui.el_external",
      "cfg.external_url", "api.external_unreachable", "api.external_not_set", "ui.simulator",
      "ui.autostart", "ui.language", "ui.save", "ui.saved", "ui.restarting", "ui.checking",
      "ui.not_checked", "ui.not_set", "ui.el_simulator", "ui.el_card", "ui.el_pin",
      "ui.no_response"};
  ASSERT_EQ(expected.size(), 89u);
  std::vector<std::string_view> keys;
  for (const MessageRow& row : message_table()) keys.push_back(row.key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());
}

// Every row has a text in both languages, valid UTF-8, without stray blanks,
// and the two languages keep the same placeholders.
TEST(MessageTable, EveryRowHasBothTexts) {
  for (const MessageRow& row : message_table()) {
    SCOPED_TRACE(std::string(row.key));
    for (std::string_view text : {row.sr, row.en}) {
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(lpfr::is_valid_utf8(text));
      // Trimming must change nothing, so a blank or line break at either end of a text fails.
      EXPECT_EQ(lpfr::trim_white_space(text), text);
    }
    for (std::string_view placeholder : {"{w}", "{s}", "{r}"}) {
      // Both sides ask whether the placeholder is absent, so the row passes when both texts have
      // it or both lack it; how often it occurs is not compared. {JID} and {UID} are not in the
      // list because they differ between the languages on purpose.
      EXPECT_EQ(row.sr.find(placeholder) == std::string_view::npos,
                row.en.find(placeholder) == std::string_view::npos);
    }
  }
}

// One row as the test expects it, written out separately from the table so that the two can
// disagree.
struct TextCase {
  std::string_view key;
  std::string_view sr;
  std::string_view en;
};

// Each text is fetched through message_text(), so the choice of language is tested together with
// the wording: swapped columns would fail on every row whose texts differ.
TEST(MessageTable, FixedTextsWordForWord) {
  const TextCase cases[] = {
      {"api.storage", "Račun nije sačuvan", "The receipt was not stored"},
      {"api.origin_denied", "Ova adresa nema dozvolu da koristi lokalni servis.",
       "This address is not allowed to use the local service."},
      {"api.env_production_with_test_card",
       "U čitaču je test (sandbox) kartica: računi ne bi bili fiskalni. Ubacite produkcionu "
       "karticu Poreske uprave.",
       "The reader holds a test (sandbox) card: receipts would not be fiscal. Insert the "
       "production Tax Administration card."},
      {"api.external_not_set",
       "Adresa L-PFR-a nije podešena; otvorite podešavanja Lumivane Vesk-a.",
       "L-PFR address is not set; open the Lumivane Vesk settings."},
      {"cfg.origin", "Adresa mora početi sa https://", "The address must start with https://"},
      {"upd.installed", "Instalirana je nova verzija, program se ponovo pokreće",
       "A new version was installed, the program is restarting"},
      {"tray.update", "Proveri ažuriranje", "Check for updates"},
      {"ui.local_audit_failed", "Lokalno ishčitavanje nije uspelo", "The local audit failed"},
      {"ui.audit_state",
       "čeka slanje: {w}, poslato i čeka dokaz o ishčitavanju: {s}, odbijeno: {r}",
       "waiting to be sent: {w}, sent and waiting for the proof of audit: {s}, refused: {r}"},
#ifdef _WIN32
      {"ui.local_audit_hint",
       "Bez interneta: umetnite USB disk ili SD karticu i upišite njenu oznaku (npr. E:\\). Vesk "
       "prvo izvrši komande iz datoteke {JID}.commands ako postoji, pa u folder {JID} kopira "
       "pakete za ishčitavanje i {JID}.arp. Te datoteke predajte Poreskoj upravi preko portala.",
       "Without internet: insert a USB drive or SD card and enter its letter (e.g. E:\\). Vesk "
       "first executes the commands in {UID}.commands if there is one, then copies the audit "
       "packages and {UID}.arp to the folder {UID}. Hand these files to the Tax Administration "
       "through its portal."},
#else
      {"ui.local_audit_hint",
       "Bez interneta: umetnite USB disk ili SD karticu i upišite folder u kome je otvoren (npr. "
       "/media/usb). Vesk prvo izvrši komande iz datoteke {JID}.commands ako postoji, pa u folder "
       "{JID} kopira pakete za ishčitavanje i {JID}.arp. Te datoteke predajte Poreskoj upravi "
       "preko portala.",
       "Without internet: insert a USB drive or SD card and enter the folder it is mounted on "
       "(e.g. /media/usb). Vesk first executes the commands in {UID}.commands if there is one, "
       "then copies the audit packages and {UID}.arp to the folder {UID}. Hand these files to the "
       "Tax Administration through its portal."},
#endif
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(message_text(Language::sr, c.key), c.sr);
    EXPECT_EQ(message_text(Language::en, c.key), c.en);
  }
}

// Covers both spellings of the mark, several marks in one text, an unknown uid and a text without
// marks. On Windows the expected result is the input itself.
TEST(MessageTable, CardUidTakesThePlaceOfItsMarks) {
  struct Case {
    std::string_view text;
    std::optional<std::string> uid;
    std::string_view want;
  };
  // The row whose uid is "{UID}" checks that inserted text is not searched again: the marks at 0
  // and 5 are each replaced once and the search ends at 10. A search that restarted at the
  // insertion would hang here instead of failing.
  const Case cases[] = {
#ifdef _WIN32
      {"{UID}.arp in {UID}", "AAAA0000", "{UID}.arp in {UID}"},
#else
      {"{UID}.commands, {UID}.arp, {UID}", "AAAA0000", "AAAA0000.commands, AAAA0000.arp, AAAA0000"},
      {"{JID}.arp u {JID}", "AAAA0000", "AAAA0000.arp u AAAA0000"},
      {"{UID}.arp in {UID}", std::nullopt, "UID.arp in UID"},
      {"{JID}.arp u {JID}", std::nullopt, "JID.arp u JID"},
      {"{UID}{UID}", "{UID}", "{UID}{UID}"},
#endif
      {"no marks", "AAAA0000", "no marks"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_card_uid(c.text, c.uid), c.want) << c.text;
  for (Language language : {Language::sr, Language::en}) {
    // Runs the real hints as well as made-up texts, so a mark misspelt in the table is caught too.
    const std::string hint = with_card_uid(message_text(language, "ui.local_audit_hint"), "AAAA0000");
#ifndef _WIN32
    // Any brace left over means a mark that with_card_uid() does not know.
    EXPECT_EQ(hint.find('{'), std::string::npos) << hint;
    // The drive letter belongs to the Windows wording; here the hint must speak of a folder.
    EXPECT_EQ(hint.find("E:\\"), std::string::npos) << hint;
    EXPECT_NE(hint.find("AAAA0000.arp"), std::string::npos) << hint;
#endif
  }
}

// Near misses of real keys: an unknown name, other capitals, a trailing blank, a bare prefix and
// the empty key. None may match a row, and each must come back unchanged in both languages.
TEST(MessageTable, KeyWithoutRowStandsForItself) {
  for (Language language : {Language::sr, Language::en}) {
    for (std::string_view key : {"api.nothing", "API.UNKNOWN", "api.unknown ", "ui.", ""}) {
      EXPECT_EQ(message_text(language, key), key);
    }
  }
  // The counter-check: the exact key does find its row, so the loop above does not pass merely
  // because every lookup fails.
  EXPECT_EQ(message_text(Language::en, "api.unknown"), "Unknown address.");
}

// With a detail the sentence gets ": " and the detail, without one nothing is added. A key without
// a row takes part in the same way, so "no.such.key" with "x" reads "no.such.key: x".
TEST(ApiError, TextWithAndWithoutDetail) {
  EXPECT_EQ(error_text(ApiError("api.storage"), Language::en), "The receipt was not stored");
  EXPECT_EQ(error_text(api_error_from_text("api.storage", "disk full"), Language::en),
            "The receipt was not stored: disk full");
  EXPECT_EQ(error_text(external_read_error(), Language::sr),
            "L-PFR na podešenoj adresi ne odgovara: read");
  EXPECT_EQ(error_text(ApiError("no.such.key", "x"), Language::sr), "no.such.key: x");
  // An empty detail is still a detail.
  EXPECT_EQ(error_text(api_error_from_text("ui.save", ""), Language::en), "Save: ");
}

TEST(ApiError, DetailsComeFromTheirSourcesUntranslated) {
  // The comparison uses ApiError's own equality, which covers both key and detail.
  EXPECT_EQ(api_error_from_io("api.save_failed", std::make_error_code(std::errc::permission_denied)),
            ApiError("api.save_failed", "Permission denied"));
  try {
    // The value after "port" is missing, so the parser throws at the closing brace. A real
    // exception is used because what() has to come from the library.
    const nlohmann::json value = nlohmann::json::parse("{\"port\": }");
    // Reached only if the parser accepts the text; without this line the test would then pass with
    // nothing checked.
    ADD_FAILURE() << "parse accepted " << value.dump();
  } catch (const nlohmann::json::exception& e) {
    const ApiError error = api_error_from_json("api.settings_invalid", e);
    // Compared with e.what() instead of a fixed sentence, so a new wording in the JSON library
    // does not break the test.
    EXPECT_EQ(error, ApiError("api.settings_invalid", e.what()));
    EXPECT_EQ(error_text(error, Language::en), std::string("Invalid settings: ") + e.what());
  }
  EXPECT_EQ(api_error_from_http("upd.download", "Failed to connect to x"),
            ApiError("upd.download", "Failed to connect to x"));
  EXPECT_EQ(external_read_error(), ApiError("api.external_unreachable", "read"));
}

}  // namespace
}  // namespace vesk
