// The transactions page in a real browser: add a transaction, edit it, split it.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

describe("transactions page", () => {
    test("a transaction is added, edited and split through the pages", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/transactions"));
        await page.click("#add-transaction > summary");
        await page.fill("#new-merchant", "Corner Market");
        await page.fill("#new-date", "2026-11-14");
        await page.fill("#new-amount", "84.20");
        await page.fill("#new-category", "Groceries");
        await page.click("text=Add transaction");
        await page.waitForLoadState("load");
        const row = page.locator("tr", { hasText: "Corner Market" });
        assert.equal(await row.count(), 1, "the new row is listed");
        assert.match(await row.textContent(), /84\.20/);
        await expectCleanPage(page);

        await row.locator("summary", { hasText: "Edit" }).click();
        const merchant = row.locator("input[name=merchant]");
        await merchant.fill("Corner Market & Deli");
        await row.locator("form.tx-form button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.equal(await page.locator("tr", { hasText: "Corner Market & Deli" }).count(), 1);
        await expectCleanPage(page);

        await page.locator("tr", { hasText: "Corner Market & Deli" }).locator("a", { hasText: "Split" }).click();
        await page.waitForLoadState("load");
        const categories = page.locator("select[name=split_category_id]");
        const amounts = page.locator("input[name=split_amount]");
        assert.ok(await categories.count() >= 2, "the split form offers at least two parts");
        await categories.nth(0).selectOption({ label: "Groceries" });
        await amounts.nth(0).fill("60.00");
        await categories.nth(1).selectOption({ label: "Home" });
        await amounts.nth(1).fill("24.20");
        await page.click("text=Save split");
        await page.waitForLoadState("load");
        assert.ok(await page.locator(".flash-success").count() > 0, "the split was saved");
        await expectCleanPage(page);
        await screenshot(page, "transactions-after-split");
    });
});
