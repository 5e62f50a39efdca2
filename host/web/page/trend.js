// The trend plot: one lane per chosen variable over the last N seconds of
// the run's time, drawn on a canvas. BOOL lanes are steps, TIME and words
// lines scaled to what the window shows. The samples are the cycles' own
// times as the host took them; a value holds until the next sample.
"use strict";

const Trend = (() => {
  const colours = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00", "#00838f", "#4e342e", "#ad1457"];
  const boolLane = 28;
  const numberLane = 64;
  const gap = 6;
  const left = 110;

  // samples: array of {t (ms of the run), values: Map index -> number}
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

  function draw(canvas, plotted, samples, end, seconds, cursorT, format) {
    const ctx = canvas.getContext("2d");
    const width = canvas.width;
    const height = Math.max(60, plotted.reduce((h, v) => h + laneHeight(v) + gap, gap) + 18);
    if (canvas.height !== height) canvas.height = height;
    ctx.clearRect(0, 0, width, height);
    ctx.font = "12px system-ui, sans-serif";
    const start = end - seconds * 1000;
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
      let lowest = Infinity, highest = -Infinity;
      for (const s of inWindow) { const y = s.values.get(v.index); lowest = Math.min(lowest, y); highest = Math.max(highest, y); }
      if (before !== undefined) { lowest = Math.min(lowest, before); highest = Math.max(highest, before); }
      if (v.type === "BOOL") { lowest = 0; highest = 1; }
      if (lowest === highest) { lowest -= 1; highest += 1; }
      const y = (value) => top + h - 3 - ((value - lowest) / (highest - lowest)) * (h - 6);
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
      if (v.type !== "BOOL") {
        ctx.fillStyle = "#5a6570";
        ctx.fillText(format(v, highest), 4, top + 12);
        ctx.fillText(format(v, lowest), 4, top + h - 2);
      }
      top += h + gap;
    });
    ctx.fillStyle = "#5a6570";
    ctx.fillText("-" + seconds + " s", left, height - 4);
    ctx.fillText((end / 1000).toFixed(1) + " s", width - 60, height - 4);
    if (cursorT !== null && cursorT >= start && cursorT <= end) {
      ctx.strokeStyle = "#37474f";
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x(cursorT), 0);
      ctx.lineTo(x(cursorT), height - 16);
      ctx.stroke();
    }
    canvas.dataset.points = String(points);
    return { start, end, timeAt: (px) => start + ((px - left) / (width - left - 8)) * (end - start) };
  }

  return { draw, valueAt };
})();
