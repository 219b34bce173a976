// Sign-in and sign-out through a SAML identity provider's login form in headless Chromium: the
// portal sends the browser to the provider, the person signs in there, the provider's response
// comes back through the browser's auto-submitted form, and the start page greets them by name.
// Signing out sends a signed logout request to the provider, which returns to the portal.
import { openBrowser, openPage } from "./headless.mjs";
import assert from "node:assert/strict";

const base = process.env.PORTAL_URL;
const idp = process.env.IDP_URL;
const step = (what) => console.log(`- ${what}`);

const browser = await openBrowser();
try {
  const { context, page } = await openPage(browser);

  step("a protected page leads to the identity provider's login form");
  await page.goto(`${base}/`);
  await page.waitForURL((u) => u.href.startsWith(`${idp}/sso?`));
  assert.ok(new URL(page.url()).searchParams.get("Signature"), "the request is signed");

  step("a wrong password is refused at the identity provider");
  await page.fill("#username", "alice");
  await page.fill("#password", "wrong");
  await Promise.all([page.waitForLoadState(), page.click("#submit")]);
  assert.match(await page.content(), /wrong password/);
  await page.goBack();

  step("signing in there returns to the start page, which names the user");
  await page.fill("#username", "alice");
  await page.fill("#password", "secret");
  await Promise.all([page.waitForURL(`${base}/`), page.click("#submit")]);
  assert.equal((await page.locator("#user").textContent()).trim(), "alice@example.org");
  const cookies = await context.cookies(base);
  const token = cookies.find((c) => c.name === "token");
  assert.ok(token && token.httpOnly, "an HttpOnly token cookie");
  assert.ok(!cookies.some((c) => c.name.startsWith("saml_")), "the tracking cookie is gone");

  step("signing out goes through the identity provider and ends at the portal's logout address");
  await Promise.all([page.waitForURL(`${base}/saml/slo`), page.click("a.signout")]);
  assert.equal((await page.textContent("body")).trim(), "you've been logged out");
  assert.ok(!(await context.cookies(base)).some((c) => c.name === "token"), "the token cookie is cleared");

  step("the start page asks for a sign-in again");
  await page.goto(`${base}/`);
  await page.waitForURL((u) => u.href.startsWith(`${idp}/sso?`));
  console.log("ok");
} finally {
  await browser.close();
}
