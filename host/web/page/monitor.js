// The monitor page: the variable table by role, force/release/pulse, the
// trend and the cycle figures, all from this host's own endpoints. Values
// arrive over the event stream; writes carry the token in a header (taken
// from the address's #token=... once, then kept for this tab only).
"use strict";

const roles = [["input", "Inputs"], ["output", "Outputs"], ["step latch", "Step latches"],
               ["internal", "Internals"], ["block field", "Block fields"]];
const keepMs = 600000;           // samples older than this are forgotten: the host's history span
const shortestMs = 200;          // the trend's shortest window: ten cycles of 20 ms
const defaultPlot = ["BLINK", "IN08", "CYCLE_ON"];

const state = {
  variables: [],                 // by index: {index, name, type, role}
  rows: new Map(),               // index -> {row, value, mark}
  values: new Map(),             // index -> number or BigInt (latest)
  texts: new Map(),              // index -> the host's text of the latest value
  samples: [],                   // [{t, values: Map}]
  plotted: new Set(),
  spanMs: 10000,                 // the trend's window
  viewEnd: null,                 // its right edge in ms of the run, or null: the newest sample (live)
  latestT: 0,
  cursorX: null,
  view: null,
  running: true,                 // the PLC's, from /api/plc
  historyFrom: null,             // ms of the run the history began at
  watch: null,                   // the open watch list's names (upper case), or null
  addressWatch: null,            // the names of #watch=... in the address
  byName: new Map(),             // name -> index
};

// JSON with every integer exact: one past 2^53 (a TIME in ns after 104
// days) comes back as a BigInt, where JSON.parse would round it. Strings
// and whole numbers are matched as tokens, so digits inside a string or a
// fraction stay as they are; the long ones travel through JSON.parse as
// marked strings. A walk afterwards, not a reviver: a ten-minute history
// has millions of values, and a reviver took three times as long.
function parseExact(text) {
  if (!/\d{16}/.test(text)) return JSON.parse(text);
  const marked = text.replace(/"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g,
                              (found) => (found.length >= 16 && /^-?\d{16,}$/.test(found) ? '"\\u0000' + found + '"' : found));
  return unmarkIntegers(JSON.parse(marked));
}

function unmarkIntegers(node) {
  if (typeof node === "string") return node.charCodeAt(0) === 0 && /^\0-?\d+$/.test(node) ? BigInt(node.slice(1)) : node;
  if (node === null || typeof node !== "object") return node;
  if (Array.isArray(node)) {
    for (let n = 0; n < node.length; n++) if (typeof node[n] === "object" || typeof node[n] === "string") node[n] = unmarkIntegers(node[n]);
  } else {
    for (const key of Object.keys(node)) node[key] = unmarkIntegers(node[key]);
  }
  return node;
}

function token() { return sessionStorage.getItem("korvel1-token") || ""; }

// The token leaves the address at once; a watch list (#watch=IN08,OUT07) stays.
function takeTokenFromAddress() {
  const match = /(?:^|[#&])token=([^&]+)/.exec(location.hash.slice(1));
  if (match) {
    sessionStorage.setItem("korvel1-token", decodeURIComponent(match[1]));
    const watch = watchFromAddress();
    history.replaceState(null, "", location.pathname + (watch ? "#watch=" + watch.join(",") : ""));
  }
}

// ---- Finding things: the search field and watch lists ----
// Watch lists are named sets of names, kept in this browser (localStorage);
// one opened from an address (#watch=...) is shown without being saved.

function watchFromAddress() {
  const match = /(?:^|[#&])watch=([^&]*)/.exec(location.hash.slice(1));
  return match ? decodeURIComponent(match[1]).split(",").map((n) => n.trim()).filter((n) => n) : null;
}

function savedLists() {
  try { return JSON.parse(localStorage.getItem("korvel1-watch-lists") || "{}"); } catch (e) { return {}; }
}

function fillWatchSelect(selected) {
  const select = document.getElementById("watch-select");
  const options = [["", "all variables"]];
  if (state.addressWatch) options.push(["#address", "from the address (" + state.addressWatch.length + ")"]);
  for (const name of Object.keys(savedLists()).sort()) options.push([name, name]);
  select.replaceChildren(...options.map(([value, label]) => {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = label;
    return option;
  }));
  select.value = selected;
}

function openWatch(key) {
  const names = key === "#address" ? state.addressWatch : key ? savedLists()[key] : null;
  state.watch = names ? new Set(names.map((n) => n.toUpperCase())) : null;
  document.getElementById("watch-names").value = names ? names.join(", ") : "";
  document.getElementById("watch-name").value = key && key !== "#address" ? key : "";
  document.getElementById("watch-link").href = "#watch=" + (names || []).join(",");
  filterRows();
}

// Shown: the rows of the open watch list (all without one) whose name holds
// the search text; a group with none is hidden, one with some opened while
// a filter is on.
function filterRows() {
  const text = document.getElementById("search").value.trim().toUpperCase();
  const filtering = text !== "" || state.watch !== null;
  for (const details of document.querySelectorAll("#groups details")) {
    let shown = 0;
    for (const row of details.querySelectorAll("tr")) {
      const name = row.id.slice(4).toUpperCase();
      row.hidden = (state.watch !== null && !state.watch.has(name)) || !name.includes(text);
      if (!row.hidden) shown++;
    }
    details.hidden = shown === 0;
    if (filtering && shown > 0) details.open = true;
  }
}

function setUpFinding() {
  document.getElementById("search").addEventListener("input", filterRows);
  document.getElementById("watch-select").addEventListener("change", (e) => openWatch(e.target.value));
  document.getElementById("watch-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const names = document.getElementById("watch-names").value.split(/[\s,]+/).filter((n) => n);
    const name = document.getElementById("watch-name").value.trim() || "watch";
    const lists = savedLists();
    lists[name] = names;
    localStorage.setItem("korvel1-watch-lists", JSON.stringify(lists));
    fillWatchSelect(name);
    openWatch(name);
    show("watch list " + name + ": " + names.join(", "), false);
  });
  const fromAddress = () => {
    state.addressWatch = watchFromAddress();
    fillWatchSelect(state.addressWatch ? "#address" : "");
    openWatch(state.addressWatch ? "#address" : "");
  };
  window.addEventListener("hashchange", () => { takeTokenFromAddress(); showAccess(); fromAddress(); });
  fromAddress();
}

function show(message, isError) {
  const p = document.getElementById("message");
  p.textContent = message;
  p.className = "message" + (isError ? " error" : "");
}


// For the trend's cursor and labels, which read the API's numbers: as the
// host prints them (TRUE/FALSE, T#1h2m3s500ms with hours as the largest
// unit, numbers), exactly: a TIME is counted in BigInt. The table shows the
// host's own texts.
function format(v, number) {
  if (number === undefined) return "";
  if (v.type === "BOOL") return Number(number) !== 0 ? "TRUE" : "FALSE";
  if (v.type !== "TIME") return String(number);
  let ns = BigInt(number);
  if (ns === 0n) return "T#0s";
  const sign = ns < 0n ? "-" : "";
  if (ns < 0n) ns = -ns;
  const units = [["h", 3600000000000n], ["m", 60000000000n], ["s", 1000000000n], ["ms", 1000000n], ["us", 1000n], ["ns", 1n]];
  let text = "";
  for (const [unit, size] of units) {
    if (ns >= size) { text += ns / size + unit; ns %= size; }
  }
  return "T#" + sign + text;
}

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Korvel1-Token": token() },
    body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) { show(answer.error || ("HTTP " + response.status), true); return false; }
  show(answer.answer || Object.entries(answer).map(([k, v]) => k + " " + v).join(", "), false);
  refreshCommissioning();
  return true;
}

function cell(row, text, className) {
  const td = document.createElement("td");
  if (text !== undefined) td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function button(parent, label, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.className = label;
  b.addEventListener("click", action);
  parent.appendChild(b);
  return b;
}

function buildRow(v, tbody) {
  const row = document.createElement("tr");
  row.id = "var-" + v.name;
  cell(row, v.name, "name");
  cell(row, v.type, "type");
  const value = cell(row, "", "value");
  const mark = cell(row, "", "mark");
  const plotCell = cell(row, undefined, "plot");
  const label = document.createElement("label");
  const plot = document.createElement("input");
  plot.type = "checkbox";
  plot.className = "plot";
  plot.checked = state.plotted.has(v.index);
  plot.addEventListener("change", () => { if (plot.checked) state.plotted.add(v.index); else state.plotted.delete(v.index); redraw(); });
  label.appendChild(plot);
  label.appendChild(document.createTextNode(" plot"));
  plotCell.appendChild(label);
  const actions = cell(row, undefined, "actions");
  const entry = document.createElement("input");
  entry.className = "entry";
  entry.placeholder = v.type === "BOOL" ? "TRUE" : v.type === "TIME" ? "T#1s" : "0";
  entry.setAttribute("aria-label", "value for " + v.name);
  actions.appendChild(entry);
  const force = () => post("/api/force", { name: v.name, value: entry.value || entry.placeholder });
  // Enter forces, as the force button does.
  entry.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); force(); } });
  button(actions, "force", force);
  button(actions, "write", () => post("/api/write", { name: v.name, value: entry.value || entry.placeholder }));
  button(actions, "release", () => post("/api/release", { name: v.name }));
  button(actions, "restore", () => post("/api/release", { name: v.name, restore: true }));
  if (v.type === "BOOL") button(actions, "pulse", () => post("/api/pulse", { name: v.name, ms: 200 }));
  tbody.appendChild(row);
  state.rows.set(v.index, { row, value, mark, shown: undefined });
}

function buildTable() {
  const groups = document.getElementById("groups");
  for (const [role, title] of roles) {
    const members = state.variables.filter((v) => v.role === role);
    const details = document.createElement("details");
    details.open = role !== "block field" && role !== "internal";
    details.id = "group-" + role.replace(" ", "-");
    const summary = document.createElement("summary");
    summary.textContent = title + " (" + members.length + ")";
    details.appendChild(summary);
    const table = document.createElement("table");
    table.className = "vars";
    const tbody = document.createElement("tbody");
    members.forEach((v) => buildRow(v, tbody));
    table.appendChild(tbody);
    details.appendChild(table);
    groups.appendChild(details);
  }
}

function holdText(index, forced, set) {
  const key = String(index);
  if (forced[key] && set[key]) return "F by " + forced[key] + ", M";
  if (forced[key]) return "F by " + forced[key];
  if (set[key]) return "set by " + set[key];
  return "";
}

function updateTable(forced, set) {
  const now = performance.now();
  for (const [index, entry] of state.rows) {
    const v = state.variables[index];
    const text = state.texts.has(index) ? state.texts.get(index) : format(v, state.values.get(index));
    if (text !== entry.shown) {
      entry.value.textContent = text;
      if (entry.shown !== undefined) entry.changedAt = now;
      entry.shown = text;
    }
    entry.row.classList.toggle("changed", entry.changedAt !== undefined && now - entry.changedAt < 1000);
    const hold = holdText(index, forced, set);
    entry.mark.textContent = hold;
    entry.row.classList.toggle("forced", hold.startsWith("F"));
  }
}

function onValues(data) {
  const event = parseExact(data);
  for (const [sequence, tick, t, numbers] of event.frames) {
    // Only what changed: ten minutes of every value would not fit.
    const values = new Map();
    event.indices.forEach((index, n) => {
      if (state.values.get(index) !== numbers[n]) values.set(index, numbers[n]);
      state.values.set(index, numbers[n]);
    });
    state.samples.push({ t, values, tick, sequence });
    state.latestT = t;
  }
  // The oldest goes; its values carry on in the next sample that lacks them.
  while (state.samples.length > 2 && state.samples[0].t < state.latestT - keepMs) {
    const gone = state.samples.shift();
    for (const [index, value] of gone.values) if (!state.samples[0].values.has(index)) state.samples[0].values.set(index, value);
  }
  if (event.texts) event.indices.forEach((index, n) => state.texts.set(index, event.texts[n]));
  const newest = event.frames[event.frames.length - 1];
  document.getElementById("progress").textContent = "tick " + newest[1] + ", " + event.fills + " fills";
  updateTable(event.forced, event.set);
  Sequence.update((name) => { const index = state.byName.get(name); return index === undefined ? undefined : state.texts.get(index); });
  redraw();
}

// 0 critical, 1 warning, 2 info, 3 debug: the library's levels; the host's
// warnings are warnings, its other notes info.
function severity(line) {
  if (line.kind === "log") return line.level;
  return line.kind === "warning" ? 1 : 2;
}

function filterLog() {
  const most = Number(document.getElementById("log-level").value);
  for (const item of document.getElementById("log").children) item.hidden = Number(item.dataset.severity) > most;
}

function onLog(data) {
  const list = document.getElementById("log");
  for (const line of JSON.parse(data).lines) {
    const item = document.createElement("li");
    item.textContent = line.text;
    item.dataset.severity = severity(line);
    if (item.dataset.severity <= 1) item.className = "warning";
    item.hidden = item.dataset.severity > Number(document.getElementById("log-level").value);
    list.appendChild(item);
  }
  while (list.children.length > 300) list.removeChild(list.firstChild);
  list.scrollTop = list.scrollHeight;
}

function redraw() {
  const canvas = document.getElementById("trend");
  const end = state.viewEnd ?? state.latestT;
  const plotted = state.variables.filter((v) => state.plotted.has(v.index));
  const cursorT = state.cursorX === null || !state.view ? null : state.view.timeAt(state.cursorX);
  state.view = Trend.draw(canvas, plotted, state.samples, end, state.spanMs / 1000, cursorT, format);
  canvas.dataset.spanMs = String(state.spanMs);
  document.getElementById("window-shown").textContent =
    Trend.seconds(state.spanMs, state.spanMs) + " up to " + Trend.seconds(end, state.spanMs) +
    (state.viewEnd === null ? "" : " (paused)");
  if (cursorT !== null) {
    const parts = plotted.map((v) => v.name + "=" + format(v, Trend.valueAt(state.samples, v.index, cursorT)));
    document.getElementById("cursor-readout").textContent = (cursorT / 1000).toFixed(3) + " s: " + parts.join("  ");
  }
}

// ---- The trend's window: its length, and its right edge when paused ----
// Zooming keeps the time at the anchor (the pointer, the cursor or the
// right edge) where it is, between 200 ms and the kept span, never before
// what is kept nor after the newest sample. A zoom that leaves the newest
// sample out of the window pauses the trend: it would slide away otherwise.

function zoom(factor, anchor) {
  const end = state.viewEnd ?? state.latestT;
  const anchorT = end - (1 - anchor) * state.spanMs;
  const span = Math.min(keepMs, Math.max(shortestMs, state.spanMs * factor));
  const earliestEnd = state.latestT - keepMs + span;
  const newEnd = Math.min(state.latestT, Math.max(earliestEnd, anchorT + (1 - anchor) * span));
  state.spanMs = span;
  if (state.viewEnd !== null || newEnd < state.latestT) setPaused(newEnd);
  showWindowChoice();
  redraw();
}

// Where on the plot, 0 its left edge to 1 its right, a canvas pixel is.
function plotFraction(canvasX) {
  const { left, right } = Trend.plotArea(document.getElementById("trend"));
  return Math.max(0, Math.min(1, (canvasX - left) / (right - left)));
}

// Keys and buttons zoom around the cursor when one is shown, else at the
// right edge, so a live trend stays live.
function keyboardAnchor() { return state.cursorX === null ? 1 : plotFraction(state.cursorX); }

function setPaused(end) {
  state.viewEnd = end;
  document.getElementById("pause").textContent = end === null ? "pause" : "resume";
}

function showWindowChoice() {
  const select = document.getElementById("window");
  // Zooming back and forth comes to a listed window but for rounding.
  const listed = [...select.options].find((o) => o.value !== "" && Math.abs(Number(o.value) * 1000 - state.spanMs) < 0.5);
  if (listed) state.spanMs = Number(listed.value) * 1000;
  select.value = listed ? listed.value : "";
}

// Canvas pixels from a point of the page.
function canvasX(clientX) {
  const canvas = document.getElementById("trend");
  const box = canvas.getBoundingClientRect();
  return (clientX - box.left) * (canvas.width / box.width);
}

// The mouse wheel, and a touchpad's pinch (which browsers send as a wheel
// with Ctrl, its deltaY being 100 per e-fold): around the pointer.
function onWheel(e) {
  e.preventDefault();
  const pixels = e.deltaY * (e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1);
  zoom(Math.exp(pixels / (e.ctrlKey ? 100 : 450)), plotFraction(canvasX(e.clientX)));
}

// Two fingers on a touch screen: the same zoom, around their middle.
function setUpPinch(canvas) {
  const touches = new Map();
  let apart = null;
  const spread = () => { const [a, b] = [...touches.values()]; return Math.hypot(a.x - b.x, a.y - b.y); };
  canvas.addEventListener("pointerdown", (e) => {
    if (e.pointerType !== "touch") return;
    touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
    apart = touches.size === 2 ? spread() : null;
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!touches.has(e.pointerId)) return;
    Object.assign(touches.get(e.pointerId), { x: e.clientX, y: e.clientY });
    if (touches.size !== 2 || !apart) return;
    const now = spread();
    if (now < 1) return;
    const middle = [...touches.values()].reduce((sum, t) => sum + t.x, 0) / 2;
    zoom(apart / now, plotFraction(canvasX(middle)));
    apart = now;
  });
  const lift = (e) => { touches.delete(e.pointerId); apart = null; };
  canvas.addEventListener("pointerup", lift);
  canvas.addEventListener("pointercancel", lift);
}

// Focused, the plot takes arrows (the cursor by a fiftieth of the plot),
// + and - (zoom) and Escape (no cursor); every other key goes on, Tab too.
function onPlotKey(e) {
  const canvas = document.getElementById("trend");
  const { left, right } = Trend.plotArea(canvas);
  const step = (right - left) / 50;
  if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
    const from = state.cursorX ?? right;
    state.cursorX = Math.max(left, Math.min(right, from + (e.key === "ArrowLeft" ? -step : step)));
    redraw();
  } else if (e.key === "+" || e.key === "=") {
    zoom(1 / 1.5, keyboardAnchor());
  } else if (e.key === "-" || e.key === "_") {
    zoom(1.5, keyboardAnchor());
  } else if (e.key === "Escape" && state.cursorX !== null) {
    state.cursorX = null;
    redraw();
  } else {
    return;
  }
  e.preventDefault();
}

// "20.0 ms", "350 us", "800 ns", as the status line says them.
function duration(ns) {
  if (ns >= 1e6) return (ns / 1e6).toFixed(ns >= 1e8 ? 0 : 1) + " ms";
  if (ns >= 1e3) return (ns / 1e3).toFixed(0) + " us";
  return ns + " ns";
}

function range(figures) { return [figures.min, figures.mean, figures.max].map(duration).join(" / "); }

// [id, name, value]: the status line's figures, the library's when it keeps them.
function cycleRows(c) {
  const rows = [["run", "cycles run", c.run], ["seen", "cycles seen", c.seen]];
  if (!c.measured) {
    rows[0][1] = "cycles run (ticks)";
    rows.push(["measured", "cycle statistics", "none in this library"]);
    return rows;
  }
  rows.push(["lost", "cycles lost", c.lost],
            ["period", "period (min / mean / max)", range(c.period_ns)],
            ["armed", "armed period", c.period_ns.armed ? duration(c.period_ns.armed) : "-"],
            ["jitter", "jitter (max)", duration(c.jitter_max_ns)],
            ["lateness", "lateness (p50 / p99 / max)",
             [c.lateness_ns.p50, c.lateness_ns.p99, c.lateness_ns.max].map(duration).join(" / ")],
            ["work", "work (min / mean / max)", range(c.work_ns)]);
  return rows;
}

async function refreshStats() {
  try {
    const response = await fetch("/api/stats");
    const stats = await response.json();
    const rows = cycleRows(stats.cycles);
    rows.push(["fills", "fills", stats.host.fills],
              ["uptime", "uptime", (stats.host.uptime_ms / 1000).toFixed(1) + " s"],
              ["streams", "event streams", stats.web.streams_open + " open, " + stats.web.slow_streams_dropped + " dropped as slow"]);
    const tbody = document.querySelector("#stats tbody");
    tbody.replaceChildren(...rows.map(([id, name, value]) => {
      const tr = document.createElement("tr");
      tr.id = "stat-" + id;
      if (id === "lost" && value > 0) tr.className = "warning";
      cell(tr, name);
      cell(tr, String(value), "figure");
      return tr;
    }));
  } catch (error) {
    // The host has stopped; the connection state says so.
  }
}

// Holds, the PLC's state and the captures: what the console's "forces",
// "plc" and "capture" say, read from the API.
async function refreshCommissioning() {
  try {
    const [forces, plc, captures] = await Promise.all(
      ["/api/forces", "/api/plc", "/api/captures"].map((path) => fetch(path).then((r) => r.json())));
    showHolds(forces.forces);
    state.running = plc.running;
    document.getElementById("plc-state").textContent = "PLC: " + (plc.running ? "running" : "stopped");
    document.getElementById("plc-state").className = "plc " + (plc.running ? "on" : "off");
    document.getElementById("plc-toggle").textContent = plc.running ? "stop PLC" : "start PLC";
    showCaptures(captures.captures);
  } catch (error) {
    // The host has stopped; the connection state says so.
  }
}

function showHolds(holds) {
  const tbody = document.querySelector("#holds tbody");
  if (holds.length === 0) {
    const tr = document.createElement("tr");
    cell(tr, "nothing is forced");
    tbody.replaceChildren(tr);
    return;
  }
  tbody.replaceChildren(...holds.map((h) => {
    const tr = document.createElement("tr");
    tr.id = "hold-" + h.name;
    cell(tr, h.name, "name");
    cell(tr, h.value, "figure");
    cell(tr, h.kind + " by " + h.by);
    cell(tr, "since " + (h.since_ms / 1000).toFixed(3) + " s (tick " + h.since_tick + ")");
    return tr;
  }));
}

function showCaptures(captures) {
  const list = document.getElementById("captures");
  list.replaceChildren(...captures.map((c) => {
    const item = document.createElement("li");
    item.id = "capture-" + c.id;
    item.textContent = "#" + c.id + " " + c.condition + " (pre " + c.pre + ", post " + c.post + "): " + c.state + " ";
    if (c.vcd) {
      const link = document.createElement("a");
      link.href = c.vcd;
      link.download = "capture-" + c.id + ".vcd";
      link.textContent = "VCD";
      item.appendChild(link);
    }
    return item;
  }));
}

function setUpCommissioning() {
  document.getElementById("plc-toggle").addEventListener("click", () => post("/api/plc", { running: !state.running }));
  document.getElementById("release-all").addEventListener("click", () => post("/api/release", { name: "all" }));
  document.getElementById("release-all-restore").addEventListener("click", () => post("/api/release", { name: "all", restore: true }));
  document.getElementById("capture-form").addEventListener("submit", (e) => {
    e.preventDefault();
    post("/api/capture", { condition: document.getElementById("capture-condition").value.trim(),
                           pre: document.getElementById("capture-pre").value.trim(),
                           post: document.getElementById("capture-post").value.trim() });
  });
}

// The trend starts from the host's history: every variable's value at the
// start of the window and its changes since, as samples before the live ones.
async function loadHistory() {
  try {
    const response = await fetch("/api/history?names=all&seconds=" + keepMs / 1000);
    if (!response.ok) return;
    const history = parseExact(await response.text());
    const byTime = new Map();
    const at = (t) => { if (!byTime.has(t)) byTime.set(t, new Map()); return byTime.get(t); };
    for (const series of history.series) {
      if (series.start !== null) at(history.from_ms).set(series.index, series.start);
      for (const [t, number] of series.changes) at(t).set(series.index, number);
    }
    state.samples = [...byTime.keys()].sort((a, b) => a - b).map((t) => ({ t, values: byTime.get(t) }));
    state.latestT = history.to_ms;
    state.historyFrom = history.from_ms;
    redraw();
  } catch (error) {
    // No history: the trend starts now.
  }
}

function connect() {
  const source = new EventSource("/api/events");
  const connection = document.getElementById("connection");
  source.addEventListener("open", () => { connection.textContent = "live"; connection.className = "state on"; });
  source.addEventListener("error", () => { connection.textContent = "disconnected"; connection.className = "state off"; });
  source.addEventListener("values", (e) => onValues(e.data));
  source.addEventListener("hello", (e) => onLog(e.data));
  source.addEventListener("log", (e) => onLog(e.data));
}

function setUpTrend() {
  const canvas = document.getElementById("trend");
  canvas.addEventListener("mousemove", (e) => { state.cursorX = canvasX(e.clientX); redraw(); });
  canvas.addEventListener("mouseleave", () => { state.cursorX = null; redraw(); });
  canvas.addEventListener("wheel", onWheel, { passive: false });
  canvas.addEventListener("keydown", onPlotKey);
  setUpPinch(canvas);
  document.getElementById("zoom-in").addEventListener("click", () => zoom(1 / 1.5, keyboardAnchor()));
  document.getElementById("zoom-out").addEventListener("click", () => zoom(1.5, keyboardAnchor()));
  // Resuming goes back to the newest sample.
  document.getElementById("pause").addEventListener("click", () => {
    setPaused(state.viewEnd === null ? state.latestT : null);
    redraw();
  });
  document.getElementById("window").addEventListener("change", (e) => {
    if (e.target.value === "") return;
    state.spanMs = Number(e.target.value) * 1000;
    if (state.viewEnd !== null) setPaused(Math.max(state.viewEnd, state.latestT - keepMs + state.spanMs));
    redraw();
  });
}

// The jump buttons move the focus to a section's heading: the next Tab
// goes on from there.
function setUpJumps() {
  for (const jump of document.querySelectorAll("#jump button")) {
    jump.addEventListener("click", () => {
      const heading = document.getElementById(jump.dataset.to);
      heading.focus();
      heading.scrollIntoView({ block: "start" });
    });
  }
}

function setUpControls() {
  setUpTrend();
  setUpJumps();
  document.getElementById("log-level").addEventListener("change", filterLog);
  document.getElementById("token-form").addEventListener("submit", (e) => {
    e.preventDefault();
    sessionStorage.setItem("korvel1-token", document.getElementById("token").value.trim());
    showAccess();
    // The field is gone now: the focus goes on to what came after it.
    if (token()) document.querySelector("#jump button").focus();
  });
}

function showAccess() {
  document.getElementById("access").textContent = token() ? "writes enabled" : "read only: no token";
  document.getElementById("token-form").classList.toggle("hidden", token() !== "");
}

async function start() {
  takeTokenFromAddress();
  setUpControls();
  setUpCommissioning();
  showAccess();
  state.variables = await (await fetch("/api/variables")).json();
  for (const v of state.variables) if (defaultPlot.includes(v.name)) state.plotted.add(v.index);
  for (const v of state.variables) state.byName.set(v.name, v.index);
  buildTable();
  Sequence.build();
  setUpFinding();
  await loadHistory();
  connect();
  refreshStats();
  refreshCommissioning();
  setInterval(() => { refreshStats(); refreshCommissioning(); }, 1000);
}

start();
