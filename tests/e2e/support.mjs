// Shared helpers for the browser tests. tests/e2e/run starts the real app and sets E2E_BASE_URL
// and E2E_SCREENSHOT_DIR; every *.test.mjs file beside this one then uses:
//
//   import { test, describe, before, after, ... } from "./support.mjs";
//   const browser = await launchBrowser();           // once per file (before / after hooks)
//   const page = await openPage(t, browser);         // per test; closed when the test ends
//   await page.goto(url("/settings"));
//   ...
//   await expectCleanPage(page);                     // no console error, no CSP violation
//
// All test files share one server and one profile and run one file at a time (a POST holds the
// write lease, so two at once would see 503). Tests therefore must not rely on a pristine profile
// beyond what they create themselves.
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import * as nodeTest from "node:test";
import { chromium } from "playwright-core";

/** Per-test limit in ms ($E2E_TEST_TIMEOUT_MS, default 60000). */
export const TEST_TIMEOUT_MS = Number(process.env.E2E_TEST_TIMEOUT_MS) || 60_000;

// node --test-timeout bounds a whole file on Node 20, so each test and hook gets its own limit
// here; a hung test then fails alone and the file goes on.
function withTimeout(options) {
    return { timeout: TEST_TIMEOUT_MS, ...options };
}

/** node:test's `test`, with the per-test limit unless the options give their own. */
export function test(name, options, fn) {
    if (typeof options === "function") [fn, options] = [options, {}];
    return nodeTest.test(name, withTimeout(options), fn);
}

/** node:test's `describe`; the tests inside use `test` from here for their limit. */
export const describe = nodeTest.describe;

/** node:test's hooks, each with the per-test limit. */
export const before = (fn, options = {}) => nodeTest.before(fn, withTimeout(options));
export const after = (fn, options = {}) => nodeTest.after(fn, withTimeout(options));
export const beforeEach = (fn, options = {}) => nodeTest.beforeEach(fn, withTimeout(options));
export const afterEach = (fn, options = {}) => nodeTest.afterEach(fn, withTimeout(options));

/** Phone and desktop viewports used for screenshots and layout checks. */
export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 900 };

/** The server's base address, e.g. "http://127.0.0.1:41234" (no trailing slash). */
export function baseUrl() {
    const value = process.env.E2E_BASE_URL;
    if (!value) throw new Error("E2E_BASE_URL is not set; run the browser tests through tests/e2e/run");
    return value.replace(/\/+$/, "");
}

/** An absolute address on the server under test for a path such as "/settings". */
export function url(path) {
    return baseUrl() + path;
}

/** The chromium to drive: $CHROMIUM when set, else the first `chromium` on PATH. */
export function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const folder of (process.env.PATH || "").split(delimiter)) {
        if (!folder) continue;
        const candidate = join(folder, "chromium");
        try {
            accessSync(candidate, constants.X_OK);
            return candidate;
        } catch {
            // not in this folder; keep looking
        }
    }
    throw new Error("chromium was not found on PATH; install it (dev/setup) or set CHROMIUM");
}

// Keeps a headless chromium off the network: this machine and CI have none beyond loopback, and
// background fetches would otherwise fail noisily at every start.
const QUIET_FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
];

/** Launches headless chromium (Playwright passes --no-sandbox itself, for every user). */
export async function launchBrowser() {
    return chromium.launch({
        executablePath: chromiumPath(),
        headless: true,
        args: QUIET_FLAGS,
        timeout: 30_000,
    });
}

/*
** Starts one browser before the tests of the calling file and closes it after them. Returns a
** function that gives that browser, for openPage.
*/
export function useBrowser() {
    let browser;
    before(async () => {
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
    });
    return () => browser;
}

const problemsByPage = new WeakMap();

/*
** Opens a new page in its own browser context (own cookies, so its own session) and starts
** recording console errors, uncaught page errors and content-security-policy violations. The
** context closes when the test ends, and the test fails then if anything was recorded that
** expectCleanPage did not already report.
*/
export async function openPage(t, browser, viewport = DESKTOP) {
    const context = await browser.newContext({ viewport, baseURL: baseUrl() });
    context.setDefaultTimeout(10_000);
    context.setDefaultNavigationTimeout(15_000);
    const problems = [];
    // The binding is called from the page's own listener, which runs before any page script; the
    // policy does not apply to it because Playwright injects it outside the document.
    await context.exposeBinding("__e2eReportViolation", (_source, text) => {
        problems.push(`CSP violation: ${text}`);
    });
    await context.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (event) => {
            const where = event.sourceFile ? ` at ${event.sourceFile}:${event.lineNumber}` : "";
            window.__e2eReportViolation(
                `${event.effectiveDirective} blocked ${event.blockedURI || "(inline)"}${where}`);
        });
    });
    const page = await context.newPage();
    page.on("console", (message) => {
        if (message.type() !== "error") return;
        const source = message.location()?.url || "";
        problems.push(`console error: ${message.text()}${source ? ` (${source})` : ""}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    problemsByPage.set(page, problems);
    t.after(async () => {
        await context.close();
        const left = problems.splice(0);
        assert.deepEqual(left, [], "the page reported problems after its last check");
    });
    return page;
}

/** The problems recorded so far on a page from openPage (console errors, CSP violations). */
export function pageProblems(page) {
    const problems = problemsByPage.get(page);
    if (!problems) throw new Error("this page was not opened with openPage");
    return [...problems];
}

/*
** Fails the test when the page logged a console error, threw, or hit a content-security-policy
** violation since it was opened (or since the last call). Waits briefly first, because violation
** reports arrive asynchronously.
*/
export async function expectCleanPage(page) {
    await page.waitForTimeout(150);
    const problems = problemsByPage.get(page);
    if (!problems) throw new Error("this page was not opened with openPage");
    assert.deepEqual(problems.splice(0), [], `problems on ${page.url()}`);
}

/*
** Like expectCleanPage, for a test that provokes an error answer on purpose: the browser reports
** a fetch answered with an error status as a console error, so the problems matching one of
** `expected` (regular expressions) are dropped first. Fails when one of them did not occur.
*/
export async function expectCleanPageExcept(page, expected) {
    await page.waitForTimeout(150);
    const problems = problemsByPage.get(page);
    if (!problems) throw new Error("this page was not opened with openPage");
    const left = problems.splice(0);
    for (const pattern of expected) {
        const at = left.findIndex((problem) => pattern.test(problem));
        assert.ok(at >= 0, `no problem matching ${pattern} on ${page.url()}`);
        left.splice(at, 1);
    }
    assert.deepEqual(left, [], `problems on ${page.url()}`);
}

let screenshotFolder;

/** The folder screenshots go to: $E2E_SCREENSHOT_DIR, else a new temporary folder. */
export function screenshotDir() {
    if (!screenshotFolder) {
        if (process.env.E2E_SCREENSHOT_DIR) {
            screenshotFolder = process.env.E2E_SCREENSHOT_DIR;
            mkdirSync(screenshotFolder, { recursive: true });
        } else {
            screenshotFolder = mkdtempSync(join(tmpdir(), "quorvanta-e2e-shots-"));
        }
    }
    return screenshotFolder;
}

/** Saves a full-page PNG named `<name>.png` in screenshotDir() and returns its path. */
export async function screenshot(page, name) {
    if (!/^[A-Za-z0-9._-]+$/.test(name)) throw new Error(`unsuitable screenshot name: ${name}`);
    const path = join(screenshotDir(), `${name}.png`);
    await page.screenshot({ path, fullPage: true });
    return path;
}

/** The app binary under test ($E2E_APP, set by tests/e2e/run). */
export function appBinary() {
    const value = process.env.E2E_APP;
    if (!value) throw new Error("E2E_APP is not set; run the browser tests through tests/e2e/run");
    return value;
}

async function freePort() {
    const { createServer } = await import("node:net");
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

/*
** Starts a second app on a free loopback port with a data folder of its own, for tests that need
** a profile nobody else has touched, and waits until /health answers; `env` adds variables to
** its environment (a fake tool's FINANCE_*_BINARY). Returns { base, url(path), stop() }; stop()
** ends the server and removes the folder.
*/
export async function startOwnServer({ env = {} } = {}) {
    const { spawn } = await import("node:child_process");
    const { rmSync } = await import("node:fs");
    const folder = mkdtempSync(join(tmpdir(), "quorvanta-e2e-own-"));
    const port = await freePort();
    const child = spawn(appBinary(), [], {
        cwd: folder,
        env: {
            PATH: process.env.PATH, HOME: folder, FINANCE_HOST: "127.0.0.1",
            FINANCE_PORT: String(port), FINANCE_DATA_DIR: join(folder, "data"), FINANCE_AUTO_UPDATE: "0",
            ...env,
        },
        stdio: "ignore",
    });
    const base = `http://127.0.0.1:${port}`;
    const stop = async () => {
        if (child.exitCode === null) {
            const exited = new Promise((resolve) => child.once("exit", resolve));
            child.kill("SIGTERM");
            await exited;
        }
        rmSync(folder, { recursive: true, force: true });
    };
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
        if (child.exitCode !== null) break;
        try {
            const res = await fetch(`${base}/health`, { signal: AbortSignal.timeout(2000) });
            if (res.ok) return { base, url: (path) => base + path, stop };
        } catch {
            // not listening yet
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await stop();
    throw new Error(`the second app did not answer /health on port ${port}`);
}
