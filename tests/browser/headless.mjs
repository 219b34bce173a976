// The headless Chromium every browser test drives: Debian's own chromium, without the sandbox
// (the tests may run as root in a container) and without anything it would fetch on its own
// (updates, sync, QUIC probes), so a run talks to the portal and its peers alone.
import { chromium } from "playwright-core";

export async function openBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--no-first-run", "--disable-quic", "--disable-sync"],
  });
}

// A fresh context (its own cookies) and a page in it that waits up to 30 s for anything.
export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  return { context, page };
}
