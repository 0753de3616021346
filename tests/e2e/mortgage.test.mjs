// The mortgage page in a real browser: the payoff calculator answers a changed input with a new
// payoff date, chart and yearly table; its scenario is kept across a reload, and a second tab
// that saves from an outdated revision is shown the newer scenario; a lender payment can be
// typed in and removed again.
import assert from "node:assert/strict";
import {
    PHONE, describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// The planning-state interface the page saves through. When this server has no planning-state
// store the test stands in for it with the same contract: GET answers {value, revision}; a POST
// of {value, base_revision} answers 200 {value, revision} when the base is current, else 409
// with the stored state.
async function planningState(context) {
    const probe = await fetch(url("/api/planning-state/mortgage-scenario"));
    if (probe.status !== 404 || (await probe.text()).includes("Unknown planning-state key")) return;
    const stored = new Map();
    await context.route("**/api/planning-state/**", async (route) => {
        const key = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
        const current = stored.get(key) || { value: null, revision: 0 };
        if (route.request().method() === "GET") return route.fulfill({ json: current });
        const body = route.request().postDataJSON();
        if (body.base_revision !== current.revision) {
            return route.fulfill({ status: 409, json: { ...current, stale: true } });
        }
        const next = { value: body.value, revision: Math.max(Date.now(), current.revision + 1) };
        stored.set(key, next);
        return route.fulfill({ json: next });
    });
}

async function createMortgageAccount(page, name) {
    await page.goto(url("/accounts?add=1"));
    await page.fill("#new-name", name);
    await page.selectOption("#new-kind", "mortgage");
    await page.fill("#new-opening", "250,000");
    await page.fill("#new-opening-date", "2026-01-31");
    await page.click("text=Add account");
    await page.waitForLoadState("load");
}

describe("mortgage page", () => {
    test("the calculator recomputes, keeps its scenario and reports a stale tab", async (t) => {
        const page = await openPage(t, browser());
        await planningState(page.context());
        await createMortgageAccount(page, "E2E home loan");
        await page.goto(url("/mortgage"));
        await page.selectOption("#mortgage-account", { label: "E2E home loan" });
        await page.click(".mortgage-account-choice button");
        await page.waitForLoadState("load");
        assert.equal(await page.inputValue("#m-balance"), "250000");

        await page.fill("#m-rate", "6");
        await page.fill("#m-payment", "2000");
        await page.fill("#m-escrow", "300");
        await page.fill("#m-extra", "0");
        const before = await page.textContent("#mortgage-payoff");
        await page.fill("#m-extra", "500");
        await page.waitForFunction((old) => document.querySelector("#mortgage-payoff")?.textContent !== old, before);
        assert.match(await page.textContent("#mortgage-results"), /saves .* of interest/);
        assert.equal(await page.locator("#mortgage-chart svg polyline").count(), 2);
        assert.ok(await page.locator("#mortgage-schedule tbody tr").count() > 5, "a row per year");
        await page.waitForFunction(() => document.querySelector("#mortgage-save-status")?.textContent === "Scenario saved.");

        // A second tab opened now sees the scenario; the first then saves again, so the second
        // tab's revision is outdated and its save is answered with the newer scenario.
        const other = await page.context().newPage();
        await other.goto(page.url());
        await other.waitForFunction(() => document.querySelector("#m-extra")?.value === "500");
        await page.fill("#m-extra", "700");
        await page.waitForFunction(() => document.querySelector("#mortgage-save-status")?.textContent === "Scenario saved.");
        await other.fill("#m-extra", "100");
        await other.waitForFunction(() => /another tab/.test(document.querySelector("#mortgage-save-status")?.textContent || ""));
        assert.equal(await other.inputValue("#m-extra"), "700");
        await other.close();

        await page.reload();
        await page.waitForFunction(() => document.querySelector("#m-extra")?.value === "700");
        assert.equal(await page.inputValue("#m-rate"), "6");
        await expectCleanPage(page);
    });

    test("a lender payment is saved with its balance and removed again", async (t) => {
        const page = await openPage(t, browser());
        await planningState(page.context());
        await createMortgageAccount(page, "E2E second loan");
        await page.goto(url("/mortgage"));
        await page.selectOption("#mortgage-account", { label: "E2E second loan" });
        await page.click(".mortgage-account-choice button");
        await page.waitForLoadState("load");
        await page.locator("#actual-payments details").first().evaluate((d) => { d.open = true; });
        await page.fill("#p-date", "2026-02-01");
        await page.fill("#p-principal", "500");
        await page.fill("#p-interest", "1300");
        await page.fill("#p-ending", "249,500");
        await page.click("text=Save payment");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /Actual mortgage payment saved and the loan balance was updated\./);
        assert.match(await page.textContent("#actual-payment-list"), /\$249,500\.00/);
        assert.equal(await page.inputValue("#m-balance"), "249500");
        await page.click("#actual-payment-list button:has-text('Remove')");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /Actual mortgage payment removed and its prior balance state was restored\./);
        await expectCleanPage(page);
    });

    test("the page fits a phone screen", async (t) => {
        const page = await openPage(t, browser(), PHONE);
        await planningState(page.context());
        await page.goto(url("/mortgage"));
        await page.waitForSelector("#mortgage-results p");
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= PHONE.width + 1, `page is ${width}px wide`);
        await expectCleanPage(page);
        await screenshot(page, "mortgage-phone");
    });
});
