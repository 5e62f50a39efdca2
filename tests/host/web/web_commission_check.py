"""The monitor page as a commissioning tool, in headless Chromium at a phone's
and a laptop's size: every console command through the page's own controls
(force with Enter, write once, release with restore, release all, the holds
panel, PLC stop and start, a triggered capture and its VCD), exact values,
the log's severity filter, no sideways scroll, no console errors, and a screenshot of each size kept in the artifact directory.
usage: web_commission_check.py KORVEL1_HOST ARTIFACT_DIRECTORY
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel1_web  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SIZES = [(390, 844), (1366, 768)]


def browser(width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=%d,%d" % (width, height),
                 "--user-data-dir=" + os.path.abspath("chromium-profile-%d" % width)):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # The window's size includes no frame in headless mode; make the viewport exact.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    return driver


def text_of(driver, selector):
    # In one look: the panels are made anew each second.
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", selector)


def click(driver, selector):
    element = driver.find_element(By.CSS_SELECTOR, selector)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
    element.click()


def entry(driver, name):
    element = driver.find_element(By.CSS_SELECTOR, '[id="var-%s"] input.entry' % name)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
    element.clear()
    return element


def check_fits(checks, driver, tag, width, height):
    """No sideways scroll at this size, nor at 320 px, nor at this size zoomed to 200 %."""
    wide = "return [document.documentElement.scrollWidth, window.innerWidth];"
    scroll, inner = driver.execute_script(wide)
    checks.check(tag + "no sideways scroll", scroll <= inner, (scroll, inner))
    for narrower, what in ((320, "320 px"), (width // 2, "200 % zoom")):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": narrower, "height": 700, "deviceScaleFactor": 1, "mobile": True})
        scroll, inner = driver.execute_script(wide)
        checks.check(tag + "no sideways scroll at " + what, scroll <= inner, (scroll, inner))
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def check_holds(checks, driver, host, tag):
    """Force with Enter, then write once, release with restore, and release all from the page."""
    entry(driver, "IN11").send_keys("TRUE", Keys.ENTER)
    ok = host.wait_for(lambda: "forced by web" in text_of(driver, "#hold-IN11"), 10)
    checks.check(tag + "Enter forces IN11 and the holds panel shows who and since when",
                 ok and "since" in text_of(driver, "#hold-IN11"), text_of(driver, "#holds"))
    click(driver, "#var-IN11 button.restore")
    ok = host.wait_for(lambda: "released IN11, back to FALSE" in text_of(driver, "#message"), 10)
    checks.check(tag + "restore answers as the console does", ok, text_of(driver, "#message"))
    ok = host.wait_for(lambda: text_of(driver, "#hold-IN11") == ""
                       and host.values()["IN11"]["value"] == "FALSE", 10)
    checks.check(tag + "after the restore IN11 is FALSE and held no more", ok, host.values().get("IN11"))

    entry(driver, "INW1").send_keys("4321")
    click(driver, "#var-INW1 button.write")
    ok = host.wait_for(lambda: host.values()["INW1"]["value"] == "4321", 10)
    checks.check(tag + "a write once from the page takes and holds nothing",
                 ok and "forced_by" not in host.values()["INW1"] and text_of(driver, "#hold-INW1") == "",
                 host.values().get("INW1"))

    for name in ("IN10", "IN11"):
        entry(driver, name).send_keys("TRUE", Keys.ENTER)
    host.wait_for(lambda: text_of(driver, "#hold-IN10") and text_of(driver, "#hold-IN11"), 10)
    click(driver, "#release-all")
    ok = host.wait_for(lambda: "nothing is forced" in text_of(driver, "#holds")
                       and host.request("GET", "/api/forces")[1]["forces"] == [], 10)
    checks.check(tag + "release all from the page empties the holds", ok, text_of(driver, "#holds"))


def check_plc(checks, driver, host, tag):
    click(driver, "#plc-toggle")
    ok = host.wait_for(lambda: text_of(driver, "#plc-state") == "PLC: stopped", 10)
    checks.check(tag + "stop PLC: the page shows it stopped",
                 ok and host.request("GET", "/api/plc")[1] == {"running": False}, text_of(driver, "#plc-state"))
    checks.check(tag + "the console's answer is shown", "retained values saved" in text_of(driver, "#message"),
                 text_of(driver, "#message"))
    click(driver, "#plc-toggle")
    ok = host.wait_for(lambda: text_of(driver, "#plc-state") == "PLC: running", 10)
    checks.check(tag + "start PLC: the page shows it running", ok, text_of(driver, "#plc-state"))


def check_capture(checks, driver, host, tag, number):
    condition = driver.find_element(By.ID, "capture-condition")
    condition.clear()
    condition.send_keys("rise IN11")
    for field, value in (("capture-pre", "200ms"), ("capture-post", "200ms")):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    element.send_keys(Keys.ENTER)  # Enter arms, as the button does
    ok = host.wait_for(lambda: "armed" in text_of(driver, "#capture-%d" % number), 10)
    checks.check(tag + "a capture armed from the page is listed armed", ok, text_of(driver, "#captures"))
    entry(driver, "IN11").send_keys("TRUE", Keys.ENTER)
    link_of = "const a = document.querySelector(arguments[0]); return a ? a.href : null;"
    ok = host.wait_for(lambda: driver.execute_script(link_of, "#capture-%d a" % number), 10)
    checks.check(tag + "it triggers and is written, with a link to its VCD", ok, text_of(driver, "#captures"))
    if ok:
        link = driver.execute_script(link_of, "#capture-%d a" % number)
        vcd = driver.execute_async_script(
            "fetch(arguments[0]).then((r) => r.text()).then(arguments[1]);", link)
        checks.check(tag + "the link downloads the VCD", "$enddefinitions" in vcd and "IN11" in vcd, vcd[:200])
    click(driver, "#release-all-restore")
    ok = host.wait_for(lambda: host.request("GET", "/api/forces")[1]["forces"] == []
                       and host.values()["IN11"]["value"] == "FALSE", 10)
    checks.check(tag + "release all with restore: IN11 back to FALSE", ok, host.values().get("IN11"))


def check_exact_values_and_log(checks, driver, host, tag):
    """A long TIME shows exactly as the API writes it (hours the largest unit, no stray ns);
    the log's severity filter hides and shows lines."""
    exact = "T#499681h17m15s487ms"  # past what a JavaScript number holds in ns
    driver.execute_script("document.getElementById('group-block-field').open = true;")
    entry(driver, "TON0.PT").send_keys(exact, Keys.ENTER)
    cell = '[id="var-TON0.PT"] td.value'
    ok = host.wait_for(lambda: text_of(driver, cell) == exact, 10)
    checks.check(tag + "a long TIME is shown exactly as the API has it",
                 ok and host.values()["TON0.PT"]["value"] == exact,
                 (text_of(driver, cell), host.values().get("TON0.PT")))
    click(driver, '[id="var-TON0.PT"] button.restore')
    host.wait_for(lambda: "forced_by" not in host.values()["TON0.PT"], 10)
    shown = "return [...document.querySelectorAll('#log li')].filter((li) => !li.hidden).map((li) => li.textContent);"
    before = driver.execute_script(shown)
    checks.check(tag + "the log shows the host's lines", any("web: serving" in t for t in before), before[:3])
    level = driver.find_element(By.ID, "log-level")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", level)
    level.find_element(By.CSS_SELECTOR, "option[value='0']").click()
    after = driver.execute_script(shown)
    checks.check(tag + "critical only hides the info lines", not any("web: serving" in t for t in after), after[:3])
    level.find_element(By.CSS_SELECTOR, "option[value='3']").click()
    checks.check(tag + "everything shows them again",
                 any("web: serving" in t for t in driver.execute_script(shown)))


SHOWN_ROWS = """return [...document.querySelectorAll('#groups details')].filter((d) => !d.hidden && d.open)
    .flatMap((d) => [...d.querySelectorAll('tr')]).filter((tr) => !tr.hidden).map((tr) => tr.id.slice(4));"""


def check_finding(checks, driver, host, tag):
    """A watch list from the address, the search as you type, a saved watch list after a reload."""
    base = "http://127.0.0.1:%d/" % host.port
    driver.get(base + "#token=%s&watch=IN08,OUT07,STEP1" % host.token)
    host.wait_for(lambda: driver.execute_script(SHOWN_ROWS) == ["IN08", "OUT07", "STEP1"], 10)
    checks.check(tag + "a watch list from the address shows just its variables",
                 driver.execute_script(SHOWN_ROWS) == ["IN08", "OUT07", "STEP1"], driver.execute_script(SHOWN_ROWS))
    address = driver.execute_script("return location.hash;")
    checks.check(tag + "the address keeps the watch list and drops the token", address == "#watch=IN08,OUT07,STEP1",
                 address)
    select = driver.find_element(By.ID, "watch-select")
    select.find_element(By.CSS_SELECTOR, "option[value='']").click()
    search = driver.find_element(By.ID, "search")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", search)
    search.send_keys("out0")
    _, variables = host.request("GET", "/api/variables")
    wanted = [v["name"] for v in variables if "OUT0" in v["name"]]
    checks.check(tag + "the search filters by name as you type",
                 driver.execute_script(SHOWN_ROWS) == wanted and len(wanted) > 2, driver.execute_script(SHOWN_ROWS))
    search.clear()
    search.send_keys(" ", Keys.BACKSPACE)  # an input event with the field empty
    names = driver.find_element(By.ID, "watch-names")
    names.clear()
    names.send_keys("STEP2, STEP1")
    name = driver.find_element(By.ID, "watch-name")
    name.clear()
    name.send_keys("steps", Keys.ENTER)
    checks.check(tag + "a saved watch list is shown", driver.execute_script(SHOWN_ROWS) == ["STEP1", "STEP2"],
                 driver.execute_script(SHOWN_ROWS))
    driver.get(base)
    host.wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#watch-select option[value='steps']"), 10)
    driver.find_element(By.CSS_SELECTOR, "#watch-select option[value='steps']").click()
    checks.check(tag + "the watch list is kept in the browser", driver.execute_script(SHOWN_ROWS) == ["STEP1", "STEP2"],
                 driver.execute_script(SHOWN_ROWS))


SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "sequence.scn")


def scenario_as_console_lines():
    """The shipped scenario's steps as console lines, its times as waits between them, so the
    run plays it once the page is watching, however long the browser took to start. Its
    expectations are left out: the scenario's own check has them."""
    import re
    lines, now = [], 0
    with open(SCENARIO) as f:
        for at, command in re.findall(r"^at (\d+) ms: (.*)$", f.read(), flags=re.M):
            if command.startswith("expect"):
                continue
            if int(at) > now:
                lines.append("wait %d ms" % (int(at) - now))
                now = int(at)
            lines.append(command)
    return lines


def check_sequence(checks, command, artifacts):
    """The sequence view follows the shipped scenario's steps, and names what the active step waits for."""
    host = korvel1_web.Host(command, ["--plc-id", "4B31", "--fresh-retain", "--duration", "60"],
                            mode="console", commands=True)
    driver = browser(390, 844)
    try:
        driver.get("http://127.0.0.1:%d/" % host.port)
        host.wait_for(lambda: text_of(driver, "#seq-status") != "", 20)
        driver.execute_script("""
            window.seenSteps = [];
            window.seenWaits = {};
            const chain = document.getElementById('seq-chain');
            new MutationObserver(() => {
              const active = chain.dataset.active;
              if (window.seenSteps[window.seenSteps.length - 1] !== active) window.seenSteps.push(active);
              window.seenWaits[active] = document.getElementById('seq-waits').textContent;
            }).observe(chain, {attributes: true, subtree: true});""")
        for line in scenario_as_console_lines():
            host.say(line)
        status = text_of(driver, "#seq-status")
        checks.check("sequence: the mode and the latches are shown", "automatic" in status or "manual" in status,
                     status)
        ok = host.wait_for(lambda: "STEP7" in driver.execute_script("return window.seenSteps;"), 20)
        seen = driver.execute_script("return window.seenSteps;")
        steps = [s for s in seen if s]
        checks.check("sequence: the active step follows the scenario, STEP2 to STEP7 in order",
                     ok and [s for s in steps if s in ("STEP2", "STEP3", "STEP4", "STEP5", "STEP6", "STEP7")]
                     == ["STEP2", "STEP3", "STEP4", "STEP5", "STEP6", "STEP7"], seen)
        waits = driver.execute_script("return window.seenWaits;")
        checks.check("sequence: STEP3 waits for IN07 FALSE", "IN07 FALSE" in waits.get("STEP3", ""), waits)
        checks.check("sequence: STEP2 waits for the timers", "TON3.Q TRUE" in waits.get("STEP2", ""), waits)
        host.wait_for(lambda: driver.execute_script("return document.getElementById('seq-chain').dataset.active;")
                      == "", 10)
        checks.check("sequence: after the round no step is active, CYCLE_ON still on",
                     "CYCLE_ON" in text_of(driver, "#seq-status"), text_of(driver, "#seq-status"))
        driver.save_screenshot(os.path.join(artifacts, "sequence-390x844.png"))
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        checks.check("sequence: no console errors", not errors, errors)
    finally:
        driver.quit()
        host.stop()


def check_history(checks, command, host, artifacts):
    """A page opened after IN10 rose and fell has both in its trend, from the host's history."""
    for value in ("TRUE", "FALSE"):
        host.request("POST", "/api/force", body={"name": "IN10", "value": value}, token=host.token)
        host.wait_for(lambda: host.values()["IN10"]["value"] == value, 10)
    host.request("POST", "/api/release", body={"name": "IN10"}, token=host.token)
    # The fall may be the newest fill itself: "before the page" includes it.
    _, before = host.request("GET", "/api/values")
    opened_ms = before["time_ns"] / 1e6
    status, history = host.request("GET", "/api/history?names=IN10,BLINK&seconds=600")
    in10 = [s for s in history.get("series", []) if s["name"] == "IN10"] if status == 200 else []
    checks.check("GET /api/history has IN10's rise and fall",
                 in10 and [n for _, n in in10[0]["changes"]][-2:] == [1, 0], history if status != 200 else in10)
    driver = browser(1366, 768)
    try:
        driver.get("http://127.0.0.1:%d/" % host.port)
        index = host.values()["IN10"]["index"]
        seen = """return state.samples.filter((s) => s.values.has(arguments[0]) && s.t <= arguments[1])
                      .map((s) => s.values.get(arguments[0]));"""
        ok = host.wait_for(lambda: driver.execute_script(seen, index, opened_ms)[-2:] == [1, 0], 10)
        checks.check("a page opened later starts its trend from the history: IN10 rose and fell before it",
                     ok, driver.execute_script(seen, index, opened_ms))
        driver.find_element(By.CSS_SELECTOR, '[id="var-IN10"] input.plot').click()
        window = driver.find_element(By.ID, "window")
        window.find_element(By.CSS_SELECTOR, "option[value='600']").click()
        points = int(driver.find_element(By.ID, "trend").get_attribute("data-points") or 0)
        checks.check("the 10 min window draws the history", points > 3, points)
        driver.save_screenshot(os.path.join(artifacts, "history-1366x768.png"))
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        checks.check("history: no console errors", not errors, errors)
    finally:
        driver.quit()


def main():
    command, artifacts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(artifacts, exist_ok=True)
    korvel1_web.in_temporary_directory()
    checks = korvel1_web.Checks()
    host = korvel1_web.Host(command, ["--duration", "300"])
    try:
        for number, (width, height) in enumerate(SIZES, 1):
            tag = "%dx%d: " % (width, height)
            driver = browser(width, height)
            try:
                driver.set_page_load_timeout(30)
                driver.get("http://127.0.0.1:%d/#token=%s" % (host.port, host.token))
                ok = host.wait_for(lambda: text_of(driver, "#var-BLINK td.value") in ("TRUE", "FALSE"), 20)
                checks.check(tag + "values arrive", ok)
                check_fits(checks, driver, tag, width, height)
                check_holds(checks, driver, host, tag)
                check_plc(checks, driver, host, tag)
                check_capture(checks, driver, host, tag, number)
                check_exact_values_and_log(checks, driver, host, tag)
                driver.execute_script("window.scrollTo(0, 0);")
                shot = os.path.join(artifacts, "monitor-%dx%d.png" % (width, height))
                driver.save_screenshot(shot)
                checks.check(tag + "a screenshot was kept", os.path.getsize(shot) > 5000, shot)
                check_finding(checks, driver, host, tag)
                errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
                checks.check(tag + "no console errors", not errors, errors)
            finally:
                driver.quit()
        check_history(checks, command, host, artifacts)
    finally:
        status = host.stop()
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-2000:])
    check_sequence(checks, command, artifacts)
    checks.finish()


if __name__ == "__main__":
    main()
