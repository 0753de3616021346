// The quality inbox and the insights page in a real browser: both render cleanly at desktop and
// phone width, and dismissing an advisory lowers the inbox count on the navigation link.
import assert from "node:assert/strict";
import {
    PHONE, describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

async function navigationCount(page) {
    const badge = page.locator('#site-nav a[href="/quality"] .nav-count');
    await badge.waitFor();
    return Number(await badge.textContent());
}

describe("quality inbox", () => {
    test("dismissing an advisory lowers the count on the navigation link", async (t) => {
        const page = await openPage(t, browser());
        // A retirement account with a single dated balance is an advisory the owner may dismiss.
        await page.goto(url("/accounts?add=1"));
        await page.fill("#new-name", "E2E Roth");
        await page.selectOption("#new-kind", "roth_ira");
        await page.fill("#new-opening", "1,000.00");
        await page.fill("#new-opening-date", "2026-10-31");
        await page.check('#add-account input[name="include_in_retirement"]');
        await page.click("text=Add account");
        await page.waitForLoadState("load");

        await page.goto(url("/quality"));
        const before = await navigationCount(page);
        const card = page.locator("article.quality-card", { hasText: "Add another balance for E2E Roth" });
        assert.equal(await card.count(), 1, "the advisory is listed");
        assert.equal(before, Number(await page.textContent(".quality-total")));
        await card.locator('.quality-dismiss input[name="reason"]').fill("Opened this year");
        await card.locator(".quality-dismiss button").click();
        await page.waitForLoadState("load");
        assert.match(await page.textContent(".flash-success"), /Advisory dismissed for its current evidence/);
        assert.equal(await navigationCount(page), before - 1);
        assert.equal(await page.locator("article.quality-card", { hasText: "E2E Roth" }).count(), 0);
        await expectCleanPage(page);
        await screenshot(page, "quality-desktop");

        await page.goto(url("/quality?dismissed=yes"));
        await page.locator("article.quality-card", { hasText: "E2E Roth" })
            .locator(".quality-restore button").click();
        await page.waitForLoadState("load");
        assert.match(await page.textContent(".flash-success"), /Review item restored/);
        assert.equal(await navigationCount(page), before);
        await expectCleanPage(page);
    });

    test("the inbox fits a phone screen", async (t) => {
        const page = await openPage(t, browser(), PHONE);
        await page.goto(url("/quality?dismissed=yes"));
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= PHONE.width + 1, `page is ${width}px wide`);
        await expectCleanPage(page);
        await screenshot(page, "quality-phone");
    });
});

describe("insights page", () => {
    test("the cards render with their arithmetic at desktop and phone width", async (t) => {
        for (const viewport of [undefined, PHONE]) {
            const page = await openPage(t, browser(), viewport);
            const response = await page.goto(url("/insights?year=2026"));
            assert.equal(response.status(), 200);
            assert.ok(await page.locator("article.insight-card").count() >= 2, "cards are shown");
            assert.match(await page.textContent("main"), /Emergency resilience/);
            if (viewport) {
                const width = await page.evaluate(() => document.documentElement.scrollWidth);
                assert.ok(width <= PHONE.width + 1, `page is ${width}px wide`);
            }
            await expectCleanPage(page);
            await screenshot(page, viewport ? "insights-phone" : "insights-desktop");
        }
    });
});
