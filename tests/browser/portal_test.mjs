// A person's way through the portal in headless Chromium: refused before signing in, sign in,
// launch, watch the status change until the environment runs and answers, open it with its "Open"
// link through the relay, meet the notices (limit, already deleted, not running, locked), delete it
// and sign out.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";
import fs from "node:fs";

const base = process.env.PORTAL_URL;
const config = process.env.PORTAL_CONFIG;
const step = (what) => console.log(`- ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function statusOf(page, id) {
  return page.locator(`#environment-${id}`).getAttribute("data-status");
}

// Follows what the page itself shows (its script polls the API) until `want`, noting each status.
async function watch(page, id, want, seen, timeout = 90000) {
  const until = Date.now() + timeout;
  for (;;) {
    const s = await statusOf(page, id);
    if (seen[seen.length - 1] !== s) seen.push(s);
    if (s === want) return;
    assert.ok(Date.now() < until, `environment ${id} did not reach ${want}; seen ${seen.join(" -> ")}`);
    await sleep(200);
  }
}

// Chromium shows its own error page for an empty 403 and Playwright reports the navigation as
// failed: take the status from the document's response instead, in a tab of its own (the error
// page's own navigation would cut into the next one).
async function visitStatus(context, url, finalPath) {
  const want = `${base}${finalPath}`;
  const tab = await context.newPage();
  const [response] = await Promise.all([
    tab.waitForResponse((r) => r.url() === want && r.request().isNavigationRequest()),
    tab.goto(url).catch(() => null),
  ]);
  await tab.close();
  return response.status();
}

async function notice(page) {
  const n = page.locator("#notice-text");
  return (await n.count()) ? (await n.textContent()).trim() : "";
}

const browser = await openBrowser();
try {
  const { context, page } = await openPage(browser);

  step("the start page refuses a browser that has not signed in");
  assert.equal(await visitStatus(context, `${base}/`, "/"), 403);
  let res;

  step("signing in lands on the start page");
  res = await page.goto(`${base}/login`);
  assert.equal(res.status(), 200);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal((await page.locator("#user").textContent()).trim(), "anonymous");
  assert.ok(await page.locator("#no-environments").isVisible());
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === "user" && c.value === "anonymous" && c.httpOnly && c.sameSite === "Lax"));
  assert.equal((await page.locator("#limit").textContent()).trim(), "1");
  assert.match(await page.locator("#version").textContent(), /^v\d/);
  // Descriptions are offered with the choices, and the script preselects the first of each.
  assert.ok(await page.getByText("1.5 CPU and 2GB of memory.").isVisible());
  assert.equal(await page.locator('input[name="allocation"]:checked').count(), 1);

  step("launching an environment");
  await page.check('input[name="flavor"][value="jupyter/scipy"]');
  await page.check('input[name="allocation"][value="tiny"]');
  // The chosen allocation's resources show beside the choice.
  assert.equal((await page.locator("#allocation-summary").textContent()).trim(), "tiny: 1.5 CPUs and 2 GB of memory");
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
  assert.equal(await notice(page), "");
  await page.locator("#environment-1").waitFor();
  assert.equal((await page.locator("#environment-1 .flavor").textContent()).trim(), "jupyter/scipy");
  // Its expiry (an hour away) as time left, the exact local time on hover.
  const expiry = page.locator("#environment-1 .expiry time");
  assert.match((await expiry.textContent()).trim(), /^expires in (59 min|1 h)$/);
  const exact = await expiry.getAttribute("title");
  assert.equal(exact, await expiry.evaluate((t) =>
    new Date(t.getAttribute("datetime")).toLocaleString(undefined, { dateStyle: "full", timeStyle: "long" })));

  // Every label the status cell shows from now on, with whether "Open" could be followed then.
  await page.locator("#environment-1 .state").evaluate((cell) => {
    window.shown = [];
    const note = () => {
      const label = cell.querySelector(".status").textContent.trim();
      const link = cell.querySelector("a.open");
      const state = `${label}:${link ? (link.getAttribute("aria-disabled") === "true" ? "inert" : "open") : "none"}`;
      if (window.shown[window.shown.length - 1] !== state) window.shown.push(state);
    };
    note();
    new MutationObserver(note).observe(cell, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  step("its status changes on the page until it runs");
  const seen = [];
  await watch(page, 1, "running", seen);
  console.log(`  seen: ${seen.join(" -> ")}`);
  assert.ok(seen.length >= 2, `the status never changed on the page: ${seen.join(" -> ")}`);
  const open = page.locator("#environment-1 a.open");
  await open.waitFor();
  assert.equal(await open.getAttribute("href"), "/_/1/");

  step("it shows as starting until it answers through the portal; then Open is enabled");
  // "running" means the container started; the server inside may need a moment more. While the
  // page shows "starting", the link is inert.
  const badge = page.locator("#environment-1 .status");
  const labels = [];
  const enabledBy = Date.now() + 60000;
  for (;;) {
    // Both read in one turn of the page's event loop: read apart, the page may enable the link
    // between the two reads.
    const [label, disabled] = await page.evaluate(() => [
      document.querySelector("#environment-1 .status").textContent.trim(),
      document.querySelector("#environment-1 a.open").getAttribute("aria-disabled"),
    ]);
    if (labels[labels.length - 1] !== label) labels.push(label);
    if (label === "starting") assert.equal(disabled, "true", "Open is enabled while the environment starts");
    if (disabled === null) break;
    assert.ok(Date.now() < enabledBy, `Open was never enabled; labels ${labels.join(" -> ")}`);
    await sleep(100);
  }
  const shown = await page.evaluate(() => window.shown);
  console.log(`  shown: ${shown.join(" -> ")}`);
  assert.equal((await badge.textContent()).trim(), "running");
  assert.ok(shown.includes("starting:inert"), `never shown as starting: ${shown.join(" -> ")}`);
  assert.equal(shown[shown.length - 1], "running:open");
  assert.ok(shown.every((s) => s === "running:open" || !s.endsWith(":open")),
            `Open could be followed before the environment answered: ${shown.join(" -> ")}`);

  step("Open opens the environment through the portal at the first try");
  const answers = [];
  const noteAnswer = (r) => {
    if (r.request().isNavigationRequest() && r.url().startsWith(`${base}/_/1/`)) answers.push(r.status());
  };
  context.on("response", noteAnswer);
  const [env] = await Promise.all([context.waitForEvent("page"), open.click()]);
  await env.waitForLoadState("load");
  context.off("response", noteAnswer);
  assert.ok(answers.length > 0, "no answer from the environment");
  assert.ok(!answers.includes(502), `answers: ${answers.join(", ")}`);
  assert.equal(answers[answers.length - 1], 200, `answers: ${answers.join(", ")}`);
  assert.match(await env.content(), /\/_\/1\//);
  await env.close();

  step("a second launch meets the per-user limit, and the notice shows once");
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
  assert.equal(await notice(page), "You've reached your maximum number of running environments.");
  await page.reload();
  assert.equal(await notice(page), "");
  assert.equal(await page.locator("tr.environment").count(), 1);

  step("deleting it");
  await Promise.all([page.waitForURL(`${base}/`), page.click("#environment-1 button.delete")]);
  assert.equal(await notice(page), "");
  const gone = [];
  await watch(page, 1, "killed", gone);
  console.log(`  seen: ${gone.join(" -> ")}`);
  assert.ok(await page.locator("#environment-1.gone").isVisible());
  assert.equal(await page.locator("#environment-1 a.open").count(), 0);

  step("deleting it again gives the already-deleted notice");
  await Promise.all([page.waitForURL(`${base}/`), page.click("#environment-1 button.delete")]);
  assert.equal(await notice(page), "Environment already marked for deletion.");
  await page.reload();
  assert.equal(await page.locator("#environment-1").count(), 0);  // killed ones are not listed

  step("the relay refuses an environment that no longer runs");
  res = await page.goto(`${base}/_/1/`);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await notice(page), "The environment isn't running.");

  step("the lock marker disables launches within one marker interval");
  fs.writeFileSync(`${config}lock`, "");
  fs.writeFileSync(`${config}status`, "");
  const until = Date.now() + 15000;
  for (;;) {
    await page.reload();
    if (await page.locator("#locked").count()) break;
    assert.ok(Date.now() < until, "the locked message never appeared");
    await sleep(1000);
  }
  assert.ok(await page.locator("#launch-button").isDisabled());
  assert.ok(await page.locator("#status-banner").isVisible());
  fs.rmSync(`${config}lock`);
  fs.rmSync(`${config}status`);

  step("signing out");
  assert.equal(await visitStatus(context, `${base}/logout`, "/"), 403);  // back at "/", cookie removed
  assert.ok(!(await context.cookies()).some((c) => c.name === "user"));
  assert.equal(await visitStatus(context, `${base}/`, "/"), 403);
  console.log("browser test passed");
} finally {
  await browser.close();
}
