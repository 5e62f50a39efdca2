"""The monitor page by keyboard alone, and its trend's zoom and cursor, in
headless Chromium: Tab reaches every control in the order of a table, with a
visible outline, and leaves the page again (Shift+Tab walks back); a token,
a force with Enter, a release with Space, PLC stop and start and a zoom are
done with keys only; at a phone's size the order is the reading order; the
mouse wheel (and two fingers) zoom around the pointer up to the kept span;
the cursor reads a TIME past what a JavaScript number holds exactly as the
API writes it. Screenshots are kept in the artifact directory.
usage: web_keyboard_trend_check.py KORVEL1_HOST ARTIFACT_DIRECTORY
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel1_web  # noqa: E402
from web_commission_check import browser, text_of  # noqa: E402

from selenium.webdriver import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

# The groups of the table in their order, and whether each is open at first.
GROUPS = [("input", True), ("output", True), ("step latch", True), ("internal", False), ("block field", False)]
# A row's controls in Tab order; a BOOL has a pulse too.
ROW_CONTROLS = ["plot", "entry", "force", "write", "release", "restore"]
JUMPS = ["jump variables", "jump commissioning", "jump trend", "jump log"]
FINDING = ["#search", "#watch-select", "#watch-names", "#watch-name", "button save watch list", "#watch-link"]
COMMISSIONING = ["#plc-toggle", "#release-all", "#release-all-restore",
                 "#capture-condition", "#capture-pre", "#capture-post", "button arm capture"]
TREND_AND_LOG = ["#window", "#zoom-out", "#zoom-in", "#pause", "#trend", "#log-level", "#log"]

# Names every control the same way in the page and in the table above.
DESCRIBE = """
window.describeControl = (e) => {
  const row = e.closest('tr[id^="var-"]');
  if (row) {
    const what = e.classList.contains('entry') ? 'entry' : e.classList.contains('plot') ? 'plot' : e.textContent;
    return row.id.slice(4) + ' ' + what;
  }
  if (e.tagName === 'SUMMARY') return 'summary ' + e.parentElement.id;
  if (e.closest('#jump')) return 'jump ' + e.textContent;
  if (e.id) return '#' + e.id;
  return e.tagName.toLowerCase() + ' ' + e.textContent.trim();
};"""

# The trail starts with the focused control, if any; then each one focused.
RECORD_FOCUS = DESCRIBE + """
window.focusEntry = (e) => {
  const style = getComputedStyle(e);
  const box = e.getBoundingClientRect();
  return {name: describeControl(e), outline: style.outlineStyle, width: parseFloat(style.outlineWidth),
          top: box.top + scrollY, bottom: box.bottom + scrollY, left: box.left + scrollX};
};
const active = document.activeElement;
window.focusTrail = active && active !== document.body ? [focusEntry(active)] : [];
if (!window.recordingFocus) {
  window.recordingFocus = true;
  document.addEventListener('focusin', (event) => window.focusTrail.push(focusEntry(event.target)));
}"""

# Every control a user could reach: shown, enabled, not taken out of the order.
REACHABLE = DESCRIBE + """
return [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')]
  .filter((e) => !e.disabled && e.tabIndex >= 0
                 && e.checkVisibility({contentVisibilityAuto: true, visibilityProperty: true}))
  .map(describeControl);"""

ACTIVE = DESCRIBE + "return document.activeElement ? describeControl(document.activeElement) : '';"


def expected_order(variables, token_form):
    order = ["#token", "button use"] if token_form else []
    order += JUMPS + FINDING
    for role, open_at_first in GROUPS:
        order.append("summary group-" + role.replace(" ", "-"))
        if open_at_first:
            for v in variables:
                if v["role"] == role:
                    controls = ROW_CONTROLS + (["pulse"] if v["type"] == "BOOL" else [])
                    order += [v["name"] + " " + c for c in controls]
    return order + COMMISSIONING + TREND_AND_LOG


def press(driver, keys, count=1, shift=False):
    chain = ActionChains(driver)
    if shift:
        chain.key_down(Keys.SHIFT)
    for _ in range(count):
        chain.send_keys(keys)
    if shift:
        chain.key_up(Keys.SHIFT)
    chain.perform()


def tab_to(driver, target, limit=30, shift=False):
    """Tab (or Shift+Tab) one press at a time until the target has the focus."""
    for _ in range(limit):
        press(driver, Keys.TAB, shift=shift)
        if driver.execute_script(ACTIVE) == target:
            return True
    return False


def walk(driver, count, shift=False):
    """count real Tab presses from where the focus is; what got the focus, in order."""
    driver.execute_script(RECORD_FOCUS)
    press(driver, Keys.TAB, count, shift)
    return driver.execute_script("return window.focusTrail;")


def check_tab_order(checks, driver, expected):
    """From a page just opened: forwards through everything and out of the page."""
    trail = walk(driver, len(expected) + 2)
    names = [step["name"] for step in trail]
    first_wrong = next((n for n, (a, b) in enumerate(zip(names, expected)) if a != b), None)
    checks.check("Tab reaches the controls in the order of the table", names[:len(expected)] == expected,
                 "first difference at %s: %s" % (first_wrong, names[max(0, first_wrong - 2):first_wrong + 3]
                                                 if first_wrong is not None else names[len(expected) - 3:]))
    # Past the log the focus leaves the page and the next Tab starts over: no trap.
    checks.check("after the last control Tab leaves the page and comes back to the first",
                 names[len(expected):] == [expected[0]], names[len(expected) - 2:])
    reachable = driver.execute_script(REACHABLE)
    checks.check("every control shown is reached by Tab", sorted(reachable) == sorted(expected),
                 (set(reachable) ^ set(expected)))
    checks.check("no control is put out of the page's order (tabindex above 0)",
                 driver.execute_script("return document.querySelectorAll('[tabindex]:not([tabindex=\"0\"])"
                                       ":not([tabindex=\"-1\"])').length;") == 0)
    unmarked = [step["name"] for step in trail if step["outline"] == "none" or step["width"] < 2]
    checks.check("every focused control shows an outline", not unmarked, unmarked[:10])


def check_reading_order(checks, driver, expected, width, height):
    """At a phone's size the focus goes as one reads: down the column, left to right on a line.
    From the first control (where the walk forwards ended) to the last, then back a little."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    trail = walk(driver, len(expected) - 1)
    jumps_back = []
    for a, b in zip(trail, trail[1:]):
        same_line = b["top"] < a["bottom"] - 2 and a["top"] < b["bottom"] - 2
        if not (b["top"] >= a["bottom"] - 2 or (same_line and b["left"] >= a["left"])):
            jumps_back.append((a["name"], b["name"]))
    checks.check("390x844: Tab follows the reading order", [s["name"] for s in trail] == expected and not jumps_back,
                 jumps_back[:5])
    back = [step["name"] for step in walk(driver, 11, shift=True)]
    checks.check("Shift+Tab walks the same order backwards", back == expected[::-1][:12], back)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def shown_rows(driver):
    return driver.execute_script("""return [...document.querySelectorAll('#groups tr')]
        .filter((tr) => !tr.hidden && tr.closest('details').open && !tr.closest('details').hidden)
        .map((tr) => tr.id.slice(4));""")


def check_commands_by_keyboard(checks, driver, host, variables):
    """The token, a force with Enter, a release with Space, a group closed and opened, PLC stop
    with Enter and start with Space, a zoom: keys only, the results read from the API."""
    ok = tab_to(driver, "#token")
    press(driver, host.token + Keys.ENTER)
    ok = ok and host.wait_for(lambda: text_of(driver, "#access") == "writes enabled", 10)
    checks.check("keys: the token is typed and taken with Enter; the focus goes on to the next control",
                 ok and driver.execute_script(ACTIVE) == "jump variables", driver.execute_script(ACTIVE))

    ok = tab_to(driver, "#search")
    press(driver, "IN11")
    ok = ok and host.wait_for(lambda: shown_rows(driver) == ["IN11"], 10)
    checks.check("keys: the search field filters as typed", ok, shown_rows(driver))
    ok = tab_to(driver, "IN11 entry")
    press(driver, "TRUE" + Keys.ENTER)
    ok = ok and host.wait_for(lambda: host.values()["IN11"].get("forced_by") == "web", 10)
    checks.check("keys: a value typed in a row and Enter force it", ok and host.values()["IN11"]["value"] == "TRUE",
                 host.values().get("IN11"))
    ok = tab_to(driver, "IN11 release")
    press(driver, Keys.SPACE)
    ok = ok and host.wait_for(lambda: "forced_by" not in host.values()["IN11"], 10)
    checks.check("keys: Space on release ends the force", ok, host.values().get("IN11"))

    ok = tab_to(driver, "#search", shift=True)
    press(driver, Keys.BACKSPACE, 4)
    ok = ok and host.wait_for(lambda: len(shown_rows(driver)) > 30, 10)
    ok = ok and tab_to(driver, "summary group-input")
    press(driver, Keys.ENTER)
    press(driver, Keys.TAB)
    closed = driver.execute_script(ACTIVE)
    press(driver, Keys.TAB, shift=True)
    press(driver, Keys.ENTER)
    press(driver, Keys.TAB)
    first_input = next(v["name"] for v in variables if v["role"] == "input")
    checks.check("keys: Enter on a group's title closes it (Tab skips its rows) and opens it again",
                 ok and closed == "summary group-output" and driver.execute_script(ACTIVE) == first_input + " plot",
                 (closed, driver.execute_script(ACTIVE)))

    ok = tab_to(driver, "jump commissioning", shift=True)
    press(driver, Keys.ENTER)
    press(driver, Keys.TAB)
    ok = ok and driver.execute_script(ACTIVE) == "#plc-toggle"
    checks.check("keys: the jump to commissioning brings Tab to its first control", ok, driver.execute_script(ACTIVE))
    press(driver, Keys.ENTER)
    ok = host.wait_for(lambda: host.request("GET", "/api/plc")[1] == {"running": False}, 10)
    ok = ok and host.wait_for(lambda: text_of(driver, "#plc-toggle") == "start PLC", 10)
    checks.check("keys: Enter on stop PLC stops it", ok, text_of(driver, "#plc-state"))
    press(driver, Keys.SPACE)
    ok = host.wait_for(lambda: host.request("GET", "/api/plc")[1] == {"running": True}, 10)
    checks.check("keys: Space on start PLC starts it again", ok, text_of(driver, "#plc-state"))

    span = lambda: float(driver.find_element(By.ID, "trend").get_attribute("data-span-ms"))  # noqa: E731
    ok = tab_to(driver, "#zoom-in")
    press(driver, Keys.ENTER)
    checks.check("keys: Enter on zoom in shortens the window, still live",
                 ok and abs(span() - 10000 / 1.5) < 1 and "paused" not in text_of(driver, "#window-shown"),
                 (span(), text_of(driver, "#window-shown")))
    ok = tab_to(driver, "#trend")
    press(driver, "--")
    checks.check("keys: - on the focused trend zooms out", ok and abs(span() - 10000 * 1.5) < 1, span())
    press(driver, Keys.ARROW_LEFT, 5)
    readout = text_of(driver, "#cursor-readout")
    checks.check("keys: arrows on the trend bring a cursor that reads the values",
                 " s: " in readout and "BLINK=" in readout, readout)
    press(driver, Keys.ESCAPE)
    press(driver, "+")
    checks.check("keys: + zooms back in", abs(span() - 10000) < 1, span())


def plot_fraction_offset(driver, canvas, fraction):
    """The pointer's offset from the canvas's centre, in CSS px, for a point at fraction of the plot."""
    return driver.execute_script("""
        const c = arguments[0], box = c.getBoundingClientRect(), area = Trend.plotArea(c);
        const px = area.left + arguments[1] * (area.right - area.left);
        return [Math.round(px * box.width / c.width - box.width / 2), 0];""", canvas, fraction)


def shown_window(driver):
    """(start, end) of the window the trend shows, in ms of the run, in one look (it moves while live)."""
    return tuple(driver.execute_script(
        "const d = document.getElementById('trend').dataset; return [Number(d.startMs), Number(d.endMs)];"))


def wheel(driver, canvas, fraction, delta, count=1):
    dx, dy = plot_fraction_offset(driver, canvas, fraction)
    chain = ActionChains(driver)
    for _ in range(count):
        chain.scroll_from_origin(ScrollOrigin.from_element(canvas, dx, dy), 0, delta)
    chain.perform()


def check_wheel_zoom(checks, driver, host):
    canvas = driver.find_element(By.ID, "trend")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", canvas)
    start, end = shown_window(driver)
    wheel(driver, canvas, 0.5, -300)
    start1, end1 = shown_window(driver)
    checks.check("wheel: a turn up over the middle zooms in and pauses (the window left the newest sample)",
                 end1 - start1 < (end - start) * 0.6 and "paused" in text_of(driver, "#window-shown"),
                 (start, end, start1, end1, text_of(driver, "#window-shown")))
    # Paused now: the time under the pointer stays where it is.
    plot_css = driver.execute_script("""const c = arguments[0], a = Trend.plotArea(c);
        return (a.right - a.left) * c.getBoundingClientRect().width / c.width;""", canvas)
    for fraction, delta in ((0.2, -200), (0.8, 200)):
        before = shown_window(driver)
        anchored = before[0] + fraction * (before[1] - before[0])
        wheel(driver, canvas, fraction, delta)
        after = shown_window(driver)
        moved = after[0] + fraction * (after[1] - after[0]) - anchored
        pixel = (before[1] - before[0]) / plot_css
        checks.check("wheel at %d %% of the plot: the window changes around the pointer" % (fraction * 100),
                     (after[1] - after[0] < before[1] - before[0]) == (delta < 0) and abs(moved) <= 1.5 * pixel,
                     (before, after, moved, pixel))
    wheel(driver, canvas, 0.5, 1000, 12)
    start2, end2 = shown_window(driver)
    # The newest sample moves on meanwhile: the window is within what was kept when it zoomed.
    latest_before = driver.execute_script("return state.latestT;")
    wheel(driver, canvas, 0.5, 1000)
    start3, end3 = shown_window(driver)
    latest_after = driver.execute_script("return state.latestT;")
    checks.check("wheel: zooming out stops at the kept span of 10 min, within what is kept",
                 abs(end2 - start2 - 600000) < 1e-6 and abs(end3 - start3 - 600000) < 1e-6
                 and end3 <= latest_after and start3 >= latest_before - 600000 - 1e-6
                 and text_of(driver, "#window-shown").startswith("600.0 s"),
                 (start2, end2, start3, end3, latest_before, latest_after, text_of(driver, "#window-shown")))
    # The pause button resumes; the list's 10 s is the window again.
    driver.find_element(By.ID, "pause").click()
    driver.find_element(By.CSS_SELECTOR, "#window option[value='10']").click()
    ok = host.wait_for(lambda: shown_window(driver)[1] - shown_window(driver)[0] == 10000
                       and "paused" not in text_of(driver, "#window-shown"), 5)
    checks.check("resume and the list's 10 s: a live 10 s window again", ok, text_of(driver, "#window-shown"))


def check_pinch(checks, driver, canvas):
    """Two fingers moving apart over the plot zoom in as the wheel does."""
    box = driver.execute_script(
        "const b = arguments[0].getBoundingClientRect(); return [b.left, b.top, b.width, b.height];", canvas)
    middle_x, middle_y = box[0] + box[2] * 0.6, box[1] + box[3] / 2
    start, end = shown_window(driver)

    def touch(kind, spread):
        points = [] if kind == "touchEnd" else [{"x": middle_x - spread, "y": middle_y, "id": 1},
                                                {"x": middle_x + spread, "y": middle_y, "id": 2}]
        driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    touch("touchStart", 40)
    for spread in (60, 80):
        touch("touchMove", spread)
    touch("touchEnd", 0)
    after = shown_window(driver)
    checks.check("two fingers twice as far apart halve the window",
                 abs((after[1] - after[0]) - (end - start) / 2) < 1, (start, end, after))


def check_exact_cursor(checks, driver, host):
    """The cursor reads a TIME as the API writes it, however large; the history's too."""
    driver.execute_script("document.getElementById('group-block-field').open = true;")
    plot = driver.find_element(By.CSS_SELECTOR, '[id="var-TON0.PT"] input.plot')
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", plot)
    plot.click()
    canvas = driver.find_element(By.ID, "trend")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", canvas)
    # Past 2^53 ns and odd, so a JavaScript number cannot hold them: 200 days and a
    # little, the longest TIME and the most negative one.
    for forced, text in (("T#200d1ms1ns", "T#4800h1ms1ns"),
                         ("T#596523h14m7s999ms999us999ns", "T#596523h14m7s999ms999us999ns"),
                         ("T#-596523h14m8s999ms999us999ns", "T#-596523h14m8s999ms999us999ns")):
        host.request("POST", "/api/force", body={"name": "TON0.PT", "value": forced}, token=host.token)
        ok = host.wait_for(lambda: host.values()["TON0.PT"]["value"] == text, 10)
        dx, dy = plot_fraction_offset(driver, canvas, 0.99)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
        reading = lambda: [p for p in text_of(driver, "#cursor-readout").split()  # noqa: E731
                           if p.startswith("TON0.PT=")]
        ok = ok and host.wait_for(lambda: reading() == ["TON0.PT=" + text], 10)
        checks.check("the cursor reads %s exactly as the API writes it" % forced, ok,
                     (reading(), host.values().get("TON0.PT")))
    number = host.values()["TON0.PT"]["number"]
    driver.save_screenshot(os.path.join(ARTIFACTS, "trend-cursor-1366x768.png"))
    # A page opened now has the value from the history, exact as well.
    driver.get("http://127.0.0.1:%d/" % host.port)
    index = host.values()["TON0.PT"]["index"]
    kept = """return state.samples.filter((s) => s.values.has(arguments[0]) && s.tick === undefined)
                  .map((s) => String(s.values.get(arguments[0])));"""
    ok = host.wait_for(lambda: str(number) in (driver.execute_script(kept, index) or []), 10)
    checks.check("a page opened later has the long TIME from the history, exact", ok,
                 (number, driver.execute_script(kept, index)))
    host.request("POST", "/api/release", body={"name": "TON0.PT", "restore": True}, token=host.token)


ARTIFACTS = "."


def main():
    global ARTIFACTS
    command, ARTIFACTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    korvel1_web.in_temporary_directory()
    checks = korvel1_web.Checks()
    host = korvel1_web.Host(command, ["--duration", "300"])
    width, height = 1366, 768
    try:
        driver = browser(width, height)
        try:
            driver.set_page_load_timeout(30)
            # No token in the address: the page asks for one.
            driver.get("http://127.0.0.1:%d/" % host.port)
            ok = host.wait_for(lambda: text_of(driver, "#var-BLINK td.value") in ("TRUE", "FALSE"), 20)
            checks.check("values arrive", ok)
            _, variables = host.request("GET", "/api/variables")
            expected = expected_order(variables, token_form=True)
            check_tab_order(checks, driver, expected)
            check_reading_order(checks, driver, expected, width, height)
            check_commands_by_keyboard(checks, driver, host, variables)
            driver.save_screenshot(os.path.join(ARTIFACTS, "keyboard-1366x768.png"))
            check_wheel_zoom(checks, driver, host)
            check_pinch(checks, driver, driver.find_element(By.ID, "trend"))
            driver.find_element(By.ID, "pause").click()  # the pinch paused it
            check_exact_cursor(checks, driver, host)
            errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            checks.check("no console errors", not errors, errors)
        finally:
            driver.quit()
    finally:
        status = host.stop()
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-2000:])
    checks.finish()


if __name__ == "__main__":
    main()
