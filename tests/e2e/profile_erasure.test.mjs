// Queueing a whole-profile erasure from the settings page in a real browser, seeing writes
// refused while it waits, and cancelling it; and the support diagnostics download.
import assert from "node:assert/strict";
import { describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

async function flash(page) {
    return (await page.locator(".flash").first().textContent()).trim();
}

describe("profile erasure", () => {
    test("a wrong household name is refused; a queued erasure can be cancelled", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        const household = await page.locator("#household_name").inputValue();
        const form = page.locator("#erase-profile form");

        await form.locator('input[name="household_confirmation"]').fill(household + " typo");
        await form.locator('input[name="erase_confirmation"]').fill("ERASE");
        await form.locator('button:has-text("Queue profile erasure")').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), `Type ${household} exactly to identify the profile being erased.`);
        assert.match(page.url(), /\/settings#erase-profile$/);

        await page.locator('#erase-profile input[name="household_confirmation"]').fill(` ${household} `);
        await page.locator('#erase-profile input[name="erase_confirmation"]').fill("ERASE");
        await page.locator('#erase-profile button:has-text("Queue profile erasure")').click();
        await page.waitForLoadState("load");
        try {
            assert.match(await flash(page), /^Profile erasure is queued\./);
            await screenshot(page, "profile-erasure-queued");
            const token = await page.locator('input[name="csrf_token"]').first().inputValue();
            const refused = (await page.request.post(url("/settings"), { form: { csrf_token: token } })).status();
            assert.equal(refused, 503);
        } finally {
            await page.goto(url("/settings"));
            await page.locator('#erase-profile button:has-text("Cancel profile erasure")').click();
            await page.waitForLoadState("load");
        }
        assert.equal(await flash(page), "Queued profile erasure cancelled.");
        assert.equal(await page.locator('#erase-profile button:has-text("Queue profile erasure")').count(), 1);
        await expectCleanPage(page);
    });

    test("support diagnostics download as a dated JSON file", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        const [download] = await Promise.all([
            page.waitForEvent("download"),
            page.locator('#support-diagnostics a:has-text("Download support diagnostics")').click(),
        ]);
        assert.match(download.suggestedFilename(), /^quorvanta-support-diagnostics-\d{4}-\d{2}-\d{2}\.json$/);
        await expectCleanPage(page);
    });
});
