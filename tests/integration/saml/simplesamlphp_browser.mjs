// A person signs in to the portal through SimpleSAMLphp's login form in headless Chromium: the
// portal sends the browser to the identity provider, the form takes the password, the provider's
// signed response comes back through the browser's auto-submitted form, and the start page names
// the user. Signing out clears the portal's cookie.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";

const base = process.env.PORTAL_URL;
const idp = process.env.IDP_URL;
const step = (what) => console.log(`- ${what}`);

const browser = await openBrowser();
try {
  const { context, page } = await openPage(browser);

  step("a protected page leads to SimpleSAMLphp's login form");
  await page.goto(`${base}/`);
  await page.waitForURL((u) => u.href.startsWith(`${idp}/`) && u.pathname.includes("loginuserpass"));

  step("signing in there returns to the start page, which names the user");
  await page.fill("#username", "alice");
  await page.fill("#password", "alicepw");
  await Promise.all([page.waitForURL(`${base}/`), page.press("#password", "Enter")]);
  assert.equal((await page.locator("#user").textContent()).trim(), "alice@example.org");
  const cookies = await context.cookies(base);
  assert.ok(cookies.some((c) => c.name === "token" && c.httpOnly), "an HttpOnly token cookie");
  assert.ok(!cookies.some((c) => c.name.startsWith("saml_")), "the tracking cookie is gone");

  step("signing out clears the portal's cookie");
  const logout = await page.request.get(`${base}/logout`, { maxRedirects: 0 });
  assert.equal(logout.status(), 302);
  assert.ok(!(await context.cookies(base)).some((c) => c.name === "token" && c.value), "the token cookie is cleared");
  console.log("ok");
} finally {
  await browser.close();
}
