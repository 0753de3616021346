/*
 * Keeps the category tables in their expected state at start-up, finds or creates categories by
 * name, lists them in order, and recognises refund wording. Start-up runs four steps in a fixed
 * order: seeding and numbering each happen once, guarded by a migration record, while alias repair
 * and legacy hiding repeat on every call. Seeding comes first because the later steps work on the
 * rows it adds. All state lives in the database handle passed in, and name lookups consult the
 * alias table that start-up filled.
 */
#include "ledger/categories/categories.hpp"

#include <set>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "shell/schema.hpp"

namespace quorvanta::ledger {

namespace {

// These strings are the keys that mark the one-time steps as done. Changing one makes its step run
// again on existing profiles: defaults the user renamed would be added back, or a hand-arranged
// order would be renumbered alphabetically.
constexpr std::string_view DEFAULT_CATEGORIES_MIGRATION = "2026-08-default-categories-seeded-v1";
constexpr std::string_view CATEGORY_ORDER_MIGRATION = "2026-08-category-display-order-v1";

void seed_default_categories(Db& db) {
    if (shell::is_migration_recorded(db, DEFAULT_CATEGORIES_MIGRATION)) return;
    // An existing category of the name is kept as it is, an inactive one included.
    for (const auto name : DEFAULT_CATEGORIES) {
        db.execute(R"sql(
            INSERT INTO categories (name, active)
            SELECT :name, 1
            WHERE NOT EXISTS (SELECT 1 FROM categories WHERE name = :name COLLATE NOCASE))sql",
                   {{":name", name}});
    }
    shell::record_migration(db, DEFAULT_CATEGORIES_MIGRATION);
}

void number_category_order(Db& db) {
    if (shell::is_migration_recorded(db, CATEGORY_ORDER_MIGRATION)) return;
    // Ranks start at 1 and are multiplied by 10, so a profile holding just the 23 defaults gets
    // Auto 10, Clothes 20 and so on up to Vacation 230. Inactive categories are numbered too, and
    // the id settles names that differ only in letter case.
    db.execute(R"sql(
        UPDATE categories SET display_order = ordered.position * 10
        FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY name COLLATE NOCASE, id) AS position
              FROM categories) AS ordered
        WHERE ordered.id = categories.id)sql");
    shell::record_migration(db, CATEGORY_ORDER_MIGRATION);
}

// The category a canonical name means now: found by name or through an alias, then followed
// along its merges to the category that absorbed it.
std::int64_t resolve_canonical_category(Db& db, std::string_view canonical) {
    // There is no filter on active here: a default that was merged away is still found by its
    // name, and its merge link then leads to the category in use.
    std::optional<std::int64_t> id =
        db.scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE",
                  {{":name", canonical}})
            .opt_int();
    if (!id) {
        id = db.scalar("SELECT category_id FROM category_aliases WHERE alias_name = :name",
                       {{":name", canonical}})
                 .opt_int();
    }
    if (!id) {
        throw StartupError("Default category namespace is missing " + std::string(canonical) + ".");
    }
    // The starting id is in the set from the outset, so a category merged into itself is caught as
    // well. With 5 merged into 8 and 8 into 5, the second step fails to insert 5 and throws;
    // without the set the loop would never end.
    std::set<std::int64_t> visited{*id};
    std::int64_t current = *id;
    while (true) {
        const auto row = db.query_one("SELECT merged_into_id FROM categories WHERE id = :id",
                                      {{":id", current}});
        if (!row) throw StartupError("Default category merge target is missing.");
        const auto next = (*row)["merged_into_id"].opt_int();
        if (!next) return current;
        if (!visited.insert(*next).second) {
            throw StartupError("Default category merge chain contains a cycle.");
        }
        current = *next;
    }
}

void apply_category_aliases(Db& db) {
    for (const auto& [alias, canonical] : CATEGORY_ALIASES) {
        const std::int64_t category_id = resolve_canonical_category(db, canonical);
        // The upsert repoints an existing alias, so it follows later merges: once Gas is merged
        // into Auto, the next start moves "Gasoline" to Auto.
        db.execute(R"sql(
            INSERT INTO category_aliases (alias_name, category_id) VALUES (:alias, :category_id)
            ON CONFLICT (alias_name) DO UPDATE SET category_id = excluded.category_id)sql",
                   {{":alias", alias}, {":category_id", category_id}});
        // A category of the alias's name would compete with the alias for the same rows.
        db.execute("UPDATE categories SET active = 0 WHERE name = :alias COLLATE NOCASE",
                   {{":alias", alias}});
    }
}

void hide_legacy_categories(Db& db) {
    for (const auto name : LEGACY_HIDDEN_CATEGORIES) {
        // This is repeated on each start, so a legacy category made active again goes back to
        // inactive the next time. A name with no matching row changes nothing.
        db.execute("UPDATE categories SET active = 0 WHERE name = :name COLLATE NOCASE",
                   {{":name", name}});
    }
}

}  // namespace

void ensure_default_categories(Db& db) {
    seed_default_categories(db);
    // The seeding insert gives no display_order, so numbering has to come after it.
    number_category_order(db);
    apply_category_aliases(db);
    hide_legacy_categories(db);
}

std::optional<std::int64_t> get_or_create_category(Db& db, std::string_view name) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    // An alias decides on its own, even when a category of the same name exists.
    if (const auto alias = db.query_one(R"sql(
            SELECT c.id, c.active FROM category_aliases AS a
            LEFT JOIN categories AS c ON c.id = a.category_id
            WHERE a.alias_name = :name)sql",
                                        {{":name", trimmed}})) {
        // Returning here, rather than falling through to the insert, keeps a category from being
        // created under the alias's own name.
        if ((*alias)["active"].as_int() != 1) return std::nullopt;
        return (*alias)["id"].opt_int();
    }
    // The new category goes 10 past the highest order, inactive ones included: after 230 it gets
    // 240, and in an empty table 10. An inactive category of the name also blocks the insert, so
    // the lookup below, which wants an active row, then finds none.
    db.execute(R"sql(
        INSERT INTO categories (name, active, display_order)
        SELECT :name, 1, COALESCE((SELECT MAX(display_order) FROM categories), 0) + 10
        WHERE NOT EXISTS (SELECT 1 FROM categories WHERE name = :name COLLATE NOCASE))sql",
               {{":name", trimmed}});
    return db
        .scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE AND active = 1",
                {{":name", trimmed}})
        .opt_int();
}

std::vector<Row> active_category_rows(Db& db, bool include_transfers) {
    return db.query(R"sql(
        SELECT id, name, essential, display_order FROM categories
        WHERE active = 1 AND (:include_transfers = 1 OR name <> 'Transfers' COLLATE NOCASE)
        ORDER BY display_order, name COLLATE NOCASE, id)sql",
                    {{":include_transfers", include_transfers}});
}

std::vector<std::string> ordered_category_names(Db& db, bool include_inactive) {
    std::vector<std::string> names;
    // Keep this ORDER BY the same as in active_category_rows, or the two lists will disagree on
    // the category order.
    for (const auto& row : db.query(R"sql(
            SELECT name FROM categories WHERE :include_inactive = 1 OR active = 1
            ORDER BY display_order, name COLLATE NOCASE, id)sql",
                                    {{":include_inactive", include_inactive}})) {
        names.push_back(row["name"].as_text());
    }
    return names;
}

bool is_explicit_refund(std::string_view description) {
    static const Regex refund_word(R"re(\b(?:refund|refunded|returned|rebate)\b)re");
    static const Regex return_word(R"re(\breturn\b)re");
    static const Regex tax_return(R"re(\btax\s+return\b)re");
    // The patterns are written in lower case, so the text has to be folded before matching.
    const std::string folded = text::casefold(description);
    if (refund_word.contains(folded)) return true;
    // One "tax return" anywhere rules out the word "return" throughout: "shoe return, tax return"
    // is false, while "tax return refunded" is already true through the first pattern. The plural
    // "returns" matches neither.
    return return_word.contains(folded) && !tax_return.contains(folded);
}

}  // namespace quorvanta::ledger
