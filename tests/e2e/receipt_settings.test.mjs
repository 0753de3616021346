// The receipt reader and receipt people forms of the settings page in a real browser: an outside
// reader needs the consent box, the built-in reader is chosen again, and a receipt person is saved
// with a category and shown again.
import assert from "node:assert/strict";
import { describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

async function flash(page) {
    return (await page.locator(".flash").first().textContent()).trim();
}

async function saveReader(page, label, { consent = false } = {}) {
    await page.goto(url("/settings"));
    const form = page.locator("#receipt-analysis form");
    await form.locator('select[name="receipt_analysis_provider"]').selectOption({ label });
    if (consent) await form.locator('input[name="confirm_external_receipt_processing"]').check();
    await form.locator('button:has-text("Save receipt reader")').click();
    await page.waitForLoadState("load");
}

describe("receipt reader settings", () => {
    test("an outside reader needs the consent box; the built-in reader is chosen again", async (t) => {
        const page = await openPage(t, browser());
        await saveReader(page, "Automatic");
        assert.equal(await flash(page),
            "Confirm that receipt contents may be processed by the selected external subscription.");
        assert.match(page.url(), /\/settings#receipt-analysis$/);

        await saveReader(page, "Automatic", { consent: true });
        assert.match(await flash(page), /^Receipt reader saved\. Quorvanta will use .+\.$/);
        assert.match(await page.locator("#receipt-analysis").textContent(), /Consent recorded/);

        await saveReader(page, "Built-in local OCR");
        assert.equal(await flash(page), "Receipt reader saved. Quorvanta will use Built-in local OCR.");
        assert.doesNotMatch(await page.locator("#receipt-analysis").textContent(), /Consent recorded/);
        await expectCleanPage(page);
        await screenshot(page, "receipt-reader-settings");
    });

    test("a receipt person is saved with a category and shown again", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings/categories"));
        await page.fill("#new-category-name", "Browser Kids");
        await page.click("text=Add category");
        await page.waitForLoadState("load");

        await page.goto(url("/settings"));
        const form = page.locator("#receipt-people form");
        await form.locator('input[name="receipt_person_alias"]').first().fill("Browser Ann");
        await form.locator('input[name="receipt_person_category"]').first().fill("Browser Kids");
        await form.locator('button:has-text("Save receipt people")').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), "Receipt person defaults saved.");
        assert.equal(await page.locator('#receipt-people input[name="receipt_person_alias"]').first().inputValue(),
            "Browser Ann");

        await page.locator('#receipt-people input[name="receipt_person_alias"]').nth(1).fill("Me");
        await page.locator('#receipt-people input[name="receipt_person_category"]').nth(1).fill("Browser Kids");
        await page.locator('#receipt-people button:has-text("Save receipt people")').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), "'Me' is reserved for the profile owner.");
        await expectCleanPage(page);
    });
});
