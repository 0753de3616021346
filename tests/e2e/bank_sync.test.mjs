// The bank-sync page in a real browser. Unlike the other files, this one starts a server of its
// own (tests/bank_sync_server in the build folder): the real application built with test-only
// overrides, so that SimpleFIN calls reach a fake bridge over HTTPS and supervised runs start a
// fake worker program. The owner connects SimpleFIN, maps the account, synchronises, then adds a
// supervised connection whose download the page follows and the owner approves.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    after, before, describe, expectCleanPage, openPage, screenshot, test, useBrowser,
} from "./support.mjs";

const browser = useBrowser();
const SETUP_TOKEN = Buffer.from("https://bridge.simplefin.test/simplefin/claim/T0KEN").toString("base64");

let server;
let base;
let data;

function freePort() {
    return new Promise((resolve, reject) => {
        const probe = createServer();
        probe.on("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

async function waitForHealth(address) {
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
        if (server.exitCode !== null) throw new Error(`bank_sync_server stopped (${server.exitCode})`);
        try {
            const res = await fetch(`${address}/health`, { signal: AbortSignal.timeout(2000) });
            if (res.ok) return;
        } catch {
            // not serving yet
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error("bank_sync_server did not answer /health");
}

before(async () => {
    const build = process.env.E2E_BUILD_DIR;
    if (!build) throw new Error("E2E_BUILD_DIR is not set; run the browser tests through tests/e2e/run");
    data = mkdtempSync(join(tmpdir(), "quorvanta-e2e-bank-"));
    const port = await freePort();
    server = spawn(join(build, "tests", "bank_sync_server"), [data, String(port)], {
        stdio: ["ignore", "inherit", "inherit"],
    });
    base = `http://127.0.0.1:${port}`;
    await waitForHealth(base);
});

after(async () => {
    if (server && server.exitCode === null) {
        const stopped = new Promise((resolve) => server.once("exit", resolve));
        server.kill("SIGTERM");
        await stopped;
    }
    if (data) rmSync(data, { recursive: true, force: true });
});

async function flashes(page, category) {
    return page.locator(`.flash-${category}`).allTextContents();
}

describe("bank-sync page", () => {
    test("connect SimpleFIN, map, sync, then approve a supervised download", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(`${base}/bank-sync`);
        await page.fill("textarea[name=setup_token]", SETUP_TOKEN);
        await page.click("button:has-text('Connect SimpleFIN')");
        await page.waitForLoadState("load");
        assert.deepEqual(await flashes(page, "success"),
            ["Connected SimpleFIN Bridge and found 1 account(s)."]);
        assert.doesNotMatch(await page.content(), /T0KEN|claim\/|@bridge/, "no credential on the page");
        await expectCleanPage(page);

        const account = page.locator(".bank-mapping").first();
        await account.locator("select[name=ledger_account_id]").selectOption("new");
        await account.locator("button:has-text('Save mapping')").click();
        await page.waitForLoadState("load");
        assert.deepEqual(await flashes(page, "success"), ["SimpleFIN account import enabled."]);

        await page.click("button:has-text('Sync now')");
        await page.waitForLoadState("load");
        assert.deepEqual(await flashes(page, "success"),
            ["Synced 1 account(s). 2 new transactions imported."]);
        await expectCleanPage(page);

        await page.selectOption("select[name=institution]", "ally");
        await page.fill("input[name=account_label]", "Harbor checking");
        await page.click("button:has-text('Add and open the browser')");
        await page.waitForLoadState("load");
        assert.match((await flashes(page, "success")).join(" "), /Opening the supervised browser/);

        // The page follows the run until the fake worker reports its download, then shows the
        // file for approval.
        await page.locator("button:has-text('Approve import')").waitFor({ timeout: 20_000 });
        assert.match(await page.textContent("#browser-sync"), /HARBOR BAKERY/);
        await expectCleanPage(page);
        await screenshot(page, "bank-sync-download-waiting");
        await page.click("button:has-text('Approve import')");
        await page.waitForLoadState("load");
        assert.match((await flashes(page, "success")).join(" "), /^Imported 1; merged 0 overlaps/);
        assert.equal(await page.locator("button:has-text('Approve import')").count(), 0);

        await page.goto(`${base}/transactions`);
        const rows = await page.textContent("main");
        assert.match(rows, /HARBOR BAKERY|Harbor Bakery/i);
        assert.match(rows, /LIGHTHOUSE GROCERS|Lighthouse Grocers/i);
        await page.goto(`${base}/data-sources`);
        assert.match(await page.textContent("#simplefin-source"), /Accounts syncing\s*1/);
        await expectCleanPage(page);
    });
});
