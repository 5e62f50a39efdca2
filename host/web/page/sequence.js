// The sequence view of this application: STEP1..STEP8 as a chain, the
// active step (the highest one held: each step is held until the next one
// comes) and what it waits for, as the program's transitions name it, each
// term with its live value; then the mode and the latches around the chain.
"use strict";

const Sequence = (() => {
  const steps = ["STEP1", "STEP2", "STEP3", "STEP4", "STEP5", "STEP6", "STEP7", "STEP8"];
  // What moves each step on: [variable, the value it waits for].
  const waits = {
    "": [["CYCLE_ON", "TRUE"], ["IN09", "TRUE"], ["IN10", "FALSE"], ["READY", "TRUE"], ["TON0.Q", "TRUE"]],
    STEP1: [["STEP2", "TRUE"]],
    STEP2: [["IN06", "FALSE"], ["T2_DONE", "TRUE"], ["TON3.Q", "TRUE"]],
    STEP3: [["IN07", "FALSE"]],
    STEP4: [["IN04", "FALSE"]],
    STEP5: [["IN06", "FALSE"], ["T4_DONE", "TRUE"], ["TON5.Q", "TRUE"]],
    STEP6: [["IN07", "FALSE"]],
    STEP7: [["IN05", "FALSE"]],
    STEP8: [["STEP1", "FALSE"]],
  };
  const next = { "": "STEP1", STEP1: "STEP2", STEP2: "STEP3", STEP3: "STEP4", STEP4: "STEP5",
                 STEP5: "STEP6", STEP6: "STEP7", STEP7: "STEP8", STEP8: "the end of the round" };
  // [variable, label when TRUE, label when FALSE]
  const status = [["SEQ_MODE", "automatic", "manual"], ["READY", "READY", "not READY"],
                  ["CYCLE_ON", "CYCLE_ON", "cycle off"], ["INHIBIT", "INHIBIT", "not inhibited"],
                  ["STOP_PENDING", "stop requested", "no stop request"]];

  function build() {
    document.getElementById("seq-chain").replaceChildren(...steps.map((name) => {
      const item = document.createElement("li");
      item.id = "seq-" + name;
      item.textContent = name;
      return item;
    }));
  }

  function chip(text, className) {
    const span = document.createElement("span");
    span.textContent = text;
    span.className = "chip " + className;
    return span;
  }

  // text(name): the variable's value as the API writes it, or undefined.
  function update(text) {
    const active = [...steps].reverse().find((name) => text(name) === "TRUE") || "";
    for (const name of steps) {
      const item = document.getElementById("seq-" + name);
      item.className = (name === active ? "active" : "") + (text(name) === "TRUE" ? " held" : "");
    }
    document.getElementById("seq-chain").dataset.active = active;
    const terms = waits[active].map(([name, wanted]) =>
      chip(name + " " + wanted + " (now " + (text(name) ?? "?") + ")", text(name) === wanted ? "met" : "unmet"));
    const waiting = document.getElementById("seq-waits");
    waiting.replaceChildren(document.createTextNode((active || "no step") + " waits for " + next[active] + ": "), ...terms);
    document.getElementById("seq-status").replaceChildren(...status.map(([name, on, off]) =>
      chip(text(name) === "TRUE" ? on : off, name.toLowerCase() + (text(name) === "TRUE" ? " on" : " off"))));
  }

  return { build, update };
})();
