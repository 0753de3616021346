// The imports page in a real browser: a small bank CSV is previewed, approved, seen on the
// transactions page and undone.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

describe("imports page", () => {
    test("preview, approve, see the rows, undo", async (t) => {
        const folder = mkdtempSync(join(tmpdir(), "quorvanta-e2e-import-"));
        const file = join(folder, "checking-march.csv");
        writeFileSync(file, "Date,Description,Amount\n2026-03-02,HARBOR BAKERY 44,-12.50\n" +
            "2026-03-03,NORTHWIND UTILITIES,-88.10\n2026-03-05,PAYROLL ACME,2500.00\n");
        const page = await openPage(t, browser());
        await page.goto(url("/imports"));
        await page.fill("input[name=account]", "Everyday checking");
        await page.setInputFiles("input[name=file]", file);
        await page.click("button[value=preview]");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("#preview"), /HARBOR BAKERY/i);
        await expectCleanPage(page);

        await page.click("button[value=approve]");
        await page.waitForLoadState("load");
        assert.ok(await page.locator(".flash-success").count() > 0, "the import flashed its counters");
        await expectCleanPage(page);

        await page.goto(url("/transactions"));
        assert.match(await page.textContent("main"), /Northwind Utilities|NORTHWIND UTILITIES/i);

        await page.goto(url("/imports"));
        const batch = page.locator(".imports-batch").first();
        await batch.locator("input[name=confirmation]").fill("UNDO");
        await batch.locator("button", { hasText: "Undo import" }).click();
        await page.waitForLoadState("load");
        assert.ok(await page.locator(".flash-success").count() > 0, "the undo flashed success");
        await page.goto(url("/transactions"));
        assert.doesNotMatch(await page.textContent("main"), /NORTHWIND UTILITIES/i);
        await expectCleanPage(page);
        await screenshot(page, "transactions-after-undo");
    });
});
