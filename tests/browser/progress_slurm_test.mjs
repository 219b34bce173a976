// Launch progress as a person sees it in headless Chromium, on the Slurm back end with node n1
// held by the run script's blocker job: the first launch waits in the scheduler's queue with the
// reason in plain words; a second one waits in the portal's queue behind it, with its place; the
// first one's job cancelled behind the portal's back fails it, with the cause and "Launch again";
// the second is then submitted and waits for the node, and once the blocker is cancelled its job
// starts and its server answers: queued -> waiting -> starting -> running. A screenshot of each
// phase as it first appears goes to $SHOTS. Prints the launch metrics at the end.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";

const base = process.env.PORTAL_URL;
const shots = process.env.SHOTS;
const first = Number(process.env.FIRST_ID);
const blocker = process.env.BLOCKER;
const step = (what) => console.log(`- ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
fs.rmSync(shots, { recursive: true, force: true });  // this run's pictures only
fs.mkdirSync(shots, { recursive: true });

// The job Slurm lists for environment `id`, or "".
function jobOf(id) {
  const out = execFileSync("squeue", ["-h", "--format=%A,%k"], { encoding: "utf8" });
  const line = out.split("\n").find((l) => l.endsWith(`,tessivar.id=${id}`));
  return line ? line.split(",")[0] : "";
}

// Follows the progress line under environment `id` until it shows `want`, noting each new phase in
// `seen` with its words and a screenshot of the whole page the first time it appears.
async function follow(page, id, want, seen, timeout = 120000) {
  const box = page.locator(`#environment-${id} .progress`);
  const until = Date.now() + timeout;
  for (;;) {
    const phase = (await box.count()) ? await box.getAttribute("data-phase") : null;
    if (phase && seen[seen.length - 1] !== phase) {
      seen.push(phase);
      const text = (await box.textContent()).trim().replace(/\s+/g, " ");
      console.log(`  environment ${id} ${phase}: ${text}`);
      await page.screenshot({ path: `${shots}/environment-${id}-${seen.length}-${phase}.png`, fullPage: true });
    }
    if (phase === want) return (await box.locator(".detail").textContent()).trim();
    assert.ok(Date.now() < until, `environment ${id} did not reach ${want}; seen ${seen.join(" -> ")}`);
    await sleep(100);
  }
}

async function launch(page) {
  await page.goto(`${base}/`);
  await page.check('input[name="flavor"][value="jupyter/scipy"]');
  await page.check('input[name="allocation"][value="tiny"]');
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--no-first-run", "--disable-quic", "--disable-sync"],
});
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(`${base}/login`);

  step("the first launch waits in the scheduler's queue, with the reason in plain words");
  await launch(page);
  const a = first, b = first + 1;
  await page.locator(`#environment-${a}`).waitFor();
  const seenA = [];
  const reason = await follow(page, a, "waiting", seenA);
  assert.match(reason, /^Waiting in the scheduler's queue/);

  step("the second launch waits in the portal's queue behind it, with its place");
  await launch(page);
  await page.locator(`#environment-${b}`).waitFor();
  const seenB = [];
  await follow(page, b, "queued", seenB, 30000);
  const queued = await (await page.request.get(`${base}/environments/${b}/progress`)).json();
  assert.equal(queued.position, 1);
  // The first one is still waiting: the page reloaded by the launch shows it so.
  const seenA2 = [];
  await follow(page, a, "waiting", seenA2, 30000);

  step("the first job cancelled behind the portal's back: the launch fails with its cause and Launch again");
  const jobA = jobOf(a);
  assert.ok(jobA, `no job listed for environment ${a}`);
  execFileSync("scancel", [jobA]);
  const cause = await follow(page, a, "failed", seenA);
  assert.match(cause, /ended, or left the scheduler's queue, before it ran/);
  assert.equal((await page.locator(`#environment-${a} .status`).textContent()).trim(), "failed");
  const again = page.locator(`#environment-${a} form.launch-again button`);
  assert.equal((await again.textContent()).trim(), "Launch again");
  assert.equal(await page.locator(`#environment-${a} form.launch-again input[name="flavor"]`).inputValue(), "jupyter/scipy");
  assert.equal(await page.locator(`#environment-${a} form.launch-again input[name="allocation"]`).inputValue(), "tiny");

  step("the second launch is submitted and waits for the node the blocker holds");
  await follow(page, b, "waiting", seenB, 60000);

  step("the blocker cancelled: the second job starts and its server answers");
  execFileSync("scancel", [blocker]);
  await follow(page, b, "running", seenB, 180000);
  console.log(`  environment ${b} phases: ${seenB.join(" -> ")}`);
  // Every phase it showed came in the launch's order, never a step back. "submitted" and
  // "starting" can pass between two polls of the page; the queue, the wait and the end cannot.
  const order = ["queued", "submitted", "waiting", "starting", "running"];
  const places = seenB.map((phase) => order.indexOf(phase));
  assert.ok(places.every((place, i) => place >= 0 && (i === 0 || place > places[i - 1])), seenB.join(" -> "));
  for (const phase of ["queued", "waiting", "running"]) assert.ok(seenB.includes(phase), `${phase} not shown: ${seenB.join(" -> ")}`);
  // The page's status poll has long seen the stored "killed" by now: the failed launch keeps its
  // "failed" badge, its cause and its button.
  assert.equal((await page.locator(`#environment-${a} .status`).textContent()).trim(), "failed");
  assert.equal(await again.count(), 1);
  await page.screenshot({ path: `${shots}/final.png`, fullPage: true });

  const metrics = await (await page.request.get(`${base}/metrics`)).text();
  for (const l of metrics.split("\n")) {
    if (/^tessivar_(launches_reached_total|launch_failures_total|launch_to_running_seconds_(sum|count))/.test(l)) {
      console.log(`  ${l}`);
    }
  }
  console.log("progress slurm browser test passed");
} finally {
  await browser.close();
}
