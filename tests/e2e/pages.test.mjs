// Every page of the application in a real browser at phone width: it answers, renders within the
// content-security policy without a console error, and is no wider than the phone.
import assert from "node:assert/strict";
import { PHONE, describe, expectCleanPage, openPage, test, url, useBrowser } from "./support.mjs";

// The pages a visitor can open directly, including those the navigation does not list.
const PAGES = [
    "/",
    "/getting-started",
    "/about",
    "/accounts",
    "/transactions",
    "/imports",
    "/statement-imports",
    "/settings/categories",
    "/receipts",
    "/products",
    "/prices",
    "/prices/curation",
    "/cartwhistle-contributions",
    "/data-sources",
    "/bank-sync",
    "/insights",
    "/ask",
    "/quality",
    "/income-benefits",
    "/mortgage",
    "/retirement",
    "/decision-lab",
    "/home-buying",
    "/settings",
    "/settings/recovery",
];

const browser = useBrowser();

describe("the page set at phone width", () => {
    for (const path of PAGES) {
        test(`${path} renders cleanly and fits the screen`, async (t) => {
            const page = await openPage(t, browser(), PHONE);
            const response = await page.goto(url(path));
            assert.equal(response.status(), 200, `status of ${path}`);
            assert.ok(await page.locator("main, .page").first().isVisible(), `content of ${path}`);
            const overflow = await page.evaluate(
                () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
            assert.ok(overflow <= 0, `${path} is ${overflow}px wider than the phone`);
            await expectCleanPage(page);
        });
    }
});
