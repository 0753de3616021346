// The price-sharing page in a real browser: sharing is switched on, a matched grocery receipt's
// lines are approved into the outbox, and an unsent one is discarded. The server of these tests
// has no connector token, so nothing is sent anywhere.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// A one-pixel PNG of its own colour (the receipt store keeps one receipt per file content).
const PIXEL = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGOwmhsDAAJIATR4Yc7cAAAAAElFTkSuQmCC",
    "base64");

describe("price sharing page", () => {
    test("reviewed grocery lines are approved into the outbox and can be discarded", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/transactions"));
        await page.click("#add-transaction > summary");
        await page.fill("#new-merchant", "Hilltop Market");
        await page.fill("#new-date", "2026-10-02");
        await page.fill("#new-amount", "7.50");
        await page.fill("#new-category", "Groceries");
        await page.click("text=Add transaction");
        await page.waitForLoadState("load");

        await page.goto(url("/receipts"));
        await page.setInputFiles("input[name=receipt]",
            { name: "hilltop.png", mimeType: "image/png", buffer: PIXEL });
        await page.fill("input[name=merchant]", "Hilltop Market");
        await page.fill("input[name=purchase_date]", "2026-10-02");
        await page.fill("input[name=total]", "7.50");
        await page.click("text=Save receipt");
        await page.waitForLoadState("load");
        for (const [name, total] of [["Rolled oats", "4.00"], ["Honeycrisp apples", "3.50"]]) {
            const form = page.locator("form.receipt-items-form");
            await form.locator("input[name=item_name]").fill(name);
            await form.locator("input[name=item_line_total]").fill(total);
            await form.locator("button[type=submit]").click();
            await page.waitForLoadState("load");
        }
        // The receipt matches its payment (same store, day and total) as it is saved.
        assert.match(await page.locator(".receipt-summary").textContent(), /Matched/);

        await page.goto(url("/cartwhistle-contributions"));
        const preference = page.locator("#sharing-preference");
        await preference.locator("input[name=automatic_sharing]").check();
        await preference.locator("input[name=store_postal_code]").fill("02139");
        await preference.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/cartwhistle-contributions#sharing-preference$/);
        assert.match(await page.locator(".flash-warning").first().textContent(),
            /still needs its Cartwhistle connector token/);

        const receipt = page.locator("form.candidate-receipt", { hasText: "Hilltop Market" });
        assert.equal(await receipt.locator("input[name=receipt_item_ids]").count(), 2);
        assert.equal(await receipt.locator("input[name=store_postal_code]").inputValue(), "02139");
        for (const box of await receipt.locator("input[name=receipt_item_ids]").all()) {
            await box.check();
        }
        await receipt.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".flash-success").first().textContent(),
            /2 contributions placed in the local outbox\./);
        const rows = page.locator("#outbox table.outbox tbody tr");
        assert.equal(await rows.count(), 2);
        assert.match(await rows.first().textContent(), /pending/);
        await expectCleanPage(page);
        await screenshot(page, "cartwhistle_contributions");

        const oats = rows.filter({ hasText: "Rolled oats" });
        await oats.locator("button", { hasText: "Discard" }).click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".flash-success").first().textContent(),
            /Unsent contribution discarded; nothing was transmitted\./);
        assert.match(await page.locator("#outbox tbody tr", { hasText: "Rolled oats" }).textContent(),
            /withdrawn/);
        await expectCleanPage(page);
    });
});
