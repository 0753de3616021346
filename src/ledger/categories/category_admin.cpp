/*
 * Creates, edits, reorders and lists categories, and guards the rules on their names and order.
 * The changing functions check their input first, throw ValidationError with a message for the
 * user, then write and record an audit entry. Pages hold a revision, a hash of the active order,
 * and hand it back with a change so that an order altered in the meantime is refused. A name
 * passes through category_name_form and then claim_category_name before it is stored. No
 * transaction is opened here, so making the separate writes of one change all-or-nothing is up to
 * the caller.
 */
#include "ledger/categories/category_admin.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transactions/category_moves.hpp"
#include "receipts/receipt_items.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::string_view ORDER_CHANGED =
    "Category order changed in another page. Review the latest order and try again.";
constexpr std::string_view NAME_IN_USE = "That category name is already in use.";

// Equal display orders are settled by name and then id, so the sequence is fully determined. The
// revision and move_category both rely on this, since an unstable order would change the hash
// without any edit.
std::vector<Row> active_in_order(Db& db) {
    return db.query(R"sql(
        SELECT id, display_order FROM categories WHERE active = 1
        ORDER BY display_order, name COLLATE NOCASE, id)sql");
}

// The store's own uniqueness check answers like the claim does.
template <class Write>
void write_name(Write&& write) {
    try {
        write();
    } catch (const DbError& e) {
        // Any constraint failure is reported as a name clash, so `write` should hold just the
        // statement that stores the name. Other database errors pass through unchanged.
        if (!e.is_constraint()) throw;
        throw ValidationError(std::string(NAME_IN_USE));
    }
}

// An alias that already exists is pointed at the new category instead of failing, so a name leads
// to the category that gave it up last.
void remember_alias(Db& db, std::string_view alias, std::int64_t category_id) {
    db.execute(R"sql(
        INSERT INTO category_aliases (alias_name, category_id) VALUES (:alias, :category)
        ON CONFLICT (alias_name) DO UPDATE SET category_id = excluded.category_id)sql",
               {{":alias", alias}, {":category", category_id}});
}

std::int64_t parse_display_order(std::string_view text) {
    const auto value = parse_whole_number(text);
    if (!value || *value < 0 || *value > CATEGORY_ORDER_MAX) {
        throw ValidationError("Category order must be between 0 and 10,000.");
    }
    return *value;
}

nlohmann::json ids_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids); }

}  // namespace

// Whitespace is collapsed first, so the emptiness and length checks apply to the form that is
// stored and returned.
std::string category_name_form(std::string_view raw) {
    const std::string name = text::collapse_whitespace(raw);
    if (name.empty()) throw ValidationError("Enter a category name.");
    if (text::length(name) > CATEGORY_NAME_LIMIT) {
        throw ValidationError("Category names must be 80 characters or fewer.");
    }
    // The cast matters where plain char is signed: the UTF-8 bytes of an accented letter would be
    // negative there, count as below 32 and be refused. For example, byte 0xC3 must compare as
    // 195, not -61.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 32; })) {
        throw ValidationError("Category names cannot contain control characters.");
    }
    return name;
}

// Only the given name is folded, so the entries of PROTECTED_CATEGORY_NAMES must already be in
// folded form to match.
bool is_protected_category_name(std::string_view name) {
    const std::string folded = text::casefold(name);
    return std::find(PROTECTED_CATEGORY_NAMES.begin(), PROTECTED_CATEGORY_NAMES.end(), folded) !=
           PROTECTED_CATEGORY_NAMES.end();
}

// Hashes "id:order" pairs in list order: category 4 at 10 and category 7 at 20 give "4:10,7:20".
// Adding, archiving or moving an active category changes the result. Names are not part of the
// text, so a rename matters only where it reorders categories with equal display orders.
std::string category_order_revision(Db& db) {
    std::string joined;
    for (const auto& row : active_in_order(db)) {
        if (!joined.empty()) joined += ",";
        joined +=
            std::to_string(row.integer("id")) + ":" + std::to_string(row.integer("display_order"));
    }
    return crypto::sha256_hex(joined);
}

std::vector<std::int64_t> active_category_ids(Db& db) {
    std::vector<std::int64_t> ids;
    for (const auto& row : active_in_order(db)) ids.push_back(row.integer("id"));
    return ids;
}

// Pass no id for a new category, or the category's own id when editing, so that it does not clash
// with itself. Archived and merged categories still hold their names, as the lookup does not
// filter on `active`. This can delete an alias, so call it after the other checks have passed.
void claim_category_name(Db& db, std::string_view name, std::optional<std::int64_t> category_id) {
    if (text::casefold(name) == "uncategorized") {
        throw ValidationError(
            "Uncategorized is reserved for activity that still needs a category.");
    }
    // A null id switches the self-exclusion off in the query. Without the `:self IS NULL` test,
    // `id <> NULL` would be true for no row and a new category would never find a clash.
    const Value self = category_id ? Value(*category_id) : Value();
    if (!db.scalar(R"sql(
            SELECT 1 FROM categories
            WHERE name = :name COLLATE NOCASE AND (:self IS NULL OR id <> :self))sql",
                   {{":name", name}, {":self", self}})
             .is_null()) {
        throw ValidationError(std::string(NAME_IN_USE));
    }
    const auto alias = db.query_one(R"sql(
        SELECT a.category_id, c.name AS category_name
        FROM category_aliases AS a JOIN categories AS c ON c.id = a.category_id
        WHERE a.alias_name = :name)sql",
                                    {{":name", name}});
    if (!alias) return;
    // A category may take back its own former name. After "Food" became "Groceries", "Food" is an
    // alias of that category; renaming it back removes the alias, so the name is not both a
    // category and an alias.
    if (category_id && alias->integer("category_id") == *category_id) {
        db.execute("DELETE FROM category_aliases WHERE alias_name = :name", {{":name", name}});
        return;
    }
    throw ValidationError(std::string(name) + " is already an import alias for " +
                          alias->text("category_name") + ". Choose another category name.");
}

std::optional<Row> category_row(Db& db, std::int64_t category_id) {
    return db.query_one("SELECT * FROM categories WHERE id = :id", {{":id", category_id}});
}

SavedCategory create_category(Db& db, std::string_view raw_name, bool essential) {
    const std::string name = category_name_form(raw_name);
    claim_category_name(db, name, std::nullopt);
    // The new category goes to the end of the active list: after a highest order of 30 it gets 40,
    // and with no active category it gets 10.
    write_name([&] {
        db.execute(R"sql(
            INSERT INTO categories (name, active, essential, display_order)
            VALUES (:name, 1, :essential,
                    COALESCE((SELECT MAX(display_order) FROM categories WHERE active = 1), 0) + 10))sql",
                   {{":name", name}, {":essential", essential}});
    });
    // Read before the audit entry is recorded, because a further insert on the connection would
    // replace this id.
    const std::int64_t id = db.last_insert_rowid();
    record_audit(db, "category", id, "created", std::nullopt,
                 nlohmann::json{{"name", name}, {"active", true}});
    return {id, name, true};
}

// Without a revision the submitted display order is ignored and the stored one kept. With one, the
// revision must match the current order before the submitted number is read. All checks come
// before the first update of the category.
SavedCategory update_category(Db& db, std::int64_t category_id, const CategoryEdit& edit) {
    const auto stored = category_row(db, category_id);
    if (!stored) throw ValidationError("That category no longer exists.");
    const bool revision_given = !edit.order_revision.empty();
    if (revision_given && edit.order_revision != category_order_revision(db)) {
        throw ValidationError(std::string(ORDER_CHANGED));
    }
    const std::string name = category_name_form(edit.name);
    const bool active = edit.active;
    // Archiving also clears the essential mark, whatever the edit says.
    const bool essential = edit.essential && active;
    const std::int64_t display_order =
        revision_given ? parse_display_order(edit.display_order) : stored->integer("display_order");
    // A stored order has not passed through parse_display_order, so its range is checked here.
    if (display_order < 0 || display_order > CATEGORY_ORDER_MAX) {
        throw ValidationError("Category order must be between 0 and 10,000.");
    }
    if (!(*stored)["merged_into_id"].is_null()) {
        throw ValidationError(
            "A merged category is permanent and cannot be renamed, edited, or reactivated.");
    }
    const std::string old_name = stored->text("name");
    // A change of letter case alone is saved but does not count as a rename. It leaves no alias,
    // and a protected category may have it.
    const bool renamed = text::casefold(name) != text::casefold(old_name);
    if (is_protected_category_name(old_name)) {
        if (renamed)
            throw ValidationError(old_name + " has reporting behavior and cannot be renamed.");
        if (!active)
            throw ValidationError(old_name + " has reporting behavior and cannot be archived.");
    }
    if (!active && active_commitment_uses_category(db, category_id)) {
        throw ValidationError(
            "Move or pause active recurring commitments before archiving this category.");
    }
    claim_category_name(db, name, category_id);

    write_name([&] {
        db.execute(R"sql(
            UPDATE categories
            SET name = :name, active = :active, essential = :essential, display_order = :order
            WHERE id = :id)sql",
                   {{":name", name},
                    {":active", active},
                    {":essential", essential},
                    {":order", display_order},
                    {":id", category_id}});
    });
    if (renamed) {
        // Older files and queued reviews keep resolving through the old name.
        remember_alias(db, old_name, category_id);
        rename_review_category(db, old_name, name);
        receipts::rename_receipt_person_category(db, old_name, name);
    } else if (!active) {
        receipts::rename_receipt_person_category(db, old_name, std::nullopt);
    }
    // `stored` was read before the update, so it still holds the old values for the audit entry.
    record_audit(db, "category", category_id, "updated", row_json(*stored),
                 nlohmann::json{{"name", name},
                                {"active", active},
                                {"essential", essential},
                                {"display_order", display_order}});
    return {category_id, name, active};
}

// Returns false when the category is not in the active list. Unlike update_category, the revision
// is required here: an empty one never equals the hash and is refused.
bool move_category(Db& db, std::int64_t category_id, bool up, std::string_view order_revision) {
    if (order_revision != category_order_revision(db)) {
        throw ValidationError(std::string(ORDER_CHANGED));
    }
    std::vector<std::int64_t> ids = active_category_ids(db);
    const auto at = std::find(ids.begin(), ids.end(), category_id);
    if (at == ids.end()) return false;
    const std::vector<std::int64_t> before = ids;
    // This also keeps the neighbour taken by the swap below inside the list.
    if ((up && at == ids.begin()) || (!up && std::next(at) == ids.end())) {
        throw ValidationError("That category is already at the end of the list.");
    }
    std::iter_swap(at, up ? std::prev(at) : std::next(at));
    std::int64_t order = 0;
    // The whole list is renumbered, since swapping two equal display orders would move nothing.
    // With 4, 7, 9 and 7 moved up, the result is 7 at 10, 4 at 20 and 9 at 30.
    for (const auto id : ids) {
        order += 10;
        db.execute("UPDATE categories SET display_order = :order WHERE id = :id",
                   {{":order", order}, {":id", id}});
    }
    record_audit(db, "category_order", category_id, "reordered",
                 nlohmann::json{{"category_ids", ids_json(before)}},
                 nlohmann::json{{"category_ids", ids_json(ids)}});
    return true;
}

// The given ids replace the whole selection, so an empty list clears every mark. The set drops
// duplicates and sorts the ids, which matches the order of the `before` list in the audit entry.
void save_essential_categories(Db& db, const std::vector<std::int64_t>& category_ids) {
    const std::set<std::int64_t> chosen(category_ids.begin(), category_ids.end());
    // Every id is checked before the marks are cleared, so a refused selection leaves the old one
    // in place.
    for (const auto id : chosen) {
        if (db.scalar("SELECT 1 FROM categories WHERE id = :id AND active = 1", {{":id", id}})
                .is_null()) {
            throw ValidationError(
                "One of the selected essential categories is no longer active. Refresh and try "
                "again.");
        }
    }
    std::vector<std::int64_t> before;
    for (const auto& row : db.query("SELECT id FROM categories WHERE essential = 1 ORDER BY id")) {
        before.push_back(row.integer("id"));
    }
    db.execute("UPDATE categories SET essential = 0 WHERE essential <> 0");
    for (const auto id : chosen) {
        db.execute("UPDATE categories SET essential = 1 WHERE id = :id", {{":id", id}});
    }
    record_audit(db, "essential_categories", "profile", "updated", ids_json(before),
                 ids_json(std::vector<std::int64_t>(chosen.begin(), chosen.end())));
}

// Counts and aliases are loaded once for all categories and then looked up by id, instead of being
// queried for each category.
std::vector<ManagedCategory> managed_categories(Db& db) {
    const auto transactions = transaction_counts_by_category(db);
    const auto splits = split_counts_by_category(db);
    const auto items = receipts::item_counts_by_category(db);
    const auto commitments = commitment_counts_by_category(db);
    std::map<std::int64_t, std::vector<std::string>> aliases;
    for (const auto& row : db.query("SELECT alias_name, category_id FROM category_aliases ORDER BY "
                                    "alias_name COLLATE NOCASE")) {
        aliases[row.integer("category_id")].push_back(row.text("alias_name"));
    }
    const auto count = [](const std::map<std::int64_t, std::int64_t>& counts, std::int64_t id) {
        // A category without an entry in a count map is reported as 0.
        const auto found = counts.find(id);
        return found == counts.end() ? std::int64_t{0} : found->second;
    };
    std::vector<ManagedCategory> out;
    // The left join keeps categories that were never merged, with a null target name. Active
    // categories come first, in the same order as active_in_order gives them.
    for (auto& row : db.query(R"sql(
            SELECT c.*, m.name AS merged_into_name
            FROM categories AS c LEFT JOIN categories AS m ON m.id = c.merged_into_id
            ORDER BY c.active DESC, c.display_order, c.name COLLATE NOCASE, c.id)sql")) {
        const std::int64_t id = row.integer("id");
        ManagedCategory category{row};
        category.transaction_count = count(transactions, id);
        category.split_count = count(splits, id);
        category.item_count = count(items, id);
        category.commitment_count = count(commitments, id);
        category.merged_into_name = row["merged_into_name"].opt_text();
        if (const auto found = aliases.find(id); found != aliases.end()) {
            category.aliases = found->second;
        }
        out.push_back(std::move(category));
    }
    return out;
}

}  // namespace quorvanta::ledger
