"""The monitor page in a real browser: headless Chromium driven by Selenium.

The page loads without console errors, BLINK toggles in the table, forcing
IN08 from the page shows in the table and in /api/values, the trend plot has
drawn points, its cursor reads values and a pause holds it, the cycle panel
shows the library's statistics, and a screenshot of the page is kept.
usage: web_page_check.py KORVEL1_HOST SCREENSHOT
"""
import os
import sys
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


def figure(driver, name):
    found = driver.find_elements(By.CSS_SELECTOR, "#stat-%s td.figure" % name)
    return found[0].text if found else ""


def check_cycle_figures(checks, driver, host):
    """The panel shows the library's figures, as /api/stats has them a moment later."""
    shown = {name: figure(driver, name) for name in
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

        time.sleep(2)  # a couple of seconds of trend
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
        time.sleep(1.0)  # BLINK toggles meanwhile
        checks.check("a paused trend stays as it was", driver.execute_script(picture) == paused)
        driver.find_element(By.ID, "pause").click()
        time.sleep(0.5)
        checks.check("a resumed trend moves on", driver.execute_script(picture) != paused)

        check_cycle_figures(checks, driver, host)
        log = driver.find_element(By.ID, "log").text
        checks.check("the live log shows the host's lines", "web: serving the monitor" in log, log)
        checks.check("the log never shows the token", host.token not in log, log)

        driver.save_screenshot(screenshot)
        checks.check("a screenshot was kept", os.path.getsize(screenshot) > 10000, screenshot)

        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        checks.check("the page loaded without console errors", not errors, errors)
    finally:
        if driver is not None:
            driver.quit()
        status = host.stop()
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-2000:])
    checks.finish()


if __name__ == "__main__":
    main()
