// The start page's behaviour: each environment's status is followed live until it runs, then
// shown as "starting" until the environment answers through the portal (then its "Open" link is
// enabled), the time left until each expires counts down (the exact local time on
// hover), the first choices of the launch form are preselected, the chosen allocation's resources
// are shown beside it, and notices can be dismissed. The page works without this script; it only
// saves reloading.
"use strict";

(function () {
  const FAST = 2000;   // while an environment is on its way up or down
  const SLOW = 15000;  // once it runs: it may still expire or be deleted elsewhere
  const FINAL = "killed";
  const PROBE_FIRST = 500;  // the wait before asking a starting environment again, doubling
  const PROBE_LONGEST = 8000;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function showBadge(row, label) {
    const badge = row.querySelector(".status");
    // A launch its progress line shows failed keeps the "failed" that progress.js gave it.
    if (badge && !row.querySelector('.progress[data-phase="failed"]')) {
      badge.textContent = label;
      badge.className = "status status-" + label;
    }
  }

  function setStatus(row, status) {
    const was = row.dataset.status;
    row.dataset.status = status;
    const cell = row.querySelector(".state");
    let link = row.querySelector("a.open");
    if (status === "running") {
      if (was === "running") return;
      // Stored "running" means its container or job started; the server inside may not listen yet.
      showBadge(row, "starting");
      if (!link && cell) {
        link = document.createElement("a");
        link.className = "open";
        link.href = "/_/" + encodeURIComponent(row.dataset.id) + "/";
        link.target = "_blank";
        link.rel = "noopener";
        link.textContent = "Open";
        link.setAttribute("aria-disabled", "true");
        cell.appendChild(document.createTextNode(" "));
        cell.appendChild(link);
      }
      probe(row);
      return;
    }
    showBadge(row, status);
    if (link) link.remove();
    row.classList.toggle("gone", status === FINAL);
  }

  // Asks the environment itself, through the portal, until it answers: any answer but a gateway's
  // (502, 503, 504) means its server is up, a redirect included (it is not followed). The portal
  // holds such a request while the server starts, so one ask may take a while.
  async function probe(row) {
    if (row.dataset.probing) return;
    row.dataset.probing = "yes";
    let wait = PROBE_FIRST;
    try {
      while (row.dataset.status === "running") {
        let up = false;
        try {
          const answer = await fetch("/_/" + encodeURIComponent(row.dataset.id) + "/", {
            redirect: "manual",
            credentials: "same-origin",
            cache: "no-store",
            headers: { "X-Portal-Probe": "1" },  // this check is not use of the environment
          });
          up = ![502, 503, 504].includes(answer.status);
          if (answer.body) answer.body.cancel().catch(() => {});
        } catch (e) {
          up = false;  // the network blinked: ask again
        }
        if (row.dataset.status !== "running") return;
        if (up) {
          showBadge(row, "running");
          const link = row.querySelector("a.open");
          if (link) link.removeAttribute("aria-disabled");
          return;
        }
        await sleep(wait);
        wait = Math.min(wait * 2, PROBE_LONGEST);
      }
    } finally {
      delete row.dataset.probing;
    }
  }

  async function follow(row) {
    const id = row.dataset.id;
    for (;;) {
      const current = row.dataset.status;
      if (current === FINAL) return;
      await new Promise((resolve) => setTimeout(resolve, current === "running" ? SLOW : FAST));
      let answer;
      try {
        answer = await fetch("/environments/" + encodeURIComponent(id) + "?k=status", {
          credentials: "same-origin",
          cache: "no-store",
        });
      } catch (e) {
        continue;  // the portal restarts or the network blinks: try again at the next turn
      }
      if (answer.status === 403 || answer.status === 400) return;  // signed out or no longer ours
      if (!answer.ok) continue;
      const status = (await answer.text()).trim();
      if (status && status !== row.dataset.status) setStatus(row, status);
    }
  }

  // The time left as the server first wrote it: whole minutes, rounded down, never more than
  // there is.
  function timeLeft(ms) {
    if (ms <= 0) return "";
    const minutes = Math.floor(ms / 60000);
    if (minutes < 1) return "less than 1 min";
    const hours = Math.floor(minutes / 60);
    const days = Math.floor(hours / 24);
    if (days > 0) return days + " d" + (hours % 24 ? " " + (hours % 24) + " h" : "");
    if (hours > 0) return hours + " h" + (minutes % 60 ? " " + (minutes % 60) + " min" : "");
    return minutes + " min";
  }

  function showExpiry(time) {
    const at = new Date(time.getAttribute("datetime"));
    if (isNaN(at)) return;
    time.title = at.toLocaleString(undefined, { dateStyle: "full", timeStyle: "long" });
    const left = timeLeft(at.getTime() - Date.now());
    time.textContent = left ? "expires in " + left : "expiring now";
  }

  function showExpiries() {
    document.querySelectorAll("td.expiry time[datetime]").forEach(showExpiry);
  }

  function showAllocation() {
    const summary = document.getElementById("allocation-summary");
    const chosen = document.querySelector('input[type="radio"][name="allocation"]:checked');
    if (!summary || !chosen) return;
    const d = chosen.dataset;
    let text = chosen.value + ": " + d.cpus + " CPUs and " + d.memory + " GB of memory";
    if (d.gpus && Number(d.gpus) > 0) text += ", " + d.gpus + " GPUs";
    summary.textContent = text;
    summary.hidden = false;
  }

  function preselect(name) {
    const inputs = document.querySelectorAll('input[type="radio"][name="' + name + '"]');
    if (inputs.length && !Array.from(inputs).some((i) => i.checked)) inputs[0].checked = true;
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("tr.environment").forEach((row) => {
      if (row.dataset.status === "running") probe(row);
      follow(row);
    });
    // "Open" stays inert until the environment answers.
    document.addEventListener("click", (event) => {
      if (event.target.closest && event.target.closest('a.open[aria-disabled="true"]')) event.preventDefault();
    });
    preselect("flavor");
    preselect("allocation");
    showAllocation();
    document.querySelectorAll('input[type="radio"][name="allocation"]').forEach((input) =>
      input.addEventListener("change", showAllocation));
    showExpiries();
    setInterval(showExpiries, 20000);
    const notice = document.getElementById("notice");
    const dismiss = notice && notice.querySelector(".dismiss");
    if (dismiss) dismiss.addEventListener("click", () => notice.remove());
  });
})();
