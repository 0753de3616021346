// The Ask page and the insights deep dive in a real browser, against a server of their own whose
// Codex is a fake signed in with ChatGPT: the page names the provider before anything is sent, a
// question shows its answer with only the sources the snapshot holds, and a deep dive is saved,
// listed and deleted.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
    after, before, describe, expectCleanPage, openPage, screenshot, startOwnServer, test, useBrowser,
} from "./support.mjs";

const browser = useBrowser();

// A Codex that says it is signed in with ChatGPT and answers every exec run with one answer
// citing a source of every snapshot and one that no snapshot holds.
const FAKE_CODEX = `#!/bin/sh
if [ "$1" = login ]; then echo 'Logged in using ChatGPT'; exit 0; fi
out=; prev=
for a in "$@"; do [ "$prev" = --output-last-message ] && out=$a; prev=$a; done
cat > "$out" <<'JSON'
{"answer": "Your ledger has **no closed months** yet.", "evidence": [
 {"label": "Coverage", "value": "0 active rows", "source": "ledger:coverage"},
 {"label": "Invented", "value": "$1", "source": "transaction:999999"}],
 "limitations": ["Answered by a fake tool."]}
JSON
`;

describe("ask quorvanta", () => {
    let server;
    let tools;
    before(async () => {
        tools = mkdtempSync(join(tmpdir(), "quorvanta-e2e-codex-"));
        const codex = join(tools, "codex");
        writeFileSync(codex, FAKE_CODEX, { mode: 0o755 });
        server = await startOwnServer({ env: { FINANCE_CODEX_BINARY: codex } });
    });
    after(async () => {
        await server?.stop();
        if (tools) rmSync(tools, { recursive: true, force: true });
    });

    test("a question is answered with the snapshot's sources only", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(server.url("/ask"));
        assert.match(await page.locator("#ask-provider").textContent(),
            /Codex · ChatGPT subscription will answer\./);
        await page.fill("#ask-question", "What should I look at first?");
        await page.click('button:has-text("Ask")');
        await page.waitForLoadState("load");

        const answer = page.locator("#ask-answer");
        assert.match(await answer.textContent(), /Your ledger has no closed months yet\./);
        assert.equal(await answer.locator("strong", { hasText: "no closed months" }).count(), 1);
        const sources = await answer.locator(".ask-evidence code").allTextContents();
        assert.deepEqual(sources, ["ledger:coverage"]);
        assert.equal(await page.inputValue("#ask-question"), "What should I look at first?");
        await expectCleanPage(page);
        await screenshot(page, "ask-answer");
    });

    test("a deep dive is saved on the insights page and deleted", async (t) => {
        const page = await openPage(t, browser());
        await page.goto(server.url("/insights?year=2025"));
        await page.click('button:has-text("Run 2025 deep dive")');
        await page.waitForLoadState("load");
        assert.match(page.url(), /\/insights\?analysis_id=\d+&year=2025#saved-insight$/);
        assert.match(await page.locator(".flash").first().textContent(),
            /Financial insight report saved locally\./);
        const saved = page.locator("#saved-insight");
        assert.match(await saved.textContent(), /Your ledger has no closed months yet\./);
        assert.deepEqual(await saved.locator(".insight-evidence code").allTextContents(),
            ["ledger:coverage"]);
        assert.equal(await saved.locator("table.saved-insights tbody tr").count(), 1);

        await saved.locator('button:has-text("Delete")').click();
        await page.waitForLoadState("load");
        assert.match(await page.locator(".flash").first().textContent(),
            /Saved financial insight report deleted\./);
        assert.match(await page.locator("#saved-insight").textContent(),
            /No saved report for 2025 yet\./);
        await expectCleanPage(page);
    });
});
