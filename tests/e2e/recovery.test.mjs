// Backup & recovery in a real browser: back up now, see the backup listed, download it, inspect
// it, queue a restore of it and cancel it, with no console or network errors on the way.
import assert from "node:assert/strict";
import { describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

async function flash(page) {
    return (await page.locator(".flash").first().textContent()).trim();
}

describe("backup and recovery", () => {
    test("a backup made now is listed, downloads, inspects, and its restore can be cancelled", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings/recovery"));
        assert.equal(await page.locator("h1").textContent(), "Backup & recovery");
        await expectCleanPage(page);

        await page.locator('#local-backups button:has-text("Back up now")').click();
        await page.waitForLoadState("load");
        const created = (await flash(page)).match(/^Created and verified (quorvanta_[0-9_-]+\.zip) \(.+\)\. Click its name below to download it\.$/);
        assert.ok(created, await flash(page));
        const name = created[1];
        const row = page.locator(".backup-list tr", { hasText: name });
        assert.equal(await row.count(), 1);
        assert.match(await row.textContent(), /Verified local/);
        await screenshot(page, "recovery-backup-created");

        const [download] = await Promise.all([
            page.waitForEvent("download"),
            row.locator(`a:has-text("${name}")`).click(),
        ]);
        assert.equal(download.suggestedFilename(), name);

        await row.locator('a:has-text("Inspect")').click();
        await page.waitForLoadState("load");
        const selected = page.locator("#selected-backup");
        assert.match(await selected.textContent(), new RegExp(name.replace(/[.]/g, "\\.")));
        assert.match(await selected.textContent(), /[0-9a-f]{64}/);
        await expectCleanPage(page);

        await selected.locator('input[name="confirmation"]').fill("RESTORE");
        await selected.locator('input[name="acknowledge"]').check();
        await selected.locator('button:has-text("Queue restore")').click();
        await page.waitForLoadState("load");
        try {
            assert.equal(await flash(page), `${name} passed its restore drill and is queued. Restart Quorvanta to apply it.`);
            assert.match(await page.locator("#restore-state").textContent(), /is queued/);
        } finally {
            await page.goto(url("/settings/recovery"));
            await page.locator('#restore-state button:has-text("Cancel queued restore")').click();
            await page.waitForLoadState("load");
        }
        assert.equal(await flash(page), "The queued restore was cancelled. No data was changed.");
        assert.match(await page.locator("#restore-state").textContent(), /No restore is queued\./);
        await expectCleanPage(page);
    });

    test("the settings page links to backup and recovery", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/settings"));
        await expectCleanPage(page);
        await page.locator('#backup-recovery a:has-text("Open backup & recovery")').click();
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/settings\/recovery$/);
    });
});
