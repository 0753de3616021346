// The price pages in a real browser: a matched receipt's lines become unit prices, and a line
// is taken out of price history from the curation page.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// A one-pixel PNG of its own colour: the receipt store keeps one receipt per file content, and
// the receipts page's test uploads another pixel to the same server.
const PIXEL = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGPQarABAAG+AOd2MG8OAAAAAElFTkSuQmCC",
    "base64");

describe("price pages", () => {
    test("a matched receipt's lines show as unit prices and can be curated", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/transactions"));
        await page.click("#add-transaction > summary");
        await page.fill("#new-merchant", "Orchard Pantry");
        await page.fill("#new-date", "2026-09-14");
        await page.fill("#new-amount", "9.00");
        await page.click("text=Add transaction");
        await page.waitForLoadState("load");

        await page.goto(url("/receipts"));
        await page.setInputFiles("input[name=receipt]",
            { name: "pantry.png", mimeType: "image/png", buffer: PIXEL });
        await page.fill("input[name=merchant]", "Costco Wholesale #77");
        await page.fill("input[name=purchase_date]", "2026-09-14");
        await page.fill("input[name=total]", "9.00");
        await page.click("text=Save receipt");
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts\/\d+$/);

        const form = page.locator("form.receipt-items-form");
        await form.locator("input[name=item_name]").fill("Basmati rice");
        await form.locator("input[name=item_line_total]").fill("5.00");
        await form.locator("input[name=item_size_value]").fill("2");
        await form.locator("input[name=item_size_unit]").fill("lb");
        await form.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        const second = page.locator("form.receipt-items-form");
        await second.locator("input[name=item_name]").fill("Loose pears");
        await second.locator("input[name=item_line_total]").fill("4.00");
        await second.locator("input[name=item_quantity]").fill("2");
        await second.locator("input[name=item_quantity_unit]").fill("lb");
        await second.locator("button[type=submit]").click();
        await page.waitForLoadState("load");

        const candidate = page.locator(".candidate-list li", { hasText: "Orchard Pantry" });
        await candidate.locator("button", { hasText: "Match" }).click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".receipt-summary").textContent(), /Matched/);

        await page.goto(url("/prices?q=costco"));
        const rice = page.locator("section.price-product", { hasText: "Basmati Rice" });
        assert.equal(await rice.count(), 1, "the rice line is a price observation");
        assert.match(await rice.locator("table.price-units").textContent(), /per oz\s*\$0\.1563/);
        assert.match(await rice.textContent(), /Costco/);
        const pears = page.locator("section.price-product", { hasText: "Loose Pears" });
        assert.match(await pears.locator("table.price-units").textContent(), /\$0\.1250/);
        await pears.locator("summary", { hasText: "History" }).click();
        assert.match(await pears.locator("table.price-history a").first().getAttribute("href"),
            /^\/receipts\/\d+$/);
        await expectCleanPage(page);
        await screenshot(page, "prices");

        await page.goto(url("/prices/curation?status=included"));
        const line = page.locator("form.curation-item", { hasText: "Basmati Rice" });
        assert.match(await line.textContent(), /Included in price history\./);
        await line.locator("select[name=status]").selectOption("excluded");
        await line.locator("input[name=reason]").fill("Bulk bag, not comparable");
        await line.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/prices\/curation$/);
        assert.match(await page.locator(".flash-success").first().textContent(),
            /Price observation status saved\./);
        assert.match(await page.locator("form.curation-item", { hasText: "Basmati Rice" }).textContent(),
            /Bulk bag, not comparable/);
        await expectCleanPage(page);
        await screenshot(page, "price-curation");

        await page.goto(url("/prices?q=costco"));
        assert.equal(await page.locator("section.price-product", { hasText: "Basmati Rice" }).count(), 0,
            "an excluded line leaves price history");
    });
});
