// Reading a receipt in a real browser: with a fake Codex that is signed in and the owner's consent
// given, a receipt uploaded in analyze mode is read into a draft, the draft is approved, and the
// receipt is matched to its bank transaction.
import assert from "node:assert/strict";
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
    after, before, describe, expectCleanPage, openPage, screenshot, startOwnServer, test, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

const PIXEL = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "base64");

// What the fake Codex reads off the receipt: confident, but without the tax, so the draft waits
// for the owner's review.
const DRAFT = {
    merchant: "Birch Bakery", purchase_date: "2026-10-04", subtotal_cents: 1250, tax_cents: null,
    total_cents: 1250, category: "Groceries", currency: "USD", confidence: 0.97,
    field_confidence: { merchant: 0.98, purchase_date: 0.97, subtotal: 0.97, tax: 0.2, total: 0.99,
        category: 0.95, items: 0.95 },
    items: [
        { name: "Rye loaf", line_total_cents: 550, confidence: 0.95 },
        { name: "Scones", line_total_cents: 700, confidence: 0.95 },
    ],
};

// A signed-in Codex whose runs write the draft where they are told to.
function writeFakeCodex(folder) {
    const path = join(folder, "fake-codex");
    writeFileSync(path, `#!/bin/sh
if [ "$1" = login ]; then echo 'Logged in using ChatGPT'; exit 0; fi
out=; prev=
for a in "$@"; do
    [ "$prev" = --output-last-message ] && out=$a
    prev=$a
done
/bin/cat > /dev/null
/bin/cat > "$out" <<'JSON'
${JSON.stringify(DRAFT)}
JSON
`);
    chmodSync(path, 0o700);
}

async function flash(page) {
    return (await page.locator(".flash").first().textContent()).trim();
}

describe("receipt analysis", () => {
    let server;
    before(async () => {
        server = await startOwnServer({
            prepare: writeFakeCodex,
            env: (folder) => ({ FINANCE_CODEX_BINARY: join(folder, "fake-codex") }),
        });
    });
    after(async () => { if (server) await server.stop(); });

    test("a receipt read in analyze mode is reviewed, approved and matched", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(server.url("/transactions"));
        await page.click("#add-transaction > summary");
        await page.fill("#new-merchant", "BIRCH BAKERY 0042");
        await page.fill("#new-date", "2026-10-04");
        await page.fill("#new-amount", "12.50");
        await page.click("text=Add transaction");
        await page.waitForLoadState("load");

        await page.goto(server.url("/settings"));
        const reader = page.locator("#receipt-analysis form");
        await reader.locator('select[name="receipt_analysis_provider"]').selectOption("codex_subscription");
        await reader.locator('input[name="confirm_external_receipt_processing"]').check();
        await reader.locator('button:has-text("Save receipt reader")').click();
        await page.waitForLoadState("load");
        assert.match(await flash(page), /^Receipt reader saved\. Quorvanta will use Codex subscription/);

        await page.goto(server.url("/receipts"));
        await page.setInputFiles("input[name=receipt]",
            { name: "bakery.png", mimeType: "image/png", buffer: PIXEL });
        await page.click('button[name=mode][value=analyze]');
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/receipts\/\d+\?provider_status=deferred$/);
        assert.match(await flash(page),
            /^Codex subscription filled in receipt draft #\d+, but Quorvanta paused for review: .*tax/);
        const draft = page.locator("#receipt-draft");
        assert.equal(await draft.locator("input[name=extraction_merchant]").inputValue(), "Birch Bakery");
        assert.equal(await draft.locator("input[name=extraction_item_name]").count(), 2);
        await expectCleanPage(page);
        await screenshot(page, "receipt-draft");

        await draft.locator("input[name=extraction_tax]").fill("0.00");
        await draft.locator('button:has-text("Approve draft")').click();
        await page.waitForLoadState("load");
        assert.match(await flash(page), /^The approved receipt matches its linked payment\. 2 line items saved\./);
        const summary = page.locator(".receipt-summary");
        assert.match(await summary.textContent(), /Matched/);
        assert.match(await summary.textContent(), /BIRCH BAKERY 0042/);
        assert.equal(await page.locator("#receipt-items tbody tr", { hasText: "Scones" }).count(), 1);
        assert.equal(await page.locator("#receipt-draft").count(), 0, "no draft is left open");
        await expectCleanPage(page);
        await screenshot(page, "receipt-draft-approved");
    });
});
