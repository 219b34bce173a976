// Environments on origins of their own, in headless Chromium with real notebooks: "Open" lands on
// the environment's own origin (http://N.envs.localhost:PORT/_/N/) and the notebook works there
// (tree page, a kernel computing 1+1 over its WebSocket); a page of that environment can neither
// launch nor delete at the portal, nor read the portal's or another environment's pages, nor set a
// cookie that the portal or the other environment's gate reads.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";

const base = process.env.PORTAL_URL;
const port = process.env.PORTAL_PORT;
const first = Number(process.env.FIRST_ID);
const step = (what) => console.log(`- ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const originOf = (id) => `http://${id}.envs.localhost:${port}`;

// Launches one notebook from the start page; its ID.
async function launch(page, want) {
  await page.check('input[name="flavor"][value="jupyter/scipy"]');
  await page.check('input[name="allocation"][value="tiny"]');
  await Promise.all([page.waitForURL(`${base}/`), page.click("#launch-button")]);
  await page.locator(`#environment-${want}`).waitFor();
  return want;
}

// Waits until the start page shows the environment running with "Open" enabled (the page's
// script asks the environment through the portal until its server answers).
async function openable(page, id, timeout = 240000) {
  const until = Date.now() + timeout;
  const open = page.locator(`#environment-${id} a.open`);
  for (;;) {
    if ((await open.count()) && (await open.getAttribute("aria-disabled")) === null &&
        (await page.locator(`#environment-${id} .status`).textContent()).trim() === "running") {
      return open;
    }
    assert.ok(Date.now() < until, `environment ${id} never became openable`);
    await sleep(500);
  }
}

async function openInTab(context, page, id) {
  const open = await openable(page, id);
  const [tab] = await Promise.all([context.waitForEvent("page"), open.click()]);
  await tab.waitForLoadState("load");
  return tab;
}

// 1+1 in a new kernel, through the REST API and the kernel's WebSocket, as the notebook's own
// scripts do it: run inside the environment's page, on its origin.
async function onePlusOne(tab, id) {
  return tab.evaluate(async (prefix) => {
    const made = await fetch(`${prefix}api/kernels`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "python3" }),
    });
    if (made.status !== 201) return `kernel not made: ${made.status}`;
    const kernel = (await made.json()).id;
    const ws = new WebSocket(`ws://${location.host}${prefix}api/kernels/${kernel}/channels`);
    const result = await new Promise((resolve) => {
      const msgId = crypto.randomUUID();
      const timer = setTimeout(() => resolve("no answer"), 60000);
      ws.onerror = () => resolve("socket error");
      ws.onopen = () => ws.send(JSON.stringify({
        header: { msg_id: msgId, username: "", session: crypto.randomUUID(), msg_type: "execute_request", version: "5.3" },
        parent_header: {}, metadata: {}, channel: "shell",
        content: { code: "1+1", silent: false, store_history: false, user_expressions: {}, allow_stdin: false },
      }));
      ws.onmessage = (event) => {
        const msg = JSON.parse(event.data);
        if (msg.parent_header.msg_id === msgId && msg.msg_type === "execute_result") {
          clearTimeout(timer);
          resolve(msg.content.data["text/plain"]);
        }
      };
    });
    ws.close();
    await fetch(`${prefix}api/kernels/${kernel}`, { method: "DELETE" });
    return result;
  }, `/_/${id}/`);
}

const browser = await openBrowser();
try {
  const { context, page } = await openPage(browser);

  step("signing in and launching two notebooks");
  await page.goto(`${base}/login`);
  const one = await launch(page, first);
  const two = await launch(page, first + 1);

  step(`"Open" lands on the environment's own origin`);
  const tab = await openInTab(context, page, one);
  const landed = new URL(tab.url());
  assert.equal(landed.origin, originOf(one), tab.url());
  assert.ok(landed.pathname.startsWith(`/_/${one}/`), tab.url());
  assert.equal(landed.searchParams.get("ticket"), null, "the ticket stays in the address bar");
  console.log(`  landed on ${tab.url()}`);
  const own = (await context.cookies(originOf(one))).find((c) => c.name === "env_session");
  assert.ok(own && own.httpOnly && own.sameSite === "Lax" && own.domain === `${one}.envs.localhost`,
            JSON.stringify(own));

  step("the notebook works there: tree page and a kernel computing 1+1");
  const tree = await tab.goto(`${originOf(one)}/_/${one}/tree`);
  assert.equal(tree.status(), 200);
  assert.match(await tab.title(), /Home/);
  assert.equal(await onePlusOne(tab, one), "2");

  step("its page cannot launch or delete at the portal");
  const actions = await tab.evaluate(async ({ portal, one, two }) => {
    const form = (o) => new URLSearchParams(o);
    const tries = [
      fetch(`${portal}/environments`, { method: "POST", mode: "no-cors", credentials: "include",
                                        body: form({ flavor: "jupyter/scipy", allocation: "tiny" }) }),
      fetch(`${portal}/environments/${two}/delete`, { mode: "no-cors", credentials: "include" }),
      fetch(`${portal}/environments/${two}/delete`, { method: "POST", mode: "no-cors", credentials: "include" }),
    ];
    // A form posted into a frame, as a page without scripts' limits would.
    const frame = document.createElement("iframe");
    frame.name = "sink";
    document.body.appendChild(frame);
    const f = document.createElement("form");
    f.method = "POST";
    f.action = `${portal}/environments/${one}/delete`;
    f.target = "sink";
    document.body.appendChild(f);
    f.submit();
    const settled = await Promise.allSettled(tries);
    await new Promise((r) => setTimeout(r, 2000));
    return settled.map((s) => s.status);
  }, { portal: base, one, two });
  console.log(`  requests: ${actions.join(", ")}`);
  await page.reload();
  assert.equal(await page.locator("tr.environment").count(), 2, "a launch got through");
  for (const id of [one, two]) {
    assert.equal(await page.locator(`#environment-${id}`).getAttribute("data-status"), "running", `${id} was touched`);
  }

  step("its page cannot read the portal's pages or the other environment's");
  const reads = await tab.evaluate(async ({ portal, other }) => {
    const read = async (url) => {
      try {
        const r = await fetch(url, { credentials: "include" });
        return `read ${r.status}: ${(await r.text()).slice(0, 60)}`;
      } catch (e) {
        return "refused";
      }
    };
    return Promise.all([read(`${portal}/`), read(`${portal}/environments`), read(`${other}api/contents`),
                        read(`${portal}${new URL(other).pathname}api/contents`)]);
  }, { portal: base, other: `${originOf(two)}/_/${two}/` });
  console.log(`  reads: ${reads.join(" | ")}`);
  assert.deepEqual(reads, ["refused", "refused", "refused", "refused"]);

  step("its page cannot set a cookie that the portal or the other environment's gate reads");
  await tab.evaluate((two) => {
    for (const c of [`env_session=planted; domain=envs.localhost; path=/_/${two}/`, "env_session=planted; path=/",
                     "user=mallory; path=/", "user=mallory; domain=localhost; path=/",
                     "token=planted; domain=envs.localhost; path=/", "msg=planted; domain=localhost; path=/"]) {
      document.cookie = c;
    }
  }, two);
  const portalJar = await context.cookies(base);
  assert.deepEqual(portalJar.map((c) => `${c.name}=${c.value}`), ["user=anonymous"]);
  // The other environment opens as before, for its owner, although the planted cookie comes first.
  const other = await openInTab(context, page, two);
  assert.equal(new URL(other.url()).origin, originOf(two), other.url());
  const jar = (await context.cookies(`${originOf(two)}/_/${two}/tree`)).filter((c) => c.name === "env_session");
  console.log(`  env_session cookies the browser sends to ${two}: ${jar.map((c) => c.domain).join(", ")}`);
  const otherTree = await other.goto(`${originOf(two)}/_/${two}/tree`);
  assert.equal(otherTree.status(), 200);
  assert.equal(await onePlusOne(other, two), "2");

  step("the portal still knows its user; its pages are not served on an environment's origin");
  await page.reload();
  assert.equal((await page.locator("#user").textContent()).trim(), "anonymous");
  for (const path of ["/", "/environments", "/login", "/public/js/portal.js"]) {
    const r = await tab.evaluate(async (p) => (await fetch(p)).status, path);
    assert.equal(r, 404, path);
  }

  step("signing out of the portal closes the environments' origins too");
  await page.goto(`${base}/logout`).catch(() => null);
  const after = await tab.evaluate(async (p) => (await fetch(p)).status, `/_/${one}/api/status`);
  assert.equal(after, 403);
  console.log("origins browser test passed");
} finally {
  await browser.close();
}
