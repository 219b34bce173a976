// The start page's launch progress: under each environment, the phase its launch has reached and
// the back end's own words about it (its place in the portal's queue, the scheduler's reason for
// waiting and its expected start, how long the server has been starting), and for a failed launch
// the cause and a "Launch again" button with the same flavor and allocation. Read from
// /environments/{id}/progress; the page works without it.
"use strict";

(function () {
  const EVERY = 1000;  // launches move quickly; a settled one is no longer asked
  const DONE = ["running", "removed"];
  const LABELS = {
    queued: "Queued",
    submitted: "Handed to the back end",
    waiting: "Waiting for resources",
    starting: "Starting",
    running: "Running",
    failed: "Launch failed",
    removing: "Being removed",
    removed: "Removed",
  };

  function line(row) {
    let box = row.querySelector(".progress");
    if (box) return box;
    const cell = row.querySelector(".state") || row.lastElementChild;
    box = document.createElement("div");
    box.className = "progress";
    box.setAttribute("aria-live", "polite");
    const phase = document.createElement("span");
    phase.className = "phase";
    const detail = document.createElement("span");
    detail.className = "detail";
    box.append(phase, " ", detail);
    cell.appendChild(box);
    return box;
  }

  function launchAgain(row) {
    const form = document.createElement("form");
    form.method = "post";
    form.action = "/environments";
    form.className = "launch-again";
    for (const name of ["flavor", "allocation"]) {
      const input = document.createElement("input");
      input.type = "hidden";
      input.name = name;
      const cell = row.querySelector("td." + name);
      input.value = cell ? cell.textContent.trim() : "";
      form.appendChild(input);
    }
    const button = document.createElement("button");
    button.type = "submit";
    button.textContent = "Launch again";
    form.appendChild(button);
    return form;
  }

  function show(row, p) {
    const box = line(row);
    box.dataset.phase = p.phase;
    box.querySelector(".phase").textContent = (LABELS[p.phase] || p.phase) + ":";
    let text = p.detail || "";
    if (p.expected_start) {
      const at = new Date(p.expected_start);
      if (!isNaN(at)) text += " Expected to start " + at.toLocaleString() + ".";
    }
    box.querySelector(".detail").textContent = text;
    if (p.phase === "failed") {
      const badge = row.querySelector(".status");
      if (badge) {
        badge.textContent = "failed";
        badge.className = "status status-failed";
      }
      if (!box.querySelector("form.launch-again")) box.appendChild(launchAgain(row));
    }
  }

  async function follow(row) {
    const id = encodeURIComponent(row.dataset.id);
    for (;;) {
      let p = null;
      try {
        const answer = await fetch("/environments/" + id + "/progress", {
          credentials: "same-origin",
          cache: "no-store",
        });
        if (answer.status === 403 || answer.status === 400) return;  // signed out or no longer ours
        if (answer.ok) p = await answer.json();
      } catch (e) {
        p = null;  // the portal restarts or the network blinks: ask again
      }
      if (p) {
        show(row, p);
        if (DONE.includes(p.phase) || p.phase === "failed") return;
      }
      await new Promise((resolve) => setTimeout(resolve, EVERY));
    }
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("tr.environment").forEach(follow);
  });
})();
