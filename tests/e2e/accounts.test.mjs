// The accounts page in a real browser: its three views render cleanly and an account can be
// added through the page.
import assert from "node:assert/strict";
import {
    PHONE, describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

describe("accounts page", () => {
    test("each view renders without console errors or policy violations", async (t) => {
        const page = await openPage(t, browser());
        for (const view of ["accounts", "reserves", "reconciliation"]) {
            const response = await page.goto(url(`/accounts?view=${view}`));
            assert.equal(response.status(), 200, view);
            await expectCleanPage(page);
        }
    });

    test("adding an account shows it in the list with the saved flash", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/accounts?add=1"));
        await page.fill("#new-name", "Joint checking");
        await page.selectOption("#new-kind", "checking");
        await page.fill("#new-opening", "1,234.56");
        await page.fill("#new-opening-date", "2026-11-30");
        await page.click("text=Add account");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /Joint checking/);
        assert.ok(await page.locator(".flash-success").count() > 0, "a success flash is shown");
        await expectCleanPage(page);
        await screenshot(page, "accounts-desktop");
    });

    test("the page fits a phone screen", async (t) => {
        const page = await openPage(t, browser(), PHONE);
        await page.goto(url("/accounts"));
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= PHONE.width + 1, `page is ${width}px wide`);
        await expectCleanPage(page);
        await screenshot(page, "accounts-phone");
    });
});
