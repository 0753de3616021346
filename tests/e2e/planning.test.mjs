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

describe("retirement page", () => {
    test("the projection starts from the ledger's defaults and agrees with the server", async (t) => {
        const page = await openCalculator(t, "/retirement", "retirement-form");
        const defaults = JSON.parse(await page.locator("#retirement-defaults").textContent());
        assert.equal(await page.inputValue("#ret-current-age"), String(defaults.currentAge));
        assert.equal(await page.inputValue("#ret-end-age"), "95");
        // The funded share of Social Security the script works out for the ledger's ages is the
        // one the server worked out.
        assert.equal(await text(page, "#result-funding"),
            Number(defaults.socialSecurityFundingPercent).toFixed(1) + "%");
        assert.equal(await text(page, "#result-claim-year"), String(defaults.socialSecurityClaimYear));
        const rows = 95 - defaults.currentAge + 1;
        assert.equal(await page.locator("#retirement-table tbody tr").count(), rows);
        assert.equal(await page.locator("#retirement-chart svg path.chart-line").count(), 2);
        await expectCleanPage(page);
    });

    test("changed assumptions are recomputed, saved and kept across a reload", async (t) => {
        const page = await openCalculator(t, "/retirement", "retirement-form");
        await page.fill("#ret-balance", "100000");
        await page.fill("#ret-contribution", "0");
        await page.fill("#ret-return", "7.1");
        await page.fill("#ret-fees", "0.1");
        await page.fill("#ret-current-age", "64");
        await page.fill("#ret-retirement-age", "65");
        // One year at 7% after fees.
        assert.equal(await text(page, "#result-at-retirement"), "$107,000");
        await saved(page, "retirement-status");

        await page.reload();
        await page.locator('#retirement-form[data-ready="true"]').waitFor();
        assert.equal(await page.inputValue("#ret-current-age"), "64");
        assert.equal(await text(page, "#result-at-retirement"), "$107,000");
        await expectCleanPage(page);
        await screenshot(page, "retirement-desktop");
    });

    test("a second tab editing after the first saved gets the stale answer", async (t) => {
        const first = await openCalculator(t, "/retirement", "retirement-form");
        const second = await openCalculator(t, "/retirement", "retirement-form");
        await first.fill("#ret-spending", "55000");
        await saved(first, "retirement-status");
        await second.fill("#ret-tax", "12");
        await second.locator("#retirement-status.planning-stale").waitFor();
        await second.click("text=Keep my version");
        await saved(second, "retirement-status");
        await first.reload();
        await first.locator('#retirement-form[data-ready="true"]').waitFor();
        assert.equal(await first.inputValue("#ret-tax"), "12");
        await expectCleanPage(first);
        await expectCleanPageExcept(second, [STALE_ANSWER]);
    });
});

describe("decision lab", () => {
    test("extra mortgage principal pays off as many months sooner as the server counts", async (t) => {
        const page = await openCalculator(t, "/decision-lab", "decision-lab-form");
        await page.fill("#lab-mortgage-balance", "300000");
        await page.fill("#lab-mortgage-rate", "6.5");
        await page.fill("#lab-mortgage-payment", "2200");
        await page.fill("#lab-mortgage-escrow", "300");
        await page.fill("#lab-mortgage-extra", "0");
        await page.fill("#lab-mortgage", "500");
        // The payoff months the server's payoff count gives for the same figures (unit tests).
        assert.equal(await text(page, "#result-payoff"), "210 months (17 yr 6 mo)");
        assert.equal(await text(page, "#result-sooner"), "148 months");
        assert.equal(await page.locator("#decision-lab-chart svg path.chart-line").count(), 4);
        await saved(page, "decision-lab-status");

        await page.reload();
        await page.locator('#decision-lab-form[data-ready="true"]').waitFor();
        assert.equal(await page.inputValue("#lab-mortgage-balance"), "300000");
        assert.equal(await text(page, "#result-payoff"), "210 months (17 yr 6 mo)");
        await expectCleanPage(page);
        await screenshot(page, "decision-lab-desktop");
    });

    test("a second tab editing after the first saved gets the stale answer", async (t) => {
        const first = await openCalculator(t, "/decision-lab", "decision-lab-form");
        const second = await openCalculator(t, "/decision-lab", "decision-lab-form");
        await first.fill("#lab-roth", "200");
        await saved(first, "decision-lab-status");
        await second.fill("#lab-hysa", "100");
        await second.locator("#decision-lab-status.planning-stale").waitFor();
        await second.click("text=Load the saved version");
        assert.equal(await second.inputValue("#lab-roth"), "200");
        assert.equal(await second.inputValue("#lab-hysa"), "0");
        await expectCleanPage(first);
        await expectCleanPageExcept(second, [STALE_ANSWER]);
    });
});
