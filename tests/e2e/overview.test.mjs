// The overview's financial history and snapshot grid, and the reserve and investment sections of
// the accounts page, in a real browser: one grid cell saves itself, the month form saves a month,
// and a sinking fund is added.
import assert from "node:assert/strict";
import { describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

function cell(page, month, field) {
    return page.locator(`form.snapshot-cell[action="/financial-snapshots/${month}"]`, {
        has: page.locator(`input[name="field"][value="${field}"]`),
    }).locator('input[name="value"]');
}

describe("overview snapshot grid", () => {
    test("saving one grid cell stores it and shows it again after a reload", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/?year=2023"));
        const input = cell(page, "2023-02", "ally_savings");
        await input.fill("1,234.56");
        await input.press("Enter");
        await page.locator(".snapshot-status", { hasText: "Saved" }).waitFor();
        assert.equal(await input.inputValue(), "1234.56");

        await page.reload();
        assert.equal(await cell(page, "2023-02", "ally_savings").inputValue(), "1234.56");
        await expectCleanPage(page);
        await screenshot(page, "overview-desktop");
    });

    test("the month form saves a month", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/?year=2023&snapshot_month=2023-04"));
        await page.fill("#snapshot-leftover", "250");
        await page.fill("#snapshot-savings-rate", "12.345");
        await page.click("text=Save month");
        await page.waitForLoadState("load");
        assert.equal((await page.locator(".flash").first().textContent()).trim(),
            "Saved the 2023-04 financial snapshot.");
        assert.match(page.url(), /\?year=2023#snapshot-grid$/);
        await expectCleanPage(page);
    });
});

describe("reserves view", () => {
    test("a sinking fund is added and reserves the cash it holds", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/accounts?view=reserves"));
        await page.click("text=Add a sinking fund");
        await page.fill("#new-fund-name", "Browser fund");
        await page.fill("#new-fund-target", "600");
        await page.fill("#new-fund-current", "150");
        await page.click("text=Add fund");
        await page.waitForLoadState("load");
        assert.equal((await page.locator(".flash").first().textContent()).trim(), "Sinking fund saved.");
        assert.match(await page.textContent("#emergency-planning"), /Browser fund/);
        assert.ok(await page.locator("#investment-performance").count() > 0);
        await expectCleanPage(page);
        await screenshot(page, "reserves-desktop");
    });
});
