// Website receipt capture in a real browser: arm a watch from the receipts page, save a receipt
// into the Downloads folder, and see the capture page secure it as a receipt.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    after, before, describe, expectCleanPage, openPage, screenshot, startOwnServer, test,
    useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// A one-pixel PNG: complete, so the store's completeness check accepts it.
const PIXEL = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "base64");

describe("website receipt capture", () => {
    let server;
    let downloads;
    before(async () => {
        downloads = mkdtempSync(join(tmpdir(), "quorvanta-e2e-downloads-"));
        server = await startOwnServer({ env: { FINANCE_BANK_SYNC_NATIVE_DOWNLOAD_DIR: downloads } });
    });
    after(async () => {
        if (server) await server.stop();
        if (downloads) rmSync(downloads, { recursive: true, force: true });
    });

    test("a receipt saved into Downloads after arming is captured", async (t) => {
        writeFileSync(join(downloads, "older-order.pdf"), "%PDF-1.4\nbefore arming\n%%EOF\n");
        const page = await openPage(t, browser());
        await page.goto(server.url("/receipts"));
        const form = page.locator("form.web-capture-form");
        await form.locator("select[name=retailer]").selectOption("Target");
        await form.locator("button[type=submit]").click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts\/web-capture\/[A-Za-z0-9_-]{32}$/);
        assert.match(await page.locator(".web-capture").textContent(), /https:\/\/www\.target\.com/);
        await expectCleanPage(page);

        writeFileSync(join(downloads, "target-order.png"), PIXEL);
        await page.locator(".web-capture .status-captured").waitFor({ timeout: 30_000 });
        assert.match(await page.locator(".web-capture-message").textContent(),
            /Receipt secured and ready for review-first analysis\./);
        await screenshot(page, "web-receipt-captured");
        await expectCleanPage(page);

        await page.locator(".web-capture-links a", { hasText: "Open the receipt" }).click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts\/\d+$/);
        assert.match(await page.locator("h1").textContent(), /Target/);
        assert.match(await page.locator(".receipt-summary").textContent(),
            /Captured from a signed-in retailer receipt page\./);
        await expectCleanPage(page);
    });
});
