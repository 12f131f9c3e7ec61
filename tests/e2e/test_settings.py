"""The settings page and its /ui/ endpoints against the real binary, headless,
without a smart-card service; and the page itself in a real browser."""

import datetime
import json
import os
import shutil
import socket
import tempfile

import pytest
import requests

from harness.program import Program, binary_path, free_port, port_open
from harness.pcscd import wait_until

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")

ORIGIN = "https://esir.example.rs"
UI = {"Content-Type": "application/json", "X-Vesk-Ui": "1"}


def host(p):
    return {"Host": "127.0.0.1:%d" % p.port}


def get(p, path):
    return requests.get(p.url(path), headers=host(p), timeout=10)


def post(p, path, body=None, data=None):
    headers = dict(UI, **host(p))
    if body is not None:
        data = json.dumps(body)
    return requests.post(p.url(path), headers=headers, data=data, timeout=20)


def settings(p, **changes):
    body = {"port": p.port, "allowedOrigins": [ORIGIN], "secureElement": "card", "externalUrl": "",
            "reader": "", "network": False, "autostart": False, "language": "sr"}
    body.update(changes)
    return body


def saved_config(p):
    with open(os.path.join(p.data_dir, "config.json")) as f:
        return json.load(f)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@pytest.fixture
def program():
    p = Program(config={"secureElement": "card", "allowedOrigins": [ORIGIN], "autostart": False,
                        "mrc": "XY-1234"})
    yield p
    p.cleanup()


def test_page_is_served_without_the_simulator(program):
    program.start()
    for path in ("/", "/?lang=en"):
        r = get(program, path)
        assert r.status_code == 200
        assert [(k, v) for k, v in r.headers.items() if k in ("Content-Type", "Cache-Control")] == [
            ("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")]
        assert r.headers["X-Frame-Options"] == "DENY"
        assert r.headers["Content-Security-Policy"] == "frame-ancestors 'none'"
        page = r.content.decode("utf-8")
        assert "<title>Lumivane Vesk</title>" in page
        assert 'value="simulator"' not in page
        for mode in ("card", "vpfrcard", "external"):
            assert 'value="%s"' % mode in page
    # Saving the simulator by hand is refused.
    r = post(program, "/ui/config", settings(program, secureElement="simulator"))
    assert r.status_code == 400
    assert r.json() == {"message": "Simulator postoji samo u razvojnoj verziji programa."}


def test_state_object(program):
    audit = os.path.join(program.data_dir, "audit")
    for name in ("AAAA0000-AAAA0000-7.json", "state.json", "notes.txt"):
        write(os.path.join(audit, name), "{}")
    write(os.path.join(audit, "state.json"), '{"lastAuditStart": 1700000000, "auditedUpTo": 6, "waitingForProof": true}')
    write(os.path.join(audit, "unsealed", "AAAA0000-AAAA0000-8.json"), "{}")
    write(os.path.join(audit, "sent", "AAAA0000-AAAA0000-6.json"), "{}")
    write(os.path.join(audit, "rejected", "AAAA0000-AAAA0000-5.json"), "{}")
    write(os.path.join(audit, "rejected", "AAAA0000-AAAA0000-4.JSON"), "{}")
    program.start()

    r = get(program, "/ui/state")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    ordered = json.loads(r.text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in ordered] == ["about", "audit", "config", "element", "invoices", "readers", "restart",
                                       "serial", "texts", "update", "updateReady", "version"]
    for key, value in ordered:
        if isinstance(value, list) and value and isinstance(value[0], tuple):
            names = [k for k, _ in value]
            assert names == sorted(names, key=lambda k: k.encode()), key

    s = r.json()
    assert s["about"]["product"] == "Lumivane Vesk" and s["about"]["version"] == "0.1.0"
    assert s["about"]["manufacturer"] == "Sandrel"
    assert s["audit"] == {"waiting": 2, "sent": 1, "rejected": 1, "lastAuditStart": 1700000000}
    assert s["config"] == {"allowedOrigins": [ORIGIN], "autostart": False, "externalUrl": "", "language": "sr",
                           "mrc": "XY-1234", "network": False, "port": program.port, "reader": "",
                           "secureElement": "card"}
    # No PC/SC service: no readers, no card.
    assert s["element"] == {"external": False, "name": "card", "pinRequired": False, "present": False,
                            "simulated": False, "vpfr": False}
    assert s["readers"] == []
    assert s["serial"].startswith("XY-1234-vesk-") and len(s["serial"]) == len("XY-1234-vesk-") + 24
    assert s["invoices"] == 0
    assert s["restart"] is False and s["update"] == "" and s["updateReady"] is True and s["version"] == "0.1.0"
    assert s["texts"]["ui.save"] == "Sačuvaj"
    assert all(k.startswith("ui.") for k in s["texts"])
    assert "{w}" in s["texts"]["ui.audit_state"]


def test_error_log_download(program):
    logs = os.path.join(program.data_dir, "logs")
    today = datetime.date.today()
    yesterday = today - datetime.timedelta(days=1)
    write(os.path.join(logs, "errors-%s.log" % today), "%s 10:00:00 card: second\n" % today)
    write(os.path.join(logs, "errors-%s.log" % yesterday), "%s 09:00:00 audit: first\n" % yesterday)
    program.start()
    r = get(program, "/ui/errors")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'attachment; filename="lumivane-vesk-errors.log"'
    assert r.text.startswith("%s 09:00:00 audit: first\n%s 10:00:00 card: second\n" % (yesterday, today))


def test_config_refusals_change_nothing(program):
    program.start()
    before = saved_config(program)
    r = post(program, "/ui/config", data="{not json")
    assert r.status_code == 400
    assert r.json()["message"].startswith("Neispravna podešavanja: ")
    r = post(program, "/ui/config", settings(program, port=80))
    assert r.status_code == 400 and r.json() == {"message": "Port mora biti 1024 ili veći."}
    r = post(program, "/ui/config", settings(program, allowedOrigins=["http://shop.example"]))
    assert r.status_code == 400 and r.json() == {"message": "Adresa mora početi sa https://: http://shop.example"}
    # Without the marker header the request is not local.
    r = requests.post(program.url("/ui/config"), headers=host(program), json=settings(program, port=2000))
    assert r.status_code == 403
    assert saved_config(program) == before
    assert get(program, "/ui/state").json()["config"]["port"] == program.port


def test_mode_change_applies_at_once_without_restart(program):
    program.start()
    closed = free_port()
    r = post(program, "/ui/config", settings(program, secureElement="external",
                                             externalUrl=" http://127.0.0.1:%d/api/ " % closed))
    assert r.status_code == 200
    assert r.json() == {"port": program.port, "restart": False}
    # The page sends no mrc: the hand-written one is gone from the file.
    saved = saved_config(program)
    assert saved["mrc"] == "" and saved["externalUrl"] == "http://127.0.0.1:%d" % closed
    assert list(saved) == ["port", "allowedOrigins", "secureElement", "externalUrl", "autostart", "language",
                           "mrc", "reader", "network"]
    # The new mode answers the next request: forwarding to a closed port.
    r = requests.get(program.url("/api/v3/status"), timeout=40)
    assert r.status_code == 502
    assert r.json()["message"].startswith("L-PFR na podešenoj adresi ne odgovara: ")
    s = get(program, "/ui/state").json()
    assert s["element"]["external"] is True and s["serial"] == "" and s["restart"] is False
    assert program.proc.poll() is None


def test_port_change_restarts_on_the_new_port(program):
    program.start()
    old_port, new_port = program.port, free_port()
    r = post(program, "/ui/config", settings(program, port=new_port))
    assert r.status_code == 200
    assert r.json() == {"port": new_port, "restart": True}
    pid = program.follow_restart(port=new_port)
    assert pid != 0
    s = get(program, "/ui/state").json()
    assert s["config"]["port"] == new_port and s["restart"] is False
    assert not port_open(old_port)


def test_local_audit_and_update_check(program):
    program.start()
    # No smart-card service here: the pass stops at the folder or the card.
    for data, error in (('{"folder": "/nowhere"}', "/nowhere is not a folder"),
                        ("not json", " is not a folder"),
                        (json.dumps({"folder": program.home}), "the card does not answer (1300)")):
        r = post(program, "/ui/local-audit", data=data)
        assert r.status_code == 400
        assert r.json() == {"message": "Lokalno ishčitavanje nije uspelo: " + error}
    r = post(program, "/ui/update")
    assert r.status_code == 200
    s = r.json()
    # The test builds point the update address at a closed loopback port: the
    # check runs inside the request and its failure is the status text.
    assert s["update"].startswith("Provera nije uspela: ") and "texts" in s


# --- the page in a real browser ------------------------------------------------

def _browser_available():
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        return False
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.fixture
def browser(tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tmp_path / "chromium"
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless", "--disable-gpu", "--disable-background-networking", "--no-first-run",
                "--no-proxy-server", "--window-size=900,1600", "--user-data-dir=%s" % profile):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    env = dict(os.environ, HOME=str(tmp_path))
    service = Service(shutil.which("chromedriver"), env=env)
    driver = webdriver.Chrome(service=service, options=options)
    try:
        yield driver
    finally:
        driver.quit()


def _loaded(driver):
    return driver.execute_script("return document.body.dataset.loaded === '1'")


@pytest.mark.skipif(not _browser_available(), reason="chromium, chromedriver or selenium missing")
def test_settings_page_in_a_browser(program, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    program.start()
    browser.get(program.url("/"))
    WebDriverWait(browser, 15).until(_loaded)
    text = lambda element_id: browser.find_element(By.ID, element_id).text
    assert browser.execute_script("return document.documentElement.lang") == "sr"
    assert text("s-version") == "Lumivane Vesk 0.1.0"
    assert text("s-element") == "Kartica Poreske uprave, kartica nije u čitaču"
    assert text("s-serial").startswith("XY-1234-vesk-")
    assert text("s-audit") == "čeka slanje: 0, poslato i čeka dokaz o ishčitavanju: 0, odbijeno: 0"
    assert text("s-update") == "Još nije provereno"
    assert browser.find_element(By.ID, "local-audit").is_displayed()
    assert browser.find_element(By.ID, "reader").is_displayed()
    modes = [o.get_attribute("value") for o in Select(browser.find_element(By.ID, "mode")).options]
    assert modes == ["card", "vpfrcard", "external"]
    assert [o.text for o in Select(browser.find_element(By.ID, "reader")).options] == ["Prvi dostupan čitač"]
    assert browser.find_element(By.ID, "origins").get_attribute("value") == ORIGIN

    # The local audit answers with its failure as a warning.
    browser.find_element(By.ID, "folder").send_keys("/nowhere")
    browser.find_element(By.ID, "run-audit").click()
    WebDriverWait(browser, 10).until(lambda d: "nije uspelo" in text("audit-status"))
    assert "warn" in browser.find_element(By.ID, "audit-status").get_attribute("class")

    # Change the language and save: the program restarts and the page follows.
    Select(browser.find_element(By.ID, "language")).select_by_value("en")
    browser.find_element(By.ID, "save").click()
    WebDriverWait(browser, 10).until(
        lambda d: text("save-status") == "Podešavanja su sačuvana; program se ponovo pokreće…")
    program.follow_restart()
    WebDriverWait(browser, 20).until(
        lambda d: d.execute_script("return document.documentElement.lang") == "en" and _loaded(d))
    assert text("s-element") == "Tax Administration card, no card in the reader"
    assert browser.find_element(By.CSS_SELECTOR, ".sub").text == "Local fiscal processor (L-PFR)"
    assert Select(browser.find_element(By.ID, "language")).first_selected_option.get_attribute("value") == "en"
    assert saved_config(program)["language"] == "en"
    browser.save_screenshot(str(tmp_path / "settings-en.png"))
