// The enrichment of a reader's raw draft: people named in the owner's note, the item-order and
// equal-share splits, the split derived from item categories, and the receipt category.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "receipts/analysis/draft_enrichment.hpp"
#include "receipts/analysis/note_split.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using nlohmann::json;

// Checks how an owner's note, item categories and saved person defaults turn a raw draft into
// category splits. The note step runs first and may write suggested_splits with a source and a
// confidence; the item-category step takes that result and keeps it, clears it, or derives shares
// from the item subtotals. Shares are basis points, and a complete split adds up to 10000.
// Category names are matched without regard to case against a list of allowed names and come back
// in the list's spelling.
const std::vector<std::string> CATEGORIES = {"Eating Out", "Gift", "Groceries", "Home", "Kids"};

// Reduces a draft to its shares in order, so a test can compare the division without the notes.
// The draft must hold suggested_splits: looking up a missing key in a const json object is
// undefined.
std::vector<std::int64_t> shares_of(const json& draft) {
    std::vector<std::int64_t> out;
    for (const auto& s : draft["suggested_splits"]) out.push_back(s["share_basis_points"]);
    return out;
}

// The lines carry a name and a total and nothing else, so a category or alias found later was set
// by the test or by the step under test.
json items(std::initializer_list<std::pair<const char*, std::int64_t>> lines) {
    json out = json::array();
    for (const auto& [name, cents] : lines)
        out.push_back({{"name", name}, {"line_total_cents", cents}});
    return out;
}

TEST(NoteBeneficiaries, OwnerFirstOrLastWithTheGuestsInOrder) {
    using B = Beneficiary;
    // The owner must be named and at least one guest must follow or precede, otherwise nobody is
    // returned: "the team" has no owner, and "me and ;" has no guest. "forme" shows that "for" and
    // "me" must be separate words. A full stop ends the list, so "Paid cash" does not become a
    // guest.
    const struct {
        const char* note;
        std::vector<Beneficiary> expected;
    } cases[] = {
        {"dinner for me and Maren", {B{"owner", "owner"}, B{"guest", "Maren"}}},
        {"For MYSELF and Ann, Bo and Cy. Paid cash",
         {B{"owner", "owner"}, B{"guest", "Ann"}, B{"guest", "Bo"}, B{"guest", "Cy"}}},
        {"for Ann, Bo and I", {B{"guest", "Ann"}, B{"guest", "Bo"}, B{"owner", "owner"}}},
        {"lunch for the team", {}},
        {"forme and Ann", {}},
        {"for me and ;", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(_note_beneficiary_roles(c.note), c.expected) << c.note;
    // Nine names go in and seven come back; the rest are dropped without an error.
    EXPECT_THAT(_note_people("a, b and c, d, e, f, g, h, i"),
                ::testing::ElementsAre("a", "b", "c", "d", "e", "f", "g"));
}

TEST(NoteSplit, ADinerPerItemFollowsTheItemOrderAndTheItemStepKeepsIt) {
    // Two people and two priced items let the rule pair them in order. Pasta is 1500 of 2000,
    // which is 7500 basis points for the owner, and Tea's 500 gives 2500 for Maren.
    const json raw = {{"category", "eating out"},
                      {"items", items({{"Pasta", 1500}, {"Tea", 500}})}};
    const json noted = _apply_receipt_note_split(raw, "dinner for me and Maren", CATEGORIES, {});
    EXPECT_EQ(shares_of(noted), (std::vector<std::int64_t>{7500, 2500}));
    EXPECT_EQ(noted["split_confidence"], 0.88);
    EXPECT_EQ(noted["split_source"], "receipt note · item-order rule");
    EXPECT_EQ(noted["suggested_splits"][0]["category"], "Eating Out");
    EXPECT_EQ(noted["suggested_splits"][0]["note"], "Pasta · owner's item");
    EXPECT_EQ(noted["suggested_splits"][1]["note"], "Tea · other guest item");
    EXPECT_FALSE(raw.contains("suggested_splits"));  // the input is left as it was

    // Shares derived from item categories would come out the same here, but with confidence 0.9
    // and another source. The unchanged 0.88 and source text show that the note's split was kept
    // and not rebuilt.
    const json itemised = _apply_receipt_item_categories(noted, CATEGORIES, {});
    EXPECT_EQ(shares_of(itemised), (std::vector<std::int64_t>{7500, 2500}));
    EXPECT_EQ(itemised["split_confidence"], 0.88);
    EXPECT_EQ(itemised["split_source"], "receipt note · item-order rule");
    EXPECT_EQ(itemised["items"][1]["category"], "Gift");
    EXPECT_EQ(itemised["items"][1]["beneficiary_alias"], "Maren");
}

TEST(NoteSplit, NamedPeopleWithoutOneItemEachShareEquallyWithTheRemainderLast) {
    // Three people and four items cannot be paired, so the total is divided equally: 10000 / 3 is
    // 3333, and the last person takes 3334. Ann and Bo fall into the same category, so their 3333
    // and 3334 merge into 6667.
    const json raw = {{"category", "Eating Out"},
                      {"items", items({{"A", 900}, {"B", 900}, {"C", 900}, {"D", 900}})}};
    const json noted = _apply_receipt_note_split(raw, "dinner for me and Ann, Bo", CATEGORIES, {});
    EXPECT_EQ(noted["split_source"], "receipt note · equal-share fallback");
    EXPECT_EQ(noted["split_confidence"], 0.85);
    EXPECT_EQ(shares_of(noted), (std::vector<std::int64_t>{3333, 6667}));
    EXPECT_EQ(noted["suggested_splits"][1]["note"], "Share for Ann, Bo");
    EXPECT_EQ(noted["split_reason"],
              "The note explicitly names 3 beneficiaries, but does not map priced items.");

    // A saved person default sends that guest to their own category.
    const json kids =
        _apply_receipt_note_split(raw, "dinner for me and Ann, Bo", CATEGORIES, {{"ann", "Kids"}});
    // With Ann in a category of her own nothing merges, and the spare point is visible on Bo, the
    // last person named. The default's key "ann" matches the note's "Ann".
    EXPECT_EQ(shares_of(kids), (std::vector<std::int64_t>{3333, 3333, 3334}));
    // All items in one category then clear the fallback split.
    json same = noted;
    for (auto& item : same["items"]) item["category"] = "Eating Out";
    EXPECT_TRUE(_apply_receipt_item_categories(same, CATEGORIES, {})["suggested_splits"].empty());
    // No gift category, no fallback.
    EXPECT_TRUE(_apply_receipt_note_split(raw, "dinner for me and Ann, Bo", {"Eating Out"},
                                          {})["suggested_splits"]
                    .empty());
}

TEST(NoteSplit, ReaderSuggestionsAreRegroupedByCategory) {
    // "Transfers" is not in the allowed list, so the third suggestion is dropped. The second names
    // Ann, whose saved default replaces the suggested "Home".
    const json raw = {
        {"category", "Groceries"},
        {"split_confidence", 0.7},
        {"items", items({{"Milk", 400}, {"Toy", 600}})},
        {"suggested_splits",
         {{{"category", "groceries"}, {"share_basis_points", 4000}, {"item_indexes", {0}}},
          {{"category", "Home"},
           {"share_basis_points", 6000},
           {"item_indexes", {1}},
           {"beneficiary_aliases", {"Ann"}}},
          {{"category", "Transfers"}, {"share_basis_points", 100}}}}};
    const json noted =
        _apply_receipt_note_split(raw, "weekly shop, toy for Ann", CATEGORIES, {{"ann", "Kids"}});
    EXPECT_EQ(noted["split_source"], "receipt note · reader suggestion");
    ASSERT_EQ(noted["suggested_splits"].size(), 2u);
    EXPECT_EQ(noted["suggested_splits"][0]["category"], "Groceries");
    EXPECT_EQ(noted["suggested_splits"][1]["category"], "Kids");  // Ann's saved default
    // The suggestion carries no subtotal; 600 is worked out from item index 1, the toy.
    EXPECT_EQ(noted["suggested_splits"][1]["item_subtotal_cents"], 600);
    // The reader's suggestions are still in the draft, but a blank note leaves the result without
    // a split.
    EXPECT_TRUE(_apply_receipt_note_split(raw, "  ", CATEGORIES, {})["suggested_splits"].empty());
}

TEST(ItemCategorySplit, SharesOfTheSubtotalsWithAtLeastOneBasisPointEach) {
    // Three equal subtotals give 3333 each, 9999 together. The missing point goes to the first
    // share, not to the last as in the equal-share rule for notes.
    json raw = {{"items", items({{"Milk", 1000}, {"Soap", 1000}, {"Card", 1000}})}};
    raw["items"][0]["category"] = "Groceries";
    raw["items"][1]["category"] = "home";
    raw["items"][2]["category"] = "Gift";
    const json split = _apply_receipt_item_categories(raw, CATEGORIES, {});
    EXPECT_EQ(shares_of(split), (std::vector<std::int64_t>{3334, 3333, 3333}));
    EXPECT_EQ(split["split_source"], "receipt item categories");
    EXPECT_EQ(split["split_confidence"], 0.9);
    EXPECT_EQ(split["items"][1]["category"], "Home");
    EXPECT_EQ(split["items"][1]["category_source"], "receipt reader");

    std::vector<std::string> nine;
    json many = {{"items", json::array()}};
    // The nine names are also passed as the allowed list, so their number is the one thing that
    // can stop the split. Nothing is merged or cut to fit; the reason is recorded instead.
    for (int i = 0; i < 9; ++i) {
        nine.push_back("C" + std::to_string(i));
        many["items"].push_back(
            {{"name", "x"}, {"line_total_cents", 100}, {"category", nine.back()}});
    }
    const json too_many = _apply_receipt_item_categories(many, nine, {});
    EXPECT_TRUE(too_many["suggested_splits"].empty());
    EXPECT_EQ(too_many["split_reason"], "Too many item categories for an automatic split.");

    // A saved person default wins over the item's own category.
    json gift = {{"items", items({{"Lego", 500}, {"Milk", 500}})}};
    // The alias is padded and capitalised, and still has to find the key "ann".
    gift["items"][0]["beneficiary_alias"] = " Ann ";
    gift["items"][0]["category"] = "Gift";
    gift["items"][1]["category"] = "Groceries";
    const json person = _apply_receipt_item_categories(gift, CATEGORIES, {{"ann", "Kids"}});
    EXPECT_EQ(person["items"][0]["category"], "Kids");
    EXPECT_EQ(person["items"][0]["category_source"], "saved person default");
}

TEST(ReceiptPeopleOfANote, AliasesCountOnlyAsWholeWords) {
    // "Bob_x" begins with Bo but runs on, so Bo is not counted, while the full stop after "cy"
    // ends that word. The matches come back with lower-case keys.
    const PersonCategories people = {{"Ann", "Kids"}, {"Bo", "Gift"}, {"Cy", "Home"}};
    EXPECT_EQ(_receipt_person_categories_for_note("Lunch with ANN and Bob_x, cy.", people),
              (PersonCategories{{"ann", "Kids"}, {"cy", "Home"}}));
}

TEST(ReceiptCategory, TheListsSpellingElseNull) {
    // Declared before the database handle, so the handle is destroyed first.
    TestProfile profile;
    auto db = profile.db();
    const auto categories = _active_receipt_categories(*db);
    // Transfers is kept out of the receipt list, so a reader cannot put a receipt there.
    EXPECT_EQ(std::count(categories.begin(), categories.end(), "Transfers"), 0);
    const json named = _apply_receipt_category(*db, {{"category", " groceries "}}, categories);
    EXPECT_EQ(named["category"], "Groceries");
    EXPECT_EQ(named["category_source"], "receipt contents");
    const json unknown = _apply_receipt_category(
        *db, {{"category", "Spaceships"}, {"field_confidence", {{"category", 0.99}}}}, categories);
    EXPECT_TRUE(unknown["category"].is_null());
    // The reader's 0.99 must be cleared together with the category, or an empty category would
    // still look certain.
    EXPECT_EQ(unknown["field_confidence"]["category"], 0);
    EXPECT_EQ(refusal([&] { _apply_receipt_category(*db, json::array(), categories); }),
              "The receipt reader's draft is not an object.");
}

}  // namespace
}  // namespace quorvanta::receipts
