#include "base/messages.h"

#include <array>
#include <utility>

namespace vesk {
namespace {

#ifdef _WIN32
// The Serbian text marks the place of the uid with {JID} and the English one with {UID}.
// with_card_uid() knows exactly these two spellings, so a mark written in another way would reach
// the user as it stands. The doubled backslash is one character in the text.
constexpr std::string_view kLocalAuditHintSr =
    "Bez interneta: umetnite USB disk ili SD karticu i upišite njenu oznaku (npr. E:\\). Vesk "
    "prvo izvrši komande iz datoteke {JID}.commands ako postoji, pa u folder {JID} kopira pakete "
    "za ishčitavanje i {JID}.arp. Te datoteke predajte Poreskoj upravi preko portala.";
// messages_test.cc repeats both hints of each platform word for word, so a change of wording here
// has to be made there too.
constexpr std::string_view kLocalAuditHintEn =
    "Without internet: insert a USB drive or SD card and enter its letter (e.g. E:\\). Vesk "
    "first executes the commands in {UID}.commands if there is one, then copies the audit "
    "packages and {UID}.arp to the folder {UID}. Hand these files to the Tax Administration "
    "through its portal.";
#else
// A drive has no letter here: the user names the folder it is mounted on.
constexpr std::string_view kLocalAuditHintSr =
    "Bez interneta: umetnite USB disk ili SD karticu i upišite folder u kome je otvoren (npr. "
    "/media/usb). Vesk prvo izvrši komande iz datoteke {JID}.commands ako postoji, pa u folder "
    "{JID} kopira pakete za ishčitavanje i {JID}.arp. Te datoteke predajte Poreskoj upravi preko "
    "portala.";
// The three {UID} marks become the card's uid before display: with AAAA0000 the text speaks of
// AAAA0000.commands, AAAA0000.arp and the folder AAAA0000.
constexpr std::string_view kLocalAuditHintEn =
    "Without internet: insert a USB drive or SD card and enter the folder it is mounted on (e.g. "
    "/media/usb). Vesk first executes the commands in {UID}.commands if there is one, then copies "
    "the audit packages and {UID}.arp to the folder {UID}. Hand these files to the Tax "
    "Administration through its portal.";
#endif

// Keys are unique; the settings page reads the "ui." rows in this order. The
// api., cfg., upd. and tray. texts and the ui. texts with placeholders are
// fixed wording that clients and users see quoted; keep them byte for byte.
constexpr std::array<MessageRow, 89> kMessages{{
    {"api.origin_denied", "Ova adresa nema dozvolu da koristi lokalni servis.",
     "This address is not allowed to use the local service."},
    {"api.env_test_with_production_card",
     "Test Lumivane ne izdaje račune produkcionom karticom Poreske uprave. Za test koristite test "
     "(sandbox) karticu.",
     "The test Lumivane does not issue receipts with a production Tax Administration card. Use a "
     "test (sandbox) card."},
    {"api.env_production_with_test_card",
     "U čitaču je test (sandbox) kartica: računi ne bi bili fiskalni. Ubacite produkcionu karticu "
     "Poreske uprave.",
     "The reader holds a test (sandbox) card: receipts would not be fiscal. Insert the production "
     "Tax Administration card."},
    {"api.unknown", "Nepoznata adresa.", "Unknown address."},
    {"api.invalid", "Zahtev nije ispravan.", "The request is invalid."},
    {"api.language", "Traženi jezik računa nije podržan.",
     "The requested receipt language is not supported."},
    {"api.storage", "Račun nije sačuvan", "The receipt was not stored"},
    {"api.request_fenced", "Ovaj zahtev je opozvan i neće biti potpisan.",
     "This request was withdrawn and will not be signed."},
    {"api.local_only", "Podešavanja su dostupna samo sa ovog računara.",
     "Settings are available from this computer only."},
    {"api.settings_invalid", "Neispravna podešavanja", "Invalid settings"},
    {"api.save_failed", "Čuvanje nije uspelo", "Saving failed"},
    {"cfg.port", "Port mora biti 1024 ili veći.", "The port must be 1024 or higher."},
    {"cfg.simulator", "Simulator postoji samo u razvojnoj verziji programa.",
     "The simulator exists only in the development build."},
    {"cfg.origin", "Adresa mora početi sa https://", "The address must start with https://"},
    {"upd.no_key", "Ova verzija nema ključ za proveru ažuriranja.",
     "This version has no key to verify updates."},
    {"upd.check_failed", "Provera nije uspela", "The check failed"},
    {"upd.manifest", "Neispravan opis verzije", "Invalid version description"},
    {"upd.https", "Adresa nove verzije mora biti https.",
     "The new version must be downloaded over https."},
    {"upd.download", "Preuzimanje nije uspelo", "The download failed"},
    {"upd.save", "Čuvanje nije uspelo", "Saving failed"},
    {"upd.replace", "Zamena programa nije uspela", "Replacing the program failed"},
    {"upd.key_bad", "Neispravan ključ za proveru.", "Invalid verification key."},
    {"upd.sig_bad", "Neispravan potpis nove verzije.", "Invalid signature of the new version."},
    {"upd.sig_wrong", "Potpis nove verzije nije ispravan.",
     "The signature of the new version does not match."},
    {"upd.installed", "Instalirana je nova verzija, program se ponovo pokreće",
     "A new version was installed, the program is restarting"},
    {"upd.latest", "Imate najnoviju verziju.", "You have the latest version."},
    {"upd.packaged", "Nova verzija je dostupna preko menadžera paketa",
     "A new version is available through the package manager"},
    {"tray.open", "Otvori Lumivane", "Open Lumivane"},
    {"tray.settings", "Podešavanja", "Settings"},
    {"tray.update", "Proveri ažuriranje", "Check for updates"},
    {"tray.quit", "Izlaz", "Quit"},
    {"ui.sub", "Lokalni procesor fiskalnih računa (L-PFR)", "Local fiscal processor (L-PFR)"},
    {"ui.state", "Stanje", "Status"},
    {"ui.version", "Verzija", "Version"},
    {"ui.manufacturer", "Proizvođač", "Manufacturer"},
    {"ui.contact", "Kontakt", "Contact"},
    {"ui.element", "Bezbednosni element", "Secure element"},
    {"ui.invoices", "Izdati računi", "Receipts issued"},
    {"ui.update", "Ažuriranje", "Update"},
    {"ui.check", "Proveri ažuriranje", "Check for updates"},
    {"ui.access", "Pristup", "Access"},
    {"ui.el_absent", "kartica nije u čitaču", "no card in the reader"},
    {"ui.origins", "Dozvoljene adrese veb aplikacija", "Allowed web application origins"},
    {"ui.origins_hint",
     "Jedna adresa po redu, svaka počinje sa https://. Samo veb aplikacije sa ovih adresa mogu da "
     "koriste lokalni servis.",
     "One address per line, each starting with https://. Only web applications at these "
     "addresses may use the local service."},
    {"ui.service", "Servis", "Service"},
    {"ui.port", "Port", "Port"},
    {"ui.restart_hint", "Posle promene porta, jezika ili pristupa iz mreže program se ponovo pokreće.",
     "Changing the port, the language or network access restarts the program."},
    {"ui.signing", "Način potpisivanja", "Signing mode"},
    {"ui.card", "Kartica Poreske uprave u ovom računaru",
     "Tax Administration card in this computer"},
    {"ui.vpfr_card", "V-PFR sa karticom u ovom računaru", "V-PFR with the card in this computer"},
    {"ui.el_vpfr", "V-PFR sa karticom", "V-PFR with the card"},
    {"ui.serial", "Serijski broj (MRC)", "Serial number (MRC)"},
    {"ui.audit", "Ishčitavanje", "Audit"},
    {"ui.audit_state",
     "čeka slanje: {w}, poslato i čeka dokaz o ishčitavanju: {s}, odbijeno: {r}",
     "waiting to be sent: {w}, sent and waiting for the proof of audit: {s}, refused: {r}"},
    {"ui.errors", "Greške", "Errors"},
    {"ui.errors_link", "Preuzmi dnevnik grešaka", "Download the error log"},
    {"ui.local_audit", "Lokalno ishčitavanje", "Local audit"},
    {"ui.local_audit_hint", kLocalAuditHintSr, kLocalAuditHintEn},
    {"ui.local_audit_run", "Pokreni lokalno ishčitavanje", "Run the local audit"},
    {"ui.local_audit_started", "Lokalno ishčitavanje je u toku…", "The local audit is running…"},
    {"ui.local_audit_done", "Lokalno ishčitavanje je završeno", "The local audit is finished"},
    {"ui.local_audit_failed", "Lokalno ishčitavanje nije uspelo", "The local audit failed"},
    {"api.vpfr_unreachable", "V-PFR ne odgovara", "The V-PFR does not answer"},
    {"ui.external", "Drugi L-PFR na mreži", "Another L-PFR on the network"},
    {"ui.external_url", "Adresa drugog L-PFR-a", "Address of the other L-PFR"},
    {"ui.reader", "Čitač kartica", "Card reader"},
    {"ui.network", "Dozvoli pristup sa drugih računara u mreži",
     "Allow access from other computers on the network"},
    {"ui.network_hint",
     "Servis tada prima zahteve na svim mrežnim adresama ovog računara, a ne samo na 127.0.0.1.",
     "The service then accepts requests on every network address of this computer, not only on "
     "127.0.0.1."},
    {"ui.reader_auto", "Prvi dostupan čitač", "First available reader"},
    {"ui.reader_missing", "nije priključen", "not connected"},
    {"ui.reader_hint", "Izaberite čitač samo ako je na računar priključeno više čitača.",
     "Choose a reader only when more than one is connected to this computer."},
    {"ui.external_hint",
     "Za drugi L-PFR: adresa na koju se prosleđuju zahtevi, npr. http://192.168.1.10:17431",
     "For another L-PFR: the address that requests are forwarded to, e.g. "
     "http://192.168.1.10:17431"},
    {"ui.el_external", "Drugi L-PFR", "Another L-PFR"},
    {"cfg.external_url", "Unesite adresu L-PFR-a koja počinje sa http:// ili https://.",
     "Enter the L-PFR address, starting with http:// or https://."},
    {"api.external_unreachable", "L-PFR na podešenoj adresi ne odgovara",
     "The L-PFR at the configured address does not answer"},
    {"api.external_not_set", "Adresa L-PFR-a nije podešena; otvorite podešavanja Lumivane Vesk-a.",
     "L-PFR address is not set; open the Lumivane Vesk settings."},
    {"ui.simulator", "Simulator (samo za razvoj)", "Simulator (development only)"},
    {"ui.autostart", "Pokreni automatski pri prijavljivanju", "Start automatically at sign-in"},
    {"ui.language", "Jezik", "Language"},
    {"ui.save", "Sačuvaj", "Save"},
    {"ui.saved", "Podešavanja su sačuvana.", "The settings were saved."},
    {"ui.restarting", "Podešavanja su sačuvana; program se ponovo pokreće…",
     "The settings were saved; the program is restarting…"},
    {"ui.checking", "Provera je u toku…", "Checking…"},
    {"ui.not_checked", "Još nije provereno", "Not checked yet"},
    {"ui.not_set", "Nije podešeno", "Not set"},
    {"ui.el_simulator", "Simulator", "Simulator"},
    {"ui.el_card", "Kartica Poreske uprave", "Tax Administration card"},
    {"ui.el_pin", "potreban je PIN", "PIN required"},
    {"ui.no_response", "Lokalni servis ne odgovara.", "The local service does not answer."},
}};

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it and the views in its rows.
std::span<const MessageRow> message_table() { return kMessages; }

// Walks the table from the top and stops at the first equal key, which is why the keys must be
// unique: a second row with the same key would never be reached. The comparison is exact, so
// "API.UNKNOWN" or "api.unknown " with a trailing blank finds nothing. On a miss the result points
// at the caller's own characters, so a key held in a temporary string must outlive the result.
std::string_view message_text(Language language, std::string_view key) {
  for (const MessageRow& row : kMessages) {
    if (row.key == key) {  // string_view compares sizes before bytes
      // Every value other than en selects Serbian, so a language added to the enum would show
      // Serbian until this line handles it.
      std::string_view text = language == Language::en ? row.en : row.sr;
      // A row whose text is empty in this language gives its key too, so a gap in the table stays
      // visible.
      return text.empty() ? key : text;
    }
  }
  // No row matched. An empty key also ends here and gives an empty text.
  return key;
}

// Joins text and detail at display time. The key "upd.save" with the detail "disk full" gives
// "Saving failed: disk full" in English and "Čuvanje nije uspelo: disk full" in Serbian; the
// detail is the same in both.
std::string error_text(const ApiError& error, Language language) {
  // Copied into a string of its own, because the view may point into error.key and the detail is
  // appended to it.
  std::string text(message_text(language, error.key));
  // Tests whether a detail is present, not whether it has characters: an empty detail still adds
  // the colon and the blank, as in "Save: ".
  if (error.detail) {
    text += ": ";
    text += *error.detail;
  }
  return text;
}

// what() belongs to the exception, so its text is copied into the ApiError, which can then outlive
// the catch block.
ApiError api_error_from_json(std::string_view key, const std::exception& error) {
  return ApiError(key, error.what());
}

// The text is taken by value and moved on, so a caller that passes a temporary or moves its string
// pays for no copy. The key is copied into the ApiError.
ApiError api_error_from_http(std::string_view key, std::string client_error) {
  return ApiError(key, std::move(client_error));
}

// Does the same as api_error_from_http(); the separate name tells the reader of a call where the
// detail came from.
ApiError api_error_from_text(std::string_view key, std::string text) {
  return ApiError(key, std::move(text));
}

// message() asks the category stored in the code for the text, so the number must be paired with
// the right category: an errno value belongs with the system or generic category.
ApiError api_error_from_io(std::string_view key, const std::error_code& error) {
  return ApiError(key, error.message());
}

// Shares its key with the case where the other L-PFR does not answer, so the user reads the same
// sentence; the detail "read" is what tells the two apart.
ApiError external_read_error() { return ApiError("api.external_unreachable", "read"); }

// Takes no language and has no row in the table, so the name is English whatever language is
// configured. It is a literal and stays valid for the whole run.
std::string_view computer_clock_name() {
#ifdef _WIN32
  return "the Windows time";
#else
  return "the computer's clock";
#endif
}

// The module is named only in the branch that uses PKCS#11. The Windows branch ignores the
// parameter, hence the maybe_unused, which keeps both builds free of a warning.
std::string card_certificate_missing_text([[maybe_unused]] std::string_view module) {
#ifdef _WIN32
  return "the card's certificate is not in the Windows store yet (Windows reads it when the card is inserted)";
#else
  // The view is turned into a string first, because a literal and a string_view cannot be joined
  // with +.
  return "the card's certificate is not in the PKCS#11 module " + std::string(module) +
         " yet (the module reads it when the card is inserted)";
#endif
}

// The text usually comes from the constant table, so the marks are replaced in a copy. A text
// without marks comes back unchanged, and so does every text in a Windows build.
std::string with_card_uid(std::string_view text, [[maybe_unused]] const std::optional<std::string>& uid) {
  std::string out(text);
#ifndef _WIN32
  // One pass for each spelling, so the caller need not know which language the text is in.
  for (std::string_view mark : {std::string_view("{JID}"), std::string_view("{UID}")}) {
    // Unknown: the bare word, as a name the user can read.
    const std::string value = uid ? *uid : std::string(mark.substr(1, 3));
    // The search goes on behind the inserted value, not at its start. With AAAA0000, "{JID}.arp u
    // {JID}" is replaced at 0, searched again from 8, replaced at 15 and searched from 23, the
    // end. If the search restarted at the same place, a uid that itself contains the mark would be
    // found again and again and the loop would not end.
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
#endif
  return out;
}

}  // namespace vesk
