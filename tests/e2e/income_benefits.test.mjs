// The income and benefits page in a real browser: a paycheck and a retirement statement are
// recorded through its forms, a statement that does not balance is refused, and the yearly
// contribution appears.
import assert from "node:assert/strict";
import { PHONE, describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

describe("income and benefits page", () => {
    test("paychecks and statements are recorded through the forms", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/accounts?add=1"));
        await page.fill("#new-name", "E2E Roth IRA");
        await page.selectOption("#new-kind", "roth_ira");
        await page.click("text=Add account");
        await page.waitForLoadState("load");

        await page.goto(url("/income-benefits"));
        await page.locator("#paychecks details").evaluate((d) => { d.open = true; });
        const today = new Date().toISOString().slice(0, 10);
        await page.fill("#pay-employer", "E2E Employer");
        await page.fill("#pay-date", today);
        await page.fill("#pay-gross", "4,000");
        await page.fill("#pay-employee", "200");
        await page.fill("#pay-match", "100");
        await page.click("text=Save paycheck");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /Paycheck evidence saved\./);
        assert.match(await page.textContent("#paychecks"), /E2E Employer/);
        assert.match(await page.textContent("#contribution-evidence"), /a year/);

        await page.locator("#retirement-statements details").evaluate((d) => { d.open = true; });
        await page.selectOption("#statement-account", { label: "E2E Roth IRA" });
        await page.fill("#statement-start", "2026-01-01");
        await page.fill("#statement-end", "2026-03-31");
        await page.fill("#statement-opening", "1000");
        await page.fill("#statement-employee", "100");
        await page.fill("#statement-ending", "1100.01");
        await page.selectOption("#statement-status", "reconciled");
        await page.click("text=Save statement");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /The statement is off by \$0\.01/);

        await page.locator("#retirement-statements details").evaluate((d) => { d.open = true; });
        await page.selectOption("#statement-account", { label: "E2E Roth IRA" });
        await page.fill("#statement-start", "2026-01-01");
        await page.fill("#statement-end", "2026-03-31");
        await page.fill("#statement-opening", "1000");
        await page.fill("#statement-employee", "100");
        await page.fill("#statement-ending", "1100");
        await page.selectOption("#statement-status", "reconciled");
        await page.click("text=Save statement");
        await page.waitForLoadState("load");
        assert.match(await page.textContent("main"), /Retirement statement saved/);
        assert.match(await page.textContent("#retirement-statements"), /E2E Roth IRA/);
        await expectCleanPage(page);
    });

    test("the page fits a phone screen", async (t) => {
        const page = await openPage(t, browser(), PHONE);
        await page.goto(url("/income-benefits"));
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= PHONE.width + 1, `page is ${width}px wide`);
        await expectCleanPage(page);
        await screenshot(page, "income-benefits-phone");
    });
});
