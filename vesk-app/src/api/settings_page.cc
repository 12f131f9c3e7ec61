/*
 * Holds the settings page as one string literal and hands it out in two forms, as stored and
 * without the simulator option. The markup carries no visible text of its own for its labels: the
 * script fetches /ui/state, show() keeps the texts of that reply and then writes labels and values
 * from it. Saving posts the whole form to /ui/config and either loads the state again or, on a
 * restart, moves to the new port after 2.5 seconds. An update check draws its reply directly, as
 * that reply is a state object too.
 */
#include "api/settings_page.h"

namespace vesk {
namespace {

// The local-audit folder's example: a drive letter on Windows, a mount point
// here (as in the ui.local_audit_hint text).
#ifdef _WIN32
#define VESK_LOCAL_AUDIT_FOLDER_EXAMPLE "E:\\"
#else
// Has to be a macro that expands to a string literal: the document is built from three
// neighbouring literals, raw text, this example and raw text again, and the language joins
// literals but not constants. The example is an ordinary literal, so its escapes are worked out,
// while the raw parts around it stay as typed. It lands inside the double-quoted placeholder
// attribute of the folder input, so a new value must hold no double quote, which would end the
// attribute early.
#define VESK_LOCAL_AUDIT_FOLDER_EXAMPLE "/media/usb"
#endif

// Every visible label carries its message key in data-t; the script gives it
// the text of that key from the state. The document stays in Serbian ("sr")
// until the first state arrives.
constexpr std::string_view kDocument = R"page(<!DOCTYPE html>
<html lang="sr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; form-action 'none'; base-uri 'none'">
<title>Lumivane Vesk</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Crect width='32' height='32' rx='7' fill='%23245b8f'/%3E%3Cpath d='M8 9l8 15 8-15' fill='none' stroke='%23fff' stroke-width='4' stroke-linecap='round' stroke-linejoin='round'/%3E%3C/svg%3E">
<style>
:root { color-scheme: light dark; --bg: #f5f6f8; --card: #ffffff; --fg: #1d2430; --muted: #5d6775;
  --line: #d9dde3; --accent: #245b8f; --accent-fg: #ffffff; --warn: #a33b00; --ok: #1e6b35; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #14181e; --card: #1d232b; --fg: #e6e9ee; --muted: #9aa4b1; --line: #333c47;
    --accent: #6aa6dd; --accent-fg: #0b1520; --warn: #ff9a62; --ok: #7fd49a; }
}
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 640px; margin: 0 auto; padding: 24px 16px 48px; }
h1 { font-size: 1.6em; margin: 0; }
.sub { margin: 2px 0 20px; color: var(--muted); }
section, fieldset { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
  padding: 14px 16px; margin: 0 0 16px; }
h2, legend { font-size: 1.1em; font-weight: 600; margin: 0 0 10px; padding: 0; }
fieldset legend { float: left; width: 100%; }
fieldset legend + * { clear: both; }
dl { display: grid; grid-template-columns: minmax(8em, max-content) 1fr; gap: 6px 14px; margin: 0 0 12px; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
.field { margin: 0 0 12px; }
.field > label { display: block; font-weight: 500; margin-bottom: 3px; }
.hint { display: block; color: var(--muted); font-size: 0.88em; margin-top: 3px; }
input[type=text], input[type=url], input[type=number], select, textarea { width: 100%; padding: 7px 8px;
  border: 1px solid var(--line); border-radius: 6px; background: var(--bg); color: var(--fg); font: inherit; }
textarea { min-height: 5em; resize: vertical; }
.check { display: flex; gap: 8px; align-items: baseline; font-weight: 500; }
button { font: inherit; padding: 7px 16px; border-radius: 6px; border: 1px solid var(--accent);
  background: var(--accent); color: var(--accent-fg); cursor: pointer; }
button:disabled { opacity: 0.6; cursor: default; }
a { color: var(--accent); }
.status { min-height: 1.45em; margin: 10px 0 0; }
.warn { color: var(--warn); font-weight: 600; }
.ok { color: var(--ok); }
</style>
</head>
<body>
<main>
<header>
<h1>Lumivane Vesk</h1>
<p class="sub" data-t="ui.sub"></p>
</header>

<section id="status">
<h2 data-t="ui.state"></h2>
<dl>
<dt data-t="ui.version"></dt><dd id="s-version"></dd>
<dt data-t="ui.manufacturer"></dt><dd id="s-manufacturer"></dd>
<dt data-t="ui.contact"></dt><dd><a id="s-website" target="_blank" rel="noopener noreferrer"></a>, <a id="s-email"></a></dd>
<dt data-t="ui.serial"></dt><dd id="s-serial"></dd>
<dt data-t="ui.element"></dt><dd id="s-element"></dd>
<dt data-t="ui.audit"></dt><dd id="s-audit"></dd>
<dt data-t="ui.errors"></dt><dd><a id="s-errors" href="/ui/errors" data-t="ui.errors_link"></a></dd>
<dt data-t="ui.invoices"></dt><dd id="s-invoices"></dd>
<dt data-t="ui.update"></dt><dd id="s-update"></dd>
</dl>
<button type="button" id="check" data-t="ui.check"></button>
</section>

<section id="local-audit" hidden>
<h2 data-t="ui.local_audit"></h2>
<p class="hint" data-t="ui.local_audit_hint"></p>
<div class="field"><input type="text" id="folder" placeholder=")page" VESK_LOCAL_AUDIT_FOLDER_EXAMPLE R"page(" autocomplete="off"></div>
<button type="button" id="run-audit" data-t="ui.local_audit_run"></button>
<p class="status" id="audit-status" role="status"></p>
</section>

<form id="settings">
<fieldset>
<legend data-t="ui.access"></legend>
<div class="field">
<label for="origins" data-t="ui.origins"></label>
<textarea id="origins" spellcheck="false"></textarea>
<span class="hint" data-t="ui.origins_hint"></span>
</div>
</fieldset>
<fieldset>
<legend data-t="ui.service"></legend>
<div class="field">
<label for="port" data-t="ui.port"></label>
<input type="number" id="port" min="1024" max="65535" required>
<span class="hint" data-t="ui.restart_hint"></span>
</div>
<div class="field">
<label for="mode" data-t="ui.signing"></label>
<select id="mode">
<option value="card" data-t="ui.card"></option>
<option value="vpfrcard" data-t="ui.vpfr_card"></option>
<option value="simulator" data-t="ui.simulator"></option>
<option value="external" data-t="ui.external"></option>
</select>
</div>
<div class="field card-only">
<label for="reader" data-t="ui.reader"></label>
<select id="reader"></select>
<span class="hint" data-t="ui.reader_hint"></span>
</div>
<div class="field">
<label for="external-url" data-t="ui.external_url"></label>
<input type="url" id="external-url" spellcheck="false">
<span class="hint" data-t="ui.external_hint"></span>
</div>
<div class="field card-only">
<label class="check"><input type="checkbox" id="network"><span data-t="ui.network"></span></label>
<span class="hint" data-t="ui.network_hint"></span>
</div>
<div class="field">
<label class="check"><input type="checkbox" id="autostart"><span data-t="ui.autostart"></span></label>
</div>
<div class="field">
<label for="language" data-t="ui.language"></label>
<select id="language">
<option value="sr">Srpski</option>
<option value="en">English</option>
</select>
</div>
<button type="submit" id="save" data-t="ui.save"></button>
<p class="status" id="save-status" role="status"></p>
</fieldset>
</form>
</main>
<script>
"use strict";
(function () {
  let texts = {};
  const $ = (id) => document.getElementById(id);

  // A key without a text stands for itself.
  function T(key) {
    const t = texts[key];
    return typeof t === "string" && t !== "" ? t : key;
  }

  function setStatus(el, text, kind) {
    el.textContent = text;
    el.className = kind ? "status " + kind : "status";
  }

  function post(path, body) {
    const init = { method: "POST", headers: { "Content-Type": "application/json", "X-Vesk-Ui": "1" } };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(path, init);
  }

  async function messageOf(reply) {
    try {
      const j = await reply.json();
      if (j && typeof j.message === "string") return j.message;
    } catch (e) { /* not JSON */ }
    return T("ui.no_response");
  }

  function fill(template, values) {
    let out = template;
    for (const [mark, value] of values) out = out.split(mark).join(String(value));
    return out;
  }

  function showElement(s) {
    const e = s.element;
    let text;
    if (e.external) {
      text = T("ui.el_external") + ": " + (s.config.externalUrl || T("ui.not_set"));
    } else {
      text = e.simulated ? T("ui.el_simulator") : e.vpfr ? T("ui.el_vpfr") : T("ui.el_card");
      if (!e.present) text += ", " + T("ui.el_absent");
      else if (e.pinRequired) text += ", " + T("ui.el_pin");
    }
    const el = $("s-element");
    el.textContent = text;
    el.classList.toggle("warn", !!e.simulated);
  }

  function fillReaders(names, current) {
    const select = $("reader");
    select.replaceChildren();
    const add = (value, label) => {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = label;
      select.appendChild(option);
    };
    add("", T("ui.reader_auto"));
    for (const name of names) add(name, name);
    if (current !== "" && !names.includes(current)) add(current, current + " (" + T("ui.reader_missing") + ")");
    select.value = current;
  }

  function show(s) {
    texts = s.texts || {};
    const c = s.config;
    const a = s.about;
    document.documentElement.lang = c.language;
    for (const el of document.querySelectorAll("[data-t]")) el.textContent = T(el.dataset.t);

    $("s-version").textContent = a.product + " " + a.version;
    $("s-manufacturer").textContent = a.manufacturer + ", " + a.address;
    const web = $("s-website");
    web.textContent = a.website.replace(/^https:\/\//, "");
    if (a.website.startsWith("https://")) web.href = a.website; else web.removeAttribute("href");
    const mail = $("s-email");
    mail.textContent = a.email;
    mail.href = "mailto:" + a.email;
    $("s-serial").textContent = s.serial || T("ui.not_set");
    showElement(s);
    $("s-audit").textContent = fill(T("ui.audit_state"),
      [["{w}", s.audit.waiting], ["{s}", s.audit.sent], ["{r}", s.audit.rejected]]);
    $("s-invoices").textContent = String(s.invoices);
    $("s-update").textContent = s.update || (s.updateReady ? T("ui.not_checked") : T("ui.not_set"));

    $("origins").value = c.allowedOrigins.join("\n");
    $("port").value = String(c.port);
    $("mode").value = c.secureElement;
    $("external-url").value = c.externalUrl;
    $("network").checked = c.network;
    $("autostart").checked = c.autostart;
    $("language").value = c.language;
    fillReaders(s.readers, c.reader);

    const card = c.secureElement === "card";
    $("local-audit").hidden = !card;
    for (const el of document.querySelectorAll(".card-only")) el.hidden = !(card || c.secureElement === "vpfrcard");
    document.body.dataset.loaded = "1";
  }

  async function load() {
    try {
      const reply = await fetch("/ui/state", { cache: "no-store" });
      if (!reply.ok) throw new Error("status " + reply.status);
      show(await reply.json());
    } catch (e) {
      setStatus($("save-status"), T("ui.no_response"), "warn");
    }
  }

  $("settings").addEventListener("submit", async (event) => {
    event.preventDefault();
    const status = $("save-status");
    const body = {
      port: Number($("port").value),
      allowedOrigins: $("origins").value.split("\n"),
      secureElement: $("mode").value,
      externalUrl: $("external-url").value,
      reader: $("reader").value,
      network: $("network").checked,
      autostart: $("autostart").checked,
      language: $("language").value,
    };
    $("save").disabled = true;
    try {
      const reply = await post("/ui/config", body);
      if (!reply.ok) {
        setStatus(status, await messageOf(reply), "warn");
        return;
      }
      const result = await reply.json();
      if (result.restart) {
        setStatus(status, T("ui.restarting"), "ok");
        const port = Number(result.port);
        setTimeout(() => { window.location.href = "http://127.0.0.1:" + port + "/"; }, 2500);
      } else {
        setStatus(status, T("ui.saved"), "ok");
        await load();
      }
    } catch (e) {
      setStatus(status, T("ui.no_response"), "warn");
    } finally {
      $("save").disabled = false;
    }
  });

  $("run-audit").addEventListener("click", async () => {
    const status = $("audit-status");
    setStatus(status, T("ui.local_audit_started"), "");
    $("run-audit").disabled = true;
    try {
      const reply = await post("/ui/local-audit", { folder: $("folder").value });
      setStatus(status, await messageOf(reply), reply.ok ? "ok" : "warn");
    } catch (e) {
      setStatus(status, T("ui.no_response"), "warn");
    } finally {
      $("run-audit").disabled = false;
    }
    await load();
  });

  $("check").addEventListener("click", async () => {
    $("s-update").textContent = T("ui.checking");
    $("check").disabled = true;
    try {
      const reply = await post("/ui/update");
      const s = await reply.json();
      show(s);
      if (s.restart) setTimeout(() => { window.location.reload(); }, 4000);
    } catch (e) {
      setStatus($("save-status"), T("ui.no_response"), "warn");
    } finally {
      $("check").disabled = false;
    }
  });

  load();
})();
</script>
</body>
</html>
)page";

}  // namespace

// Returns a view of the literal itself without a copy. The literal lives as long as the program,
// so the view can be kept and compared at will. Its length was measured up to the first zero byte
// when the constant was built, so the document text must hold none. The simulator option is still
// in it, which makes this the form to check the markup against and not the one to send to a
// browser.
std::string_view settings_page_document() { return kDocument; }

// Works by text comparison, not by reading the HTML: an option goes away when it matches
// kSimulatorOption byte for byte, so a change to its attributes, their order or its spacing has to
// be made in the document and in the constant together. With the option gone, a state whose mode
// is simulator leaves the mode list with nothing chosen, since a select ignores a value that none
// of its options has. The other modes are not touched.
std::string served_settings_page() {
  // The stored document is constant and a view cannot shorten what it looks at, so the removal
  // needs a string of its own. Each call makes this copy afresh, which keeps the stored text whole
  // for settings_page_document() and lets the caller own its result.
  std::string page(kDocument);
  // The next search starts at the same position and not behind it, because the erase pulls the
  // following text forward to that place. With two options side by side at 100 and 157, each 57
  // bytes long, the first erase moves the second to 100, and a search from 157 would miss it. Each
  // pass shortens the page, so the loop ends. That needs a constant that is not empty: an empty
  // text is found at each position and its removal would change nothing, so the loop would run
  // forever.
  for (std::size_t at = page.find(kSimulatorOption); at != std::string::npos; at = page.find(kSimulatorOption, at)) {
    // Takes out the option's own bytes and leaves the line break that followed it. The blank line
    // this leaves inside the select has no effect in HTML. One removal makes the page exactly
    // kSimulatorOption.size() bytes shorter, which the size comparison in the settings test relies
    // on.
    page.erase(at, kSimulatorOption.size());
  }
  // When the option was not found, this is an unchanged copy of the stored document. No error
  // tells the caller so.
  return page;
}

}  // namespace vesk
