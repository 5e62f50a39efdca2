// The trend plot: one lane per chosen variable over a window of the run's
// time, drawn on a canvas. BOOL lanes are steps, TIME and words lines scaled
// to what the window shows. The samples are the cycles' own times as the host
// took them; a value holds until the next sample. A value is a number, or a
// BigInt where a JavaScript number would not hold it exactly (a TIME in ns
// past 104 days): positions are numbers, every shown value is the exact one.
"use strict";

const Trend = (() => {
  const colours = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00", "#00838f", "#4e342e", "#ad1457"];
  const boolLane = 28;
  const numberLane = 64;
  const gap = 6;
  const left = 110;

  // samples: array of {t (ms of the run), values: Map index -> number or BigInt}
  function laneHeight(v) { return v.type === "BOOL" ? boolLane : numberLane; }

  // The value a variable had at time t: the last sample at or before it.
  function valueAt(samples, index, t) {
    let lo = 0, hi = samples.length - 1, found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (samples[mid].t <= t) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    for (let n = found; n >= 0; n--) {
      const v = samples[n].values.get(index);
      if (v !== undefined) return v;
    }
    return undefined;
  }

  // The plot's horizontal extent in canvas pixels: names left of it.
  function plotArea(canvas) { return { left, right: canvas.width - 8 }; }

  // "12.3 s", with as many decimals as the window's length needs.
  function seconds(ms, spanMs) {
    return (ms / 1000).toFixed(spanMs < 2000 ? 3 : spanMs < 20000 ? 2 : 1) + " s";
  }

  // end: the window's right edge in ms of the run; span: its length in s.
  function draw(canvas, plotted, samples, end, span, cursorT, format) {
    const ctx = canvas.getContext("2d");
    const width = canvas.width;
    const height = Math.max(60, plotted.reduce((h, v) => h + laneHeight(v) + gap, gap) + 18);
    if (canvas.height !== height) canvas.height = height;
    ctx.clearRect(0, 0, width, height);
    ctx.font = "12px system-ui, sans-serif";
    const start = end - span * 1000;
    const x = (t) => left + ((t - start) / (end - start)) * (width - left - 8);
    let points = 0;
    let top = gap;
    plotted.forEach((v, n) => {
      const h = laneHeight(v);
      ctx.fillStyle = "#f7f8fa";
      ctx.fillRect(left, top, width - left - 8, h);
      ctx.fillStyle = "#1d232a";
      ctx.fillText(v.name, 4, top + h / 2 + 4);
      const inWindow = samples.filter((s) => s.t >= start && s.t <= end && s.values.has(v.index));
      const before = valueAt(samples, v.index, start);
      // The extremes as given, for their labels; as numbers, for the scale.
      let lowestValue, highestValue;
      for (const value of [before, ...inWindow.map((s) => s.values.get(v.index))]) {
        if (value === undefined) continue;
        if (lowestValue === undefined || value < lowestValue) lowestValue = value;
        if (highestValue === undefined || value > highestValue) highestValue = value;
      }
      let lowest = Number(lowestValue ?? 0), highest = Number(highestValue ?? 0);
      if (v.type === "BOOL") { lowest = 0; highest = 1; }
      if (lowest === highest) { lowest -= 1; highest += 1; }
      const y = (value) => top + h - 3 - ((Number(value) - lowest) / (highest - lowest)) * (h - 6);
      ctx.strokeStyle = colours[n % colours.length];
      ctx.lineWidth = 2;
      ctx.beginPath();
      let last = before;
      let started = false;
      if (last !== undefined) { ctx.moveTo(x(start), y(last)); started = true; }
      for (const s of inWindow) {
        const value = s.values.get(v.index);
        if (!started) { ctx.moveTo(x(s.t), y(value)); started = true; }
        else if (v.type === "BOOL") { ctx.lineTo(x(s.t), y(last)); ctx.lineTo(x(s.t), y(value)); }
        else ctx.lineTo(x(s.t), y(value));
        last = value;
        points++;
      }
      if (started && last !== undefined) ctx.lineTo(x(end), y(last));
      ctx.stroke();
      if (v.type !== "BOOL" && highestValue !== undefined) {
        ctx.fillStyle = "#5a6570";
        ctx.fillText(format(v, highestValue), 4, top + 12);
        ctx.fillText(format(v, lowestValue), 4, top + h - 2);
      }
      top += h + gap;
    });
    ctx.fillStyle = "#5a6570";
    ctx.fillText(seconds(start, end - start), left, height - 4);
    ctx.textAlign = "right";
    ctx.fillText(seconds(end, end - start), width - 8, height - 4);
    ctx.textAlign = "left";
    if (cursorT !== null && cursorT >= start && cursorT <= end) {
      ctx.strokeStyle = "#37474f";
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x(cursorT), 0);
      ctx.lineTo(x(cursorT), height - 16);
      ctx.stroke();
    }
    canvas.dataset.points = String(points);
    canvas.dataset.startMs = String(start);
    canvas.dataset.endMs = String(end);
    return { start, end, timeAt: (px) => start + ((px - left) / (width - left - 8)) * (end - start) };
  }

  return { draw, valueAt, plotArea, seconds };
})();
