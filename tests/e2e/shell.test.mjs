// The page shell in a real browser: layout, navigation, the settings forms, the security headers
// and the content-security policy as the running app sends them.
import assert from "node:assert/strict";
import {
    PHONE, describe, expectCleanPage, openPage, pageProblems, screenshot, test, url, useBrowser,
} from "./support.mjs";

const POLICY_TEMPLATE =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
    "script-src 'self' 'nonce-{nonce}'; connect-src 'self'; frame-src 'none'; " +
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";

/** The nonce in a content-security-policy header, or null. */
function nonceOf(policy) {
    const match = /'nonce-([^']*)'/.exec(policy || "");
    return match ? match[1] : null;
}

const browser = useBrowser();

describe("security headers from the running app", () => {
    test("a page carries the policy with a fresh nonce and the protective headers", async (t) => {
        const page = await openPage(t, browser());
        const nonces = [];
        for (let i = 0; i < 2; i++) {
            const response = await page.goto(url("/settings"));
            assert.equal(response.status(), 200);
            const headers = response.headers();
            const nonce = nonceOf(headers["content-security-policy"]);
            assert.match(nonce ?? "", /^[A-Za-z0-9_-]{32}$/, `policy: ${headers["content-security-policy"]}`);
            assert.equal(headers["content-security-policy"], POLICY_TEMPLATE.replace("{nonce}", nonce));
            assert.equal(headers["cache-control"], "no-store");
            assert.equal(headers["x-content-type-options"], "nosniff");
            assert.equal(headers["x-frame-options"], "DENY");
            assert.equal(headers["referrer-policy"], "same-origin");
            assert.equal(headers["strict-transport-security"], undefined, "plain local HTTP");
            nonces.push(nonce);
        }
        assert.notEqual(nonces[0], nonces[1], "each response gets its own nonce");
        await expectCleanPage(page);
    });

    test("static files are cacheable but keep the other headers", async (t) => {
        const page = await openPage(t, browser());
        for (const path of ["/static/app.css", "/static/app.js"]) {
            const response = await page.request.get(url(path));
            assert.equal(response.status(), 200, path);
            const headers = response.headers();
            assert.doesNotMatch(headers["cache-control"] ?? "", /no-store/, path);
            assert.equal(headers["x-content-type-options"], "nosniff", path);
            assert.equal(headers["x-frame-options"], "DENY", path);
        }
        const css = await page.request.get(url("/static/app.css"));
        assert.match(css.headers()["content-type"] ?? "", /^text\/css/);
    });

    test("the health answer is JSON and not cached", async (t) => {
        const page = await openPage(t, browser());
        const response = await page.request.get(url("/health"));
        assert.equal(response.status(), 200);
        assert.equal(response.headers()["cache-control"], "no-store");
        const body = await response.json();
        assert.equal(body.application, "quorvanta");
        assert.equal(body.status, "ok");
    });

    test("the app's policy blocks an inline script without its nonce, and the watcher says so",
        async (t) => {
            const page = await openPage(t, browser());
            const real = await page.request.get(url("/settings"));
            const policy = real.headers()["content-security-policy"];
            const nonce = nonceOf(policy);
            // A page under the app's own origin, sent with the app's real policy.
            await page.route(url("/e2e-policy-probe"), (route) => route.fulfill({
                status: 200,
                headers: { "content-type": "text/html; charset=utf-8", "content-security-policy": policy },
                body: "<!doctype html><title>probe</title>" +
                    `<script nonce="${nonce}">document.title = "nonce ran";</script>` +
                    "<script>document.title = 'unsigned ran';</script>",
            }));
            await page.goto(url("/e2e-policy-probe"));
            await page.waitForTimeout(200);
            assert.equal(await page.title(), "nonce ran");
            const problems = pageProblems(page);
            assert.ok(problems.some((p) => p.startsWith("CSP violation: script-src")),
                `recorded: ${JSON.stringify(problems)}`);
            await assert.rejects(expectCleanPage(page), /problems on/);
        });
});

describe("the settings page shell", () => {
    test("shows the layout and navigation without console errors", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        assert.equal(await page.title(), "Settings · Quorvanta");
        await page.locator("header.site-header a.brand", { hasText: "Quorvanta" }).waitFor();
        const current = page.locator('#site-nav a[aria-current="page"]');
        assert.equal(await current.textContent(), "Settings");
        assert.equal(await current.getAttribute("href"), "/settings");
        assert.ok(await page.locator("#site-nav").isVisible(), "navigation is shown on a desktop");
        assert.ok(!(await page.locator(".nav-toggle").isVisible()), "no menu button on a desktop");
        assert.equal(await page.locator("main.page h1").textContent(), "Settings");
        assert.match(await page.locator("footer.site-footer").textContent(), /^Quorvanta \S+/);
        assert.equal(await page.locator('meta[name="csrf-token"]').getAttribute("content"),
            await page.locator('#household-profile input[name="csrf_token"]').inputValue());
        await expectCleanPage(page);
        await screenshot(page, "settings-desktop");
    });

    test("saves the household form and shows its flash", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        const form = page.locator("#household-profile form");
        await form.getByLabel("Household name").fill("Rivera & Okafor household");
        await form.getByLabel("Profile owner").fill("Dana Rivera");
        await form.getByLabel(/Tailscale logins/).fill("Dana@Example.com\ndana@example.com");
        await Promise.all([page.waitForURL(/\/settings#household-profile$/),
            form.getByRole("button", { name: "Save household" }).click()]);
        const flash = page.locator(".flash.flash-success");
        assert.equal(await flash.textContent(), "Household identity and remote access saved.");
        assert.equal(await page.locator(".site-header .household").textContent(),
            "Rivera & Okafor household");
        assert.equal(await form.getByLabel("Profile owner").inputValue(), "Dana Rivera");
        assert.equal(await form.getByLabel(/Tailscale logins/).inputValue(), "dana@example.com");
        await expectCleanPage(page);
        await screenshot(page, "settings-saved-desktop");

        // The flash is shown once only.
        await page.reload();
        assert.equal(await page.locator(".flash").count(), 0);
        await expectCleanPage(page);
    });

    test("saves the preferences form and keeps the choices", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        const form = page.locator("#preferences form");
        const homeBuying = form.getByLabel("Show home buying");
        const bankTools = form.getByLabel("Show bank tools");
        const wanted = { homeBuying: !(await homeBuying.isChecked()), bankTools: !(await bankTools.isChecked()) };
        await homeBuying.setChecked(wanted.homeBuying);
        await bankTools.setChecked(wanted.bankTools);
        await Promise.all([page.waitForURL(/\/settings$/),
            form.getByRole("button", { name: "Save preferences" }).click()]);
        assert.equal(await page.locator(".flash.flash-success").textContent(), "Profile preferences saved.");
        assert.equal(await homeBuying.isChecked(), wanted.homeBuying);
        assert.equal(await bankTools.isChecked(), wanted.bankTools);
        await expectCleanPage(page);
    });

    test("fits a phone screen, with the menu button opening the navigation", async (t) => {
        const page = await openPage(t, browser(), PHONE);
        await page.goto(url("/settings"));
        const toggle = page.locator(".nav-toggle");
        assert.ok(await toggle.isVisible(), "menu button on a phone");
        assert.ok(!(await page.locator("#site-nav").isVisible()), "navigation folded away");
        await toggle.click();
        assert.equal(await toggle.getAttribute("aria-expanded"), "true");
        assert.ok(await page.locator("#site-nav").isVisible(), "menu opens the navigation");
        await toggle.click();
        assert.equal(await toggle.getAttribute("aria-expanded"), "false");
        const overflow = await page.evaluate(
            () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `page is ${overflow}px wider than the phone`);
        await expectCleanPage(page);
        await screenshot(page, "settings-phone");
    });
});
