// Deleting a receipt from its detail page in a real browser: a wrong confirmation keeps it, the
// typed DELETE removes it with its file.
import assert from "node:assert/strict";
import {
    describe, expectCleanPage, openPage, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

describe("receipt deletion", () => {
    test("a receipt is deleted only after DELETE is typed", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/receipts"));
        // A PDF of its own, since the receipt store keeps one receipt per file content.
        const pdf = Buffer.from(`%PDF-1.4\nreceipt to delete ${Date.now()}\n%%EOF\n`);
        await page.setInputFiles("input[name=receipt]",
            { name: "to-delete.pdf", mimeType: "application/pdf", buffer: pdf });
        await page.fill("input[name=merchant]", "Deletion Test Mart");
        await page.click("text=Save receipt");
        await page.waitForLoadState("load");
        const detail = page.url();
        assert.match(detail, /\/receipts\/\d+$/);

        const form = page.locator("form.receipt-delete");
        await form.locator("input[name=delete_confirmation]").fill("delete");
        await form.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.equal(page.url(), detail);
        assert.match(await page.locator(".flash-error").first().textContent(),
            /Type DELETE to confirm removal of the receipt and its original file\./);
        await expectCleanPage(page);

        await form.locator("input[name=delete_confirmation]").fill("DELETE");
        await form.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts$/);
        assert.match(await page.locator(".flash-success").first().textContent(),
            /Receipt and original file removed\. No ledger transaction was changed\./);
        assert.equal(await page.locator("a", { hasText: "Deletion Test Mart" }).count(), 0);
        // Asked for outside the page, so the expected 404 is no console error of the page.
        const gone = await page.request.get(detail);
        assert.equal(gone.status(), 404);
        await expectCleanPage(page);
    });
});
