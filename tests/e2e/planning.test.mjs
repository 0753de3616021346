// The planning calculators in a real browser: each page computes from its inputs, draws its
// projection as a chart with the same figures in a table, keeps the scenario across a reload,
// and a second tab that edits after another tab saved is told so instead of overwriting it.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, expectCleanPageExcept, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

// The browser reports the 409 of a stale save as a failed resource.
const STALE_ANSWER = /status of 409 \(Conflict\)/;

const browser = useBrowser();

async function openCalculator(t, path, formId) {
    const page = await openPage(t, browser());
    const response = await page.goto(url(path));
    assert.equal(response.status(), 200, path);
    await page.locator(`#${formId}[data-ready="true"]`).waitFor();
    return page;
}

async function text(page, selector) {
    return (await page.locator(selector).textContent()).trim();
}

async function saved(page, statusId) {
    await page.locator(`#${statusId}`, { hasText: "Saved." }).waitFor();
}

describe("home-buying page", () => {
    test("the default scenario costs what the level-payment formula gives", async (t) => {
        const page = await openCalculator(t, "/home-buying", "home-buying-form");
        // $320,000 over 30 years at 6.5%, plus 1.1% tax on $400,000 and $1,800 insurance a year.
        assert.equal(await text(page, "#result-loan"), "$320,000.00");
        assert.equal(await text(page, "#result-principal-interest"), "$2,022.62");
        assert.equal(await text(page, "#result-monthly"), "$2,539.28");
        assert.equal(await text(page, "#result-cash"), "$92,000.00");
        assert.equal(await page.locator("#home-chart svg path.chart-line").count(), 3);
        assert.equal(await page.locator("#home-table tbody tr").count(), 31);
        await expectCleanPage(page);
    });

    test("a changed price is recomputed, saved and still there after a reload", async (t) => {
        const page = await openCalculator(t, "/home-buying", "home-buying-form");
        await page.fill("#home-price", "500000");
        assert.equal(await text(page, "#result-principal-interest"), "$2,528.27");
        await saved(page, "home-buying-status");

        await page.reload();
        await page.locator('#home-buying-form[data-ready="true"]').waitFor();
        assert.equal(await page.inputValue("#home-price"), "500000");
        assert.equal(await text(page, "#result-loan"), "$400,000.00");
        await expectCleanPage(page);
        await screenshot(page, "home-buying-desktop");
    });

    test("a ticked checklist item is kept", async (t) => {
        const page = await openCalculator(t, "/home-buying", "home-buying-form");
        await page.locator('#home-buying-checklist[data-ready="true"]').waitFor();
        await page.check('[data-item="inspection"]');
        await saved(page, "home-checklist-status");
        await page.reload();
        await page.locator('#home-buying-checklist[data-ready="true"]').waitFor();
        assert.equal(await page.isChecked('[data-item="inspection"]'), true);
        assert.equal(await page.isChecked('[data-item="credit"]'), false);
        await expectCleanPage(page);
    });

    test("a second tab editing after the first saved gets the stale answer", async (t) => {
        const first = await openCalculator(t, "/home-buying", "home-buying-form");
        const second = await openCalculator(t, "/home-buying", "home-buying-form");
        await first.fill("#home-down", "10");
        await saved(first, "home-buying-status");

        await second.fill("#home-rate", "5");
        const status = second.locator("#home-buying-status.planning-stale");
        await status.waitFor();
        assert.match(await status.textContent(), /Another tab or device saved this first/);
        await second.click("text=Load the saved version");
        assert.equal(await second.inputValue("#home-down"), "10");
        assert.equal(await second.inputValue("#home-rate"), "6.5");
        await expectCleanPage(first);
        await expectCleanPageExcept(second, [STALE_ANSWER]);
    });
});
