// The overview in a real browser: its cards on an empty profile of its own and after a year of
// imported rows, at desktop and phone width, and hiding the getting-started guidance; the
// financial history and snapshot grid (one grid cell saves itself, the month form saves a month);
// and the reserve and investment sections of the accounts page (a sinking fund is added).
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    DESKTOP, PHONE, after, before, describe, expectCleanPage, openPage, screenshot, startOwnServer,
    test, url, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

function cell(page, month, field) {
    return page.locator(`form.snapshot-cell[action="/financial-snapshots/${month}"]`, {
        has: page.locator(`input[name="field"][value="${field}"]`),
    }).locator('input[name="value"]');
}

describe("overview snapshot grid", () => {
    test("saving one grid cell stores it and shows it again after a reload", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/?year=2023"));
        const input = cell(page, "2023-02", "ally_savings");
        await input.fill("1,234.56");
        await input.press("Enter");
        await page.locator(".snapshot-status", { hasText: "Saved" }).waitFor();
        assert.equal(await input.inputValue(), "1234.56");

        await page.reload();
        assert.equal(await cell(page, "2023-02", "ally_savings").inputValue(), "1234.56");
        await expectCleanPage(page);
        await screenshot(page, "overview-desktop");
    });

    test("the month form saves a month", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/?year=2023&snapshot_month=2023-04"));
        await page.fill("#snapshot-leftover", "250");
        await page.fill("#snapshot-savings-rate", "12.345");
        await page.click("text=Save month");
        await page.waitForLoadState("load");
        assert.equal((await page.locator(".flash").first().textContent()).trim(),
            "Saved the 2023-04 financial snapshot.");
        assert.match(page.url(), /\?year=2023#snapshot-grid$/);
        await expectCleanPage(page);
    });
});

describe("reserves view", () => {
    test("a sinking fund is added and reserves the cash it holds", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(url("/accounts?view=reserves"));
        await page.click("text=Add a sinking fund");
        await page.fill("#new-fund-name", "Browser fund");
        await page.fill("#new-fund-target", "600");
        await page.fill("#new-fund-current", "150");
        await page.click("text=Add fund");
        await page.waitForLoadState("load");
        assert.equal((await page.locator(".flash").first().textContent()).trim(), "Sinking fund saved.");
        assert.match(await page.textContent("#emergency-planning"), /Browser fund/);
        assert.ok(await page.locator("#investment-performance").count() > 0);
        await expectCleanPage(page);
        await screenshot(page, "reserves-desktop");
    });
});

/** A bank CSV of the year before today: pay on the first of each month, a purchase every third day. */
function yearOfRows() {
    const lines = ["Date,Description,Amount"];
    const day = new Date();
    day.setUTCHours(12, 0, 0, 0);
    const merchants = ["HARBOR BAKERY", "NORTHWIND UTILITIES", "CORNER GROCER", "CITY TRANSIT"];
    for (let back = 365; back >= 1; back--) {
        const when = new Date(day.getTime() - back * 86_400_000);
        const date = when.toISOString().slice(0, 10);
        if (when.getUTCDate() === 1) lines.push(`${date},PAYROLL ACME,3200.00`);
        if (back % 3 === 0) {
            const cents = 1250 + (back % 17) * 311;
            lines.push(`${date},${merchants[back % 4]} ${back},-${(cents / 100).toFixed(2)}`);
        }
    }
    return lines.join("\n") + "\n";
}

/** True when the page is no wider than its window (tables scroll inside their own box). */
async function fitsTheWindow(page) {
    return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
}

describe("overview on a profile of its own", () => {
    let server;
    before(async () => {
        server = await startOwnServer();
    });
    after(async () => {
        await server?.stop();
    });

    test("an empty profile shows its cards at desktop and phone width", async (t) => {
        for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
            const page = await openPage(t, browser(), viewport);
            const response = await page.goto(server.url("/"));
            assert.equal(response.status(), 200);
            assert.match(await page.textContent("#health"), /No receipts uploaded yet/);
            assert.match(await page.textContent("#getting-started"), /1 of 4\s+core steps ready/);
            assert.match(await page.textContent("#recent-activity"), /No transactions yet/);
            assert.ok(await fitsTheWindow(page), `the empty overview overflows at ${name} width`);
            await expectCleanPage(page);
            await screenshot(page, `overview-empty-${name}`);
        }
    });

    test("a year of imported rows fills the report and the recent activity", async (t) => {
        const folder = mkdtempSync(join(tmpdir(), "quorvanta-e2e-year-"));
        const file = join(folder, "checking-year.csv");
        writeFileSync(file, yearOfRows());
        const page = await openPage(t, browser());
        await page.goto(server.url("/imports"));
        await page.fill("input[name=account]", "Everyday checking");
        await page.setInputFiles("input[name=file]", file);
        await page.click("button[value=preview]");
        await page.waitForLoadState("load");
        await page.click("button[value=approve]");
        await page.waitForLoadState("load");
        assert.ok(await page.locator(".flash-success").count() > 0, "the import flashed its counters");

        // The year that holds the middle of the imported rows.
        const year = new Date(Date.now() - 182 * 86_400_000).getUTCFullYear();
        for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
            const view = await openPage(t, browser(), viewport);
            await view.goto(server.url(`/?year=${year}`));
            const report = await view.textContent("#annual-report");
            assert.match(report, /Income/);
            assert.doesNotMatch(report, /No counted transactions/);
            assert.equal(await view.locator("#recent-activity tbody tr").count(), 8);
            assert.match(await view.textContent("#getting-started"), /2 of 4\s+core steps ready/);
            assert.ok(await fitsTheWindow(view), `the filled overview overflows at ${name} width`);
            await expectCleanPage(view);
            await screenshot(view, `overview-year-${name}`);
        }
    });

    test("hiding the guidance keeps the getting-started page", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(server.url("/"));
        await page.click("text=Hide this guidance");
        await page.waitForLoadState("load");
        assert.equal((await page.locator(".flash").first().textContent()).trim(),
            "Getting-started guidance hidden. You can reopen it from Settings.");
        assert.equal(await page.locator("#getting-started").count(), 0);
        await page.goto(server.url("/getting-started"));
        assert.match(await page.textContent("main"), /Household identity/);
        await expectCleanPage(page);
        await screenshot(page, "getting-started-desktop");
    });
});
