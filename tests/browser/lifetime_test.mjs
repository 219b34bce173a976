// The lifetime warning in headless Chromium: an environment that expires within the warning time
// shows a banner with the reason, the time and "Keep running"; pressing it moves the expiry (in the
// page and in the state file); deleting it lists it among the removed ones with its reason.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";
import fs from "node:fs";

const base = process.env.PORTAL_URL;
const state = process.env.PORTAL_STATE;
const id = Number(process.env.ENV_ID);
const step = (what) => console.log(`- ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const stored = (id) => JSON.parse(fs.readFileSync(`${state}tessivar.db.json`, "utf8")).find((r) => r.ID === id);

const browser = await openBrowser();
try {
  const { page } = await openPage(browser);

  step("signing in and launching an environment that expires in 9 min");
  await page.goto(`${base}/login`);
  await page.check('input[name="flavor"][value="jupyter/scipy"]');
  await page.check('input[name="allocation"][value="tiny"]');
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
  const row = page.locator(`#environment-${id}`);
  await row.waitFor();
  for (const until = Date.now() + 180000; (await row.getAttribute("data-status")) !== "running";) {
    assert.ok(Date.now() < until, "the environment never ran");
    await sleep(200);
  }

  step("the start page warns with the reason, the time and the button");
  await page.reload();
  const banner = page.locator(`#warning-${id}`);
  assert.ok(await banner.isVisible());
  assert.equal(await banner.getAttribute("data-reason"), "expired");
  assert.match((await banner.textContent()).replace(/\s+/g, " ").trim(),
               new RegExp(`^Environment ${id} \\(jupyter/scipy\\) will be stopped in \\d+ min because its lifetime ends\\. Keep running$`));
  const when = banner.locator("time");
  const first = stored(id);
  assert.equal(Date.parse(await when.getAttribute("datetime")), Date.parse(first.Expiry));
  const button = banner.getByRole("button", { name: "Keep running" });
  assert.ok(await button.isVisible());
  const before = Date.parse(await row.locator(".expiry time").getAttribute("datetime"));

  step("Keep running moves the expiry, on the page and in the state file");
  await sleep(1500);  // so that now + 9 min lies measurably past the first expiry
  await Promise.all([page.waitForURL(`${base}/`), button.click()]);
  assert.match((await page.locator("#notice-text").textContent()).trim(),
               /^The environment keeps running: it now expires in \d+ min\.$/);
  const after = Date.parse(await page.locator(`#environment-${id} .expiry time`).getAttribute("datetime"));
  assert.ok(after > before, `expiry ${new Date(before).toISOString()} -> ${new Date(after).toISOString()}`);
  const saved = stored(id);
  assert.equal(Date.parse(saved.Expiry), after);
  assert.equal(saved.OriginalExpiry, first.Expiry);

  step("deleting it lists it among the removed environments, with the reason");
  await Promise.all([page.waitForURL(`${base}/`), page.locator(`#environment-${id} button.delete`).click()]);
  const removed = page.locator(`#stopped-${id}`);
  for (const until = Date.now() + 60000; !(await removed.count());) {
    assert.ok(Date.now() < until, "the deleted environment was never listed as removed");
    await sleep(500);
    await page.reload();
  }
  assert.equal(await removed.getAttribute("data-reason"), "user");
  assert.match((await removed.textContent()).trim(), new RegExp(`^Environment ${id} \\(jupyter/scipy\\): deleted by you\\.$`));
  console.log("lifetime browser test passed");
} finally {
  await browser.close();
}
