// The category settings page in a real browser: a category is created, renamed (its old name
// stays behind as an alias), moved in the shared order and merged into another.
import assert from "node:assert/strict";
import { describe, expectCleanPage, openPage, screenshot, test, url, useBrowser } from "./support.mjs";

const browser = useBrowser();

async function flash(page) {
    return (await page.locator(".flash").first().textContent()).trim();
}

// The list item of the category whose name is shown exactly as `name`.
function item(page, name) {
    return page.locator("li.category-item", {
        has: page.locator("strong.category-name", { hasText: new RegExp(`^${name}$`) }),
    });
}

async function addCategory(page, name) {
    await page.goto(url("/settings/categories"));
    await page.fill("#new-category-name", name);
    await page.click("text=Add category");
    await page.waitForLoadState("load");
    assert.equal(await flash(page), `Category ${name} added.`);
}

describe("category settings", () => {
    test("create, rename, move and merge a category", async (t) => {
        const page = await openPage(t, browser());
        await addCategory(page, "Browser Pets");

        const pets = item(page, "Browser Pets");
        await pets.locator("summary", { hasText: "Edit" }).click();
        await pets.locator('input[name="name"]').fill("Browser Pet Care");
        await pets.locator("text=Save category").click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), "Category Browser Pet Care is active.");
        const renamed = item(page, "Browser Pet Care");
        assert.match(await renamed.textContent(), /Also imported as:\s*Browser Pets/);

        // A new category is last in the order; moving it up swaps it with its neighbour.
        const before = await page.locator("li.category-item:not(.category-archived) strong.category-name").allTextContents();
        assert.equal(before.at(-1), "Browser Pet Care");
        await renamed.locator('button[aria-label="Move Browser Pet Care up"]').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), "Category order updated across pickers and reports.");
        assert.match(page.url(), /#category-\d+$/);
        const after = await page.locator("li.category-item:not(.category-archived) strong.category-name").allTextContents();
        assert.equal(after.at(-2), "Browser Pet Care");
        assert.equal(after.at(-1), before.at(-2));

        await addCategory(page, "Browser Vet");
        const vet = item(page, "Browser Vet");
        await vet.locator("summary", { hasText: "Merge into another category" }).click();
        await vet.locator('select[name="target_category_id"]').selectOption({ label: "Browser Pet Care" });
        await vet.locator('input[name="merge_confirmation"]').fill("Browser Vet");
        await vet.locator('button:has-text("Merge")').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page), "Merged Browser Vet into Browser Pet Care; existing references were moved.");
        assert.match(await item(page, "Browser Vet").textContent(), /Merged into Browser Pet Care/);
        await expectCleanPage(page);
        await screenshot(page, "categories-desktop");
    });

    test("a stale order is refused with the owner's sentence", async (t) => {
        const page = await openPage(t, browser());
        await addCategory(page, "Browser Stale");
        // Another tab changes the order; this page still carries the old revision.
        const other = await page.context().newPage();
        await other.goto(url("/settings/categories"));
        await item(other, "Browser Stale").locator('button[aria-label="Move Browser Stale up"]').click();
        await other.waitForLoadState("load");
        await other.close();
        await item(page, "Browser Stale").locator('button[aria-label="Move Browser Stale up"]').click();
        await page.waitForLoadState("load");
        assert.equal(await flash(page),
            "Category order changed in another page. Review the latest order and try again.");
        await expectCleanPage(page);
    });
});
