// The statement-history page in a real browser: two chained Discover statements are uploaded
// for a new card account, previewed, approved, and seen as reconciliations on the accounts page.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    describe, expectCleanPage, openPage, screenshot, test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

function statementText(period, previous, next) {
    return ["DISCOVER", "Discover it Card   Account ending in 7788", `Statement Period: ${period}`,
        `Previous Balance $${previous}`, `New Balance $${next}`, ""].join("\n");
}

describe("statement imports page", () => {
    test("upload two chained statements, preview, approve, see them reconciled", async (t) => {
        const folder = mkdtempSync(join(tmpdir(), "quorvanta-e2e-statements-"));
        const files = [
            ["discover-2025-02.txt", statementText("01/06/2025 - 02/05/2025", "250.00", "310.40")],
            ["discover-2025-01.txt", statementText("12/06/2024 - 01/05/2025", "100.00", "250.00")],
        ].map(([name, text]) => {
            const path = join(folder, name);
            writeFileSync(path, text);
            return path;
        });

        const page = await openPage(t, browser());
        await page.goto(url("/accounts?add=1"));
        await page.fill("#new-name", "Statement card");
        await page.fill("#new-institution", "Discover");
        await page.selectOption("#new-kind", "credit_card");
        await page.click("text=Add account");
        await page.waitForLoadState("load");
        await expectCleanPage(page);

        await page.goto(url("/statement-imports"));
        await page.selectOption("select[name=account_id]", { label: "Statement card (Discover)" });
        await page.setInputFiles("input[name=files]", files);
        await page.click("button[value=preview]");
        await page.waitForLoadState("load");
        const preview = await page.textContent("#preview");
        assert.match(preview, /2024-12-06 to 2025-01-05/);
        assert.match(preview, /2025-01-06 to 2025-02-05/);
        assert.equal(await page.locator("input[name=selected]").count(), 2);
        await expectCleanPage(page);
        await screenshot(page, "statement-imports-preview");

        await page.click("button[value=approve]");
        await page.waitForLoadState("load");
        assert.match(await page.textContent(".flash-success"),
            /Imported 0 reconciled statements, 2 drafts, and 3 dated balances\./);
        assert.match(await page.textContent("#imported-histories"), /discover-2025-01\.txt/);
        await expectCleanPage(page);

        await page.goto(url("/accounts?view=reconciliation"));
        const statements = await page.textContent("#statement-reconciliation");
        assert.match(statements, /Statement card/);
        assert.match(statements, /2024-12-06 to 2025-01-05/);
        assert.match(statements, /2025-01-06 to 2025-02-05/);
        await expectCleanPage(page);
        await screenshot(page, "statement-imports-reconciled");
    });
});
