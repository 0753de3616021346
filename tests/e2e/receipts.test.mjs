// The receipt pages in a real browser: upload a receipt image, add its lines, match it to a
// transaction.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// A one-pixel PNG, so the detail page's image really decodes.
const PIXEL = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "base64");

describe("receipts pages", () => {
    test("a receipt image is uploaded, itemised and matched to its transaction", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/transactions"));
        await page.click("#add-transaction > summary");
        await page.fill("#new-merchant", "Lumber Yard Checkout");
        await page.fill("#new-date", "2026-10-03");
        await page.fill("#new-amount", "37.19");
        await page.click("text=Add transaction");
        await page.waitForLoadState("load");

        await page.goto(url("/receipts"));
        await page.setInputFiles("input[name=receipt]",
            { name: "hardware.png", mimeType: "image/png", buffer: PIXEL });
        await page.fill("input[name=merchant]", "Quarry Tools");
        await page.fill("input[name=purchase_date]", "2026-10-03");
        await page.fill("input[name=total]", "37.19");
        await page.click("text=Save receipt");
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts\/\d+$/);
        assert.ok(await page.locator(".flash-success").count() > 0, "the receipt was saved");
        assert.equal(await page.locator("img.receipt-image").evaluate((img) => img.naturalWidth), 1,
            "the stored image is served back");
        await expectCleanPage(page);

        const form = page.locator("form.receipt-items-form");
        await form.locator("input[name=item_name]").fill("Wood glue");
        await form.locator("input[name=item_line_total]").fill("37.19");
        await form.locator("select[name=item_category]").selectOption({ label: "Home" });
        await form.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".flash-success").first().textContent(), /Added 1 receipt item\./);
        assert.equal(await page.locator("#receipt-items tbody tr", { hasText: "Wood glue" }).count(), 1);
        await expectCleanPage(page);

        const candidate = page.locator(".candidate-list li", { hasText: "Lumber Yard Checkout" });
        assert.equal(await candidate.count(), 1, "the transaction is offered as a match");
        await candidate.locator("button", { hasText: "Match" }).click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".flash-success").first().textContent(),
            /Receipt and transaction matched/);
        assert.match(await page.locator(".receipt-summary").textContent(), /Matched/);
        assert.match(await page.locator(".receipt-summary").textContent(), /Lumber Yard Checkout/);
        await expectCleanPage(page);
        await screenshot(page, "receipt-matched");
    });
});
