// Launch progress as a person sees it in headless Chromium: under the environment, its phase and
// the back end's words (starting, then running once its server answers); a launch of an image the
// daemon lacks shows "Launch failed" with the daemon's words and a "Launch again" button that
// launches the same flavor and allocation. Screenshots of each state go to $SHOTS.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";
import fs from "node:fs";

const base = process.env.PORTAL_URL;
const shots = process.env.SHOTS;
const step = (what) => console.log(`- ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
fs.rmSync(shots, { recursive: true, force: true });  // this run's pictures only
fs.mkdirSync(shots, { recursive: true });

// The phases the progress line under environment `id` shows, until `want` (noting each one and
// taking a screenshot the first time it appears).
async function follow(page, id, want, seen, timeout = 90000) {
  const box = page.locator(`#environment-${id} .progress`);
  const until = Date.now() + timeout;
  for (;;) {
    const phase = (await box.count()) ? await box.getAttribute("data-phase") : null;
    if (phase && seen[seen.length - 1] !== phase) {
      seen.push(phase);
      const text = (await box.textContent()).trim().replace(/\s+/g, " ");
      console.log(`  ${phase}: ${text}`);
      await page.screenshot({ path: `${shots}/environment-${id}-${seen.length}-${phase}.png`, fullPage: true });
    }
    if (phase === want) return;
    assert.ok(Date.now() < until, `environment ${id} did not reach ${want}; seen ${seen.join(" -> ")}`);
    await sleep(100);
  }
}

async function launch(page, flavor) {
  await page.check(`input[name="flavor"][value="${flavor}"]`);
  await page.check('input[name="allocation"][value="tiny"]');
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
}

const browser = await openBrowser();
try {
  const { page } = await openPage(browser, { viewport: { width: 1100, height: 800 } });
  await page.goto(`${base}/login`);

  step("a launch shows its phases under the environment until it runs");
  await launch(page, "jupyter/scipy");
  await page.locator("#environment-1").waitFor();
  const seen = [];
  await follow(page, 1, "running", seen);
  console.log(`  phases: ${seen.join(" -> ")}`);
  // "starting" lasts from the container's start until the readiness watch hears its server (a
  // second or two for the stand-in), so the page's poll may step over it; the API's own test
  // (docker_progress) follows it closely enough to see it every time.
  if (!seen.includes("starting")) console.log("  (starting passed between two polls of the page)");
  assert.equal(seen[seen.length - 1], "running");
  const order = ["queued", "submitted", "waiting", "starting", "running"];
  assert.deepEqual([...seen].sort((a, b) => order.indexOf(a) - order.indexOf(b)), seen);

  step("a launch of an image the daemon lacks fails with the daemon's words and offers to launch again");
  await launch(page, "nvidia/pytorch");
  await page.locator("#environment-2").waitFor();
  const failed = [];
  await follow(page, 2, "failed", failed);
  const detail = (await page.locator("#environment-2 .progress .detail").textContent()).trim();
  assert.match(detail, /No such image: nvcr\.io\/nvidia\/pytorch:25\.08-py3/);
  assert.equal((await page.locator("#environment-2 .status").textContent()).trim(), "failed");
  const again = page.locator("#environment-2 form.launch-again button");
  assert.equal((await again.textContent()).trim(), "Launch again");
  assert.equal(await page.locator('#environment-2 form.launch-again input[name="flavor"]').inputValue(), "nvidia/pytorch");
  assert.equal(await page.locator('#environment-2 form.launch-again input[name="allocation"]').inputValue(), "tiny");

  step("Launch again launches the same flavor and allocation");
  await Promise.all([page.waitForURL(`${base}/`), again.click()]);
  await page.locator("#environment-3").waitFor();
  assert.equal((await page.locator("#environment-3 .flavor").textContent()).trim(), "nvidia/pytorch");
  assert.equal((await page.locator("#environment-3 .allocation").textContent()).trim(), "tiny");
  const retried = [];
  await follow(page, 3, "failed", retried);
  console.log("progress browser test passed");
} finally {
  await browser.close();
}
