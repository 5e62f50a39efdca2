"""The monitor page in a real browser: headless Chromium driven by Selenium.

The page loads without console errors, nothing from elsewhere, the table
is grouped by role, BLINK toggles in the table, forcing
IN08 from the page shows in the table and in /api/values, the trend plot has
drawn points, its cursor reads values and a pause holds it, the cycle panel
shows the library's statistics, BOOL lanes are steps and words and TIMEs
lines, a screenshot of the page is kept, a pulse and a release from the
page take, and a page of another site in the same browser can neither read
the monitor nor force a variable.
usage: web_page_check.py KORVEL1_HOST SCREENSHOT
"""
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel1_web  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1500,1100", "--user-data-dir=" + os.path.abspath("chromium-profile")):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def cell_text(driver, name):
    # textContent: the row may sit in a closed group. Empty until the table is built.
    found = driver.find_elements(By.CSS_SELECTOR, "#var-%s td.value" % name)
    return found[0].get_attribute("textContent") if found else ""


def check_cycle_figures(checks, driver, host):
    """The panel shows the library's figures, as /api/stats has them a moment later."""
    # In one look: the panel is made anew each second.
    shown = driver.execute_script("""
        const shown = {};
        for (const tr of document.querySelectorAll('#stats tr'))
          shown[tr.id.slice(5)] = tr.querySelector('td.figure').textContent;
        return shown;""")
    shown = {name: shown.get(name, "") for name in
             ("run", "seen", "lost", "period", "armed", "jitter", "lateness", "work", "fills")}
    _, stats = host.request("GET", "/api/stats")
    cycles = stats["cycles"]
    run = int(shown["run"]) if shown["run"].isdigit() else -1
    checks.check("the panel's cycles run are the library's, a moment before /api/stats",
                 cycles.get("measured") is True and 0 < run <= cycles["run"] < run + 150, (shown, cycles))
    seen = int(shown["seen"]) if shown["seen"].isdigit() else -1
    checks.check("the panel shows the host's cycles seen", 0 < seen <= cycles["seen"], shown)
    checks.check("the panel shows the cycles lost", shown["lost"].isdigit() and int(shown["lost"]) <= cycles["lost"],
                 shown)
    checks.check("the panel shows the armed period", shown["armed"] == "20.0 ms", shown)
    checks.check("the panel shows period, jitter and lateness in units",
                 shown["period"].count(" / ") == 2 and shown["period"].endswith(" ms")
                 and shown["jitter"].endswith("s") and shown["lateness"].count(" / ") == 2
                 and shown["work"].count(" / ") == 2, shown)


ROLES = ["input", "output", "step latch", "internal", "block field"]


def check_groups(checks, driver, host):
    """One group per role, in that order, each holding exactly the variables of its role."""
    _, variables = host.request("GET", "/api/variables")
    shown = driver.execute_script("""
        return [...document.querySelectorAll('#groups details')].map((d) => [d.id,
            [...d.querySelectorAll('tr')].map((tr) => tr.id.slice(4))]);""")
    checks.check("the groups come in the order of the roles",
                 [g[0] for g in shown] == ["group-" + r.replace(" ", "-") for r in ROLES], [g[0] for g in shown])
    for (group, names), role in zip(shown, ROLES):
        wanted = [v["name"] for v in variables if v["role"] == role]
        checks.check("the %s group holds its role's variables" % role, names == wanted and wanted,
                     (len(names), len(wanted), names[:4]))


def watch_cell(driver, name):
    """Records every text the value cell of NAME shows from now on, however briefly."""
    driver.execute_script("""
        const td = document.querySelector('#var-' + CSS.escape(arguments[0]) + ' td.value');
        window.seenTexts = [td.textContent];
        new MutationObserver(() => window.seenTexts.push(td.textContent))
            .observe(td, {childList: true, characterData: true, subtree: true});""", name)


def check_pulse_and_release(checks, driver, host):
    """Pulse IN12 and release IN08 from the page's own buttons."""
    watch_cell(driver, "IN12")
    driver.find_element(By.CSS_SELECTOR, "#var-IN12 button.pulse").click()
    ok = host.wait_for(lambda: "TRUE" in driver.execute_script("return window.seenTexts;")
                       and cell_text(driver, "IN12") == "FALSE"
                       and "forced_by" not in host.values().get("IN12", {"forced_by": "?"}), 10)
    checks.check("a pulse from the page: IN12 TRUE, then FALSE and released", ok,
                 (driver.execute_script("return window.seenTexts;"), host.values().get("IN12")))
    driver.find_element(By.CSS_SELECTOR, "#var-IN08 button.release").click()
    ok = host.wait_for(lambda: driver.find_element(By.CSS_SELECTOR, "#var-IN08 td.mark").text == ""
                       and "forced_by" not in host.values().get("IN08", {"forced_by": "?"}), 10)
    checks.check("a release from the page: IN08 unmarked in the table and unforced in /api/values", ok,
                 host.values().get("IN08"))


def check_trend_shapes(checks, driver):
    """The page's own plot on a canvas of its own: a BOOL holds until its next sample (a step),
    a WORD and a TIME go straight from sample to sample (a line)."""
    heights = driver.execute_script("""
        const canvas = document.createElement('canvas');
        canvas.width = 510; canvas.height = 100;
        const vars = [{index: 0, name: 'B', type: 'BOOL'}, {index: 1, name: 'W', type: 'WORD'},
                      {index: 2, name: 'T', type: 'TIME'}];
        const samples = [0, 500, 1000].map((t, n) => ({t, values: new Map(
            [[0, n === 0 ? 0 : 1], [1, n === 0 ? 0 : 100], [2, n === 0 ? 0 : 2e9]])}));
        Trend.draw(canvas, vars, samples, 1000, 1, null, (v, x) => String(x));
        const ctx = canvas.getContext('2d');
        // Each lane's drawn pixel rows in the column a quarter of the way in.
        const column = Math.round(110 + 0.25 * (510 - 110 - 8));
        const data = ctx.getImageData(column, 0, 1, canvas.height).data;
        const rows = [];
        for (let y = 0; y < canvas.height; y++) {
          const [r, g, b] = [data[4 * y], data[4 * y + 1], data[4 * y + 2]];
          if (Math.max(r, g, b) - Math.min(r, g, b) > 60) rows.push(y);  // a coloured line
        }
        let top = 6;
        return vars.map((v) => {
          const h = v.type === 'BOOL' ? 28 : 64;
          const inLane = rows.filter((y) => y >= top && y < top + h);
          const share = inLane.length ? 1 - (inLane[0] - top - 3) / (h - 6) : null;
          top += h + 6;
          return share;
        });""")
    bool_share, word_share, time_share = heights
    checks.check("a BOOL is drawn as a step: still low between its samples",
                 bool_share is not None and bool_share < 0.2, heights)
    checks.check("a WORD is drawn as a line: half way up half way between its samples",
                 word_share is not None and 0.3 < word_share < 0.7, heights)
    checks.check("a TIME is drawn as a line too", time_share is not None and 0.3 < time_share < 0.7, heights)


def check_nothing_from_elsewhere(checks, driver):
    """Everything the page loaded came from the host itself."""
    loaded = driver.execute_script("""
        return [location.href, ...performance.getEntriesByType('resource').map((e) => e.name)];""")
    origin = driver.execute_script("return location.origin;")
    checks.check("the page loads nothing from elsewhere",
                 len(loaded) >= 4 and all(url.startswith(origin + "/") for url in loaded), loaded)


# A page of another site, open in the same browser: it reads the monitor
# and forces IN10, even knowing the token, and says in its title how far it got.
OTHER_SITE = """<!DOCTYPE html><html><head><title>waiting</title><script>
const monitor = "http://127.0.0.1:%d";
const got = {};
async function attempt(name, request) {
  try { const r = await request(); got[name] = "answered " + r.status + (r.type === "opaque" ? " unseen" : ""); }
  catch (e) { got[name] = "blocked"; }
}
(async () => {
  await attempt("read", () => fetch(monitor + "/api/values"));
  await attempt("force", () => fetch(monitor + "/api/force", {method: "POST",
      headers: {"Content-Type": "application/json", "X-Korvel1-Token": "%s"},
      body: JSON.stringify({name: "IN10", value: "TRUE"})}));
  await attempt("blind", () => fetch(monitor + "/api/force", {method: "POST", mode: "no-cors",
      headers: {"Content-Type": "text/plain"}, body: '{"name": "IN10", "value": "TRUE"}'}));
  document.title = JSON.stringify(got);
})();
</script></head><body>another site</body></html>"""


def check_other_site(checks, driver, host):
    """Another origin's page in the same browser can neither read the monitor nor force."""
    page = (OTHER_SITE % (host.port, host.token)).encode()

    class Site(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *arguments):
            pass

    # Threads of their own, as daemons: a connection the browser keeps open
    # never holds up the shutdown.
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    site.daemon_threads = True
    server = threading.Thread(target=site.serve_forever, daemon=True)
    server.start()
    try:
        _, before = host.request("GET", "/api/stats")
        driver.get("http://127.0.0.1:%d/" % site.server_port)
        host.wait_for(lambda: driver.title.startswith("{"), 15)
        got = json.loads(driver.title) if driver.title.startswith("{") else {}
        checks.check("another site cannot read the monitor", got.get("read") == "blocked", got)
        checks.check("another site cannot send the token header", got.get("force") == "blocked", got)
        checks.check("another site's request without the header goes unanswered to it",
                     got.get("blind") == "answered 0 unseen", got)
        host.wait_for(lambda: host.request("GET", "/api/stats")[1]["web"]["refused"] > before["web"]["refused"])
        _, after = host.request("GET", "/api/stats")
        checks.check("the blind write was refused", after["web"]["refused"] > before["web"]["refused"],
                     (before["web"], after["web"]))
        checks.check("nothing was forced from another site", "forced_by" not in host.values().get("IN10", {}),
                     host.values().get("IN10"))
    finally:
        site.shutdown()
        site.server_close()
        server.join(timeout=5)


def main():
    command, screenshot = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    korvel1_web.in_temporary_directory()
    checks = korvel1_web.Checks()
    host = korvel1_web.Host(command, ["--duration", "120"])
    driver = None
    try:
        driver = browser()
        driver.set_page_load_timeout(30)
        driver.get("http://127.0.0.1:%d/#token=%s" % (host.port, host.token))
        checks.check("the page has its title", driver.title == "Korvel1 monitor", driver.title)
        ok = host.wait_for(lambda: cell_text(driver, "BLINK") in ("TRUE", "FALSE"), 20)
        checks.check("values arrive in the table", ok, cell_text(driver, "BLINK"))
        check_groups(checks, driver, host)

        seen = set()
        deadline = time.time() + 10
        while time.time() < deadline and len(seen) < 2:
            seen.add(cell_text(driver, "BLINK"))
            time.sleep(0.05)
        checks.check("BLINK toggles in the table", seen == {"TRUE", "FALSE"}, seen)

        row = driver.find_element(By.ID, "var-IN08")
        row.find_element(By.CSS_SELECTOR, "input.entry").send_keys("TRUE")
        row.find_element(By.CSS_SELECTOR, "button.force").click()
        ok = host.wait_for(lambda: cell_text(driver, "IN08") == "TRUE", 10)
        checks.check("forcing IN08 from the page shows in the table", ok, cell_text(driver, "IN08"))
        mark = driver.find_element(By.CSS_SELECTOR, "#var-IN08 td.mark").text
        checks.check("the table marks IN08 forced by the web", mark == "F by web", mark)
        api = host.values().get("IN08", {})
        checks.check("forcing IN08 from the page shows in /api/values",
                     api.get("value") == "TRUE" and api.get("forced_by") == "web", api)

        host.cycles_pass(100, 30)  # a couple of seconds of trend, 20 ms a cycle
        points = int(driver.find_element(By.ID, "trend").get_attribute("data-points") or 0)
        checks.check("the trend plot has drawn points", points > 5, points)
        # Counted in the canvas itself: pixels of the first lane's colour (#1565c0).
        drawn = driver.execute_script("""
            const c = document.getElementById('trend');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4)
              if (Math.abs(d[i] - 0x15) < 24 && Math.abs(d[i + 1] - 0x65) < 24 && Math.abs(d[i + 2] - 0xc0) < 24) n++;
            return n;""")
        checks.check("the trend's lines are on the canvas", drawn > 200, drawn)

        # The cursor a second before the newest sample: IN08 was forced well before.
        canvas = driver.find_element(By.ID, "trend")
        ActionChains(driver).move_to_element_with_offset(canvas, 300, 0).perform()
        readout = driver.find_element(By.ID, "cursor-readout").text
        checks.check("the cursor reads the plotted values at its time",
                     "IN08=TRUE" in readout and "BLINK=" in readout, readout)
        ActionChains(driver).move_by_offset(0, 400).perform()  # off the plot again
        picture = "return document.getElementById('trend').toDataURL();"
        driver.find_element(By.ID, "pause").click()
        paused = driver.execute_script(picture)
        # BLINK toggles meanwhile.
        checks.check("a paused trend stays as it was",
                     host.stays(lambda: driver.execute_script(picture) == paused, 1.0))
        driver.find_element(By.ID, "pause").click()
        checks.check("a resumed trend moves on",
                     host.wait_for(lambda: driver.execute_script(picture) != paused, 10))

        check_cycle_figures(checks, driver, host)
        check_trend_shapes(checks, driver)
        log = driver.find_element(By.ID, "log").text
        checks.check("the live log shows the host's lines", "web: serving the monitor" in log, log)
        checks.check("the log never shows the token", host.token not in log, log)

        driver.save_screenshot(screenshot)
        checks.check("a screenshot was kept", os.path.getsize(screenshot) > 10000, screenshot)
        check_pulse_and_release(checks, driver, host)
        check_nothing_from_elsewhere(checks, driver)

        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        checks.check("the page loaded without console errors", not errors, errors)
        check_other_site(checks, driver, host)
    finally:
        if driver is not None:
            driver.quit()
        status = host.stop()
    print(host.summary(), flush=True)
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-2000:])
    checks.finish()


if __name__ == "__main__":
    main()
