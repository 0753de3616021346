/*
 * Resolves raw receipt names to catalogue products, proposes pairs to merge, and applies edits,
 * merges and undos. A merge moves items and aliases to the target, deactivates the source and
 * writes a product_merges row. That row has two later readers: name resolution walks it from an
 * inactive product to its survivor, and undo reads back its JSON lists of what was moved. Nothing
 * here commits, and update_product can throw after it has written, so callers need a transaction
 * that they roll back on an exception.
 */
#include "receipts/products/products.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"
#include "shell/audit.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t MAX_SUGGESTIONS = 80;
// Looked up against words of normalised names, so an entry matches only if it is spelled as
// normalize_product leaves it.
const std::set<std::string> GENERIC_WORDS = {"meal", "pack", "fresh", "whole", "frozen", "package"};

std::string now_text() { return clock::sql_timestamp(clock::now()); }

std::optional<Row> product_by_id(Db& db, std::int64_t id) {
    return db.query_one("SELECT * FROM products WHERE id = :id", {{":id", id}});
}

// A set, so a word repeated within one name counts once in the overlap figures.
std::set<std::string> word_set(const std::string& normalized) {
    std::set<std::string> words;
    for (auto& w : text::split_whitespace(normalized)) words.insert(w);
    return words;
}

// Takes the alias over even when another product holds it, and overwrites its source. A caller
// that must not move a foreign alias has to check the owner first, as update_product does. The
// upsert needs a unique constraint on alias_name.
void point_alias(Db& db, const std::string& alias, std::int64_t product_id,
                 std::string_view source) {
    db.execute(R"sql(
        INSERT INTO product_aliases (alias_name, product_id, source) VALUES (:alias, :product, :source)
        ON CONFLICT(alias_name) DO UPDATE SET product_id = excluded.product_id,
                                              source = excluded.source)sql",
               {{":alias", alias}, {":product", product_id}, {":source", source}});
}

// Reads the id list that merge_products stored; malformed text or a non-numeric element throws.
std::vector<std::int64_t> json_ids(const std::string& text) {
    std::vector<std::int64_t> ids;
    for (const auto& v : nlohmann::json::parse(text)) ids.push_back(v.get<std::int64_t>());
    return ids;
}

}  // namespace

std::pair<std::int64_t, std::string> get_or_create_product(
    Db& db, std::string_view raw_name, std::optional<std::int64_t> size_value_milli,
    std::optional<std::string> size_unit) {
    // Half a size pair counts as no size, both for the normalisation and for the stored defaults.
    const bool sized = size_value_milli.has_value() && size_unit.has_value();
    const std::string normalized = ledger::normalize_product(raw_name, sized);
    const std::string alias = text::trim(raw_name);
    // The alias is matched on the trimmed raw text, not the normalised name. An alias of an
    // inactive product finds nothing here, so the call goes on below and points that alias again.
    const auto aliased = db.query_one(R"sql(
        SELECT p.id, p.canonical_name FROM product_aliases a JOIN products p ON p.id = a.product_id
        WHERE a.alias_name = :alias AND p.active = 1)sql",
                                      {{":alias", alias}});
    if (aliased) return {aliased->integer("id"), aliased->text("canonical_name")};

    // Inserts only when no product, active or not, has this name. An existing product therefore
    // keeps its own default size, whatever size this line carries.
    db.execute(R"sql(
        INSERT INTO products (canonical_name, default_size_value_milli, default_size_unit)
        SELECT :name, :size, :unit
        WHERE NOT EXISTS (SELECT 1 FROM products WHERE canonical_name = :name))sql",
               {{":name", normalized},
                {":size", sized ? Value(*size_value_milli) : Value()},
                {":unit", sized ? Value(*size_unit) : Value()}});
    // The dereference relies on the insert above: the row either existed already or has just been
    // added.
    auto product = *db.query_one(
        "SELECT id, canonical_name, active FROM products WHERE canonical_name = :name",
        {{":name", normalized}});
    // Merges can form a loop once a merged product has been made active again and merged back.
    // insert() reports false for an id already seen, which ends the walk.
    std::unordered_set<std::int64_t> visited;
    while (product.integer("active") == 0 && visited.insert(product.integer("id")).second) {
        // The newest active merge decides where a product went; undone merges are passed over. An
        // inactive product without such a merge, for example one switched off by an edit, is used
        // as it is.
        const auto next = db.query_one(R"sql(
            SELECT p.id, p.canonical_name, p.active FROM product_merges m
            JOIN products p ON p.id = m.target_product_id
            WHERE m.source_product_id = :id AND m.status = 'active'
            ORDER BY m.id DESC LIMIT 1)sql",
                                       {{":id", product.integer("id")}});
        if (!next) break;
        product = *next;
    }
    // Stored after the walk, so the alias names the end of the chain and the next line with this
    // raw text can stop at the first query if that product is active.
    point_alias(db, alias, product.integer("id"), "receipt");
    return {product.integer("id"), product.text("canonical_name")};
}

// Compares each pair of active products once, so the work grows with the square of their number.
// The product earlier in name order becomes the target; the item counts are reported but do not
// affect the direction.
std::vector<DuplicateSuggestion> product_duplicate_suggestions(Db& db) {
    const auto rows = db.query(R"sql(
        SELECT p.id, p.canonical_name,
               (SELECT COUNT(*) FROM receipt_items i WHERE i.product_id = p.id) AS item_count
        FROM products p WHERE p.active = 1 ORDER BY p.canonical_name COLLATE NOCASE, p.id)sql");
    struct Entry {
        // Points into rows, which must stay alive and unchanged while the entries are in use.
        const Row* row;
        std::string normalized;
        std::set<std::string> words;
    };
    std::vector<Entry> entries;
    for (const auto& row : rows) {
        std::string normalized = ledger::normalize_product(row.text("canonical_name"));
        entries.push_back({&row, normalized, word_set(normalized)});
    }
    std::vector<DuplicateSuggestion> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const Entry& target = entries[i];
            const Entry& source = entries[j];
            std::size_t shared = 0;
            std::set<std::string> all = target.words;
            for (const auto& w : source.words) {
                if (target.words.count(w)) ++shared;
                all.insert(w);
            }
            // Shared words over all distinct words: two shared out of three gives 0.67. The floor
            // of 1 avoids dividing by zero when both names normalise to nothing; such a pair gets
            // 0 and is not suggested.
            const double overlap = static_cast<double>(shared) /
                                   static_cast<double>(std::max<std::size_t>(all.size(), 1));
            const double ratio = ledger::sequence_ratio(target.normalized, source.normalized);
            // Counts the words found in just one of the names. With none, all_generic starts
            // false, so equal word sets can qualify only through the spelling ratio.
            const std::size_t extra = all.size() - shared;
            bool all_generic = extra > 0;
            for (const auto& w : all) {
                const bool in_both = target.words.count(w) && source.words.count(w);
                if (!in_both && !GENERIC_WORDS.count(w)) all_generic = false;
            }
            // One word set must lie inside the other. {milk} and {milk, whole} qualify as generic,
            // although their overlap is only 0.5. {milk, fresh} and {milk, whole} do not, since
            // each has a word the other lacks.
            const bool contained = shared == target.words.size() || shared == source.words.size();
            const bool generic = contained && all_generic;
            if (!((ratio >= 0.9 && overlap >= 0.65) || generic)) continue;
            DuplicateSuggestion s;
            s.source_id = source.row->integer("id");
            s.source_name = source.row->text("canonical_name");
            s.source_count = source.row->integer("item_count");
            s.target_id = target.row->integer("id");
            s.target_name = target.row->text("canonical_name");
            s.target_count = target.row->integer("item_count");
            // The better of the two measures counts: a ratio of 0.93 with an overlap of 0.67
            // scores 93.
            s.score = static_cast<int>(std::nearbyint(100.0 * std::max(ratio, overlap)));
            s.reason = generic ? "One name differs only by a generic package or preparation word."
                               : "The normalized names have high token and spelling overlap.";
            out.push_back(std::move(s));
        }
    }
    // Pairs with equal score and equal folded source name keep the order in which the loops found
    // them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return text::casefold(a.source_name) < text::casefold(b.source_name);
    });
    // Cut only after sorting, so the lowest scores are the ones dropped.
    if (out.size() > MAX_SUGGESTIONS) out.resize(MAX_SUGGESTIONS);
    return out;
}

// Writes the product and its items first and checks alias ownership afterwards, so a
// ValidationError about an alias leaves uncommitted changes behind. The row read at the start
// supplies both the former name and the audit's earlier state.
void update_product(Db& db, std::int64_t product_id, const ProductEdit& edit) {
    const auto before = product_by_id(db, product_id);
    if (!before) throw HttpError(404);
    const std::string name = text::trim(edit.canonical_name);
    if (name.empty()) throw ValidationError("Canonical product name is required.");
    const std::string size_text = text::trim(edit.default_size_value);
    // A blank size is stored as null rather than being parsed; other text is scaled to
    // thousandths.
    const std::optional<std::int64_t> size =
        size_text.empty() ? std::nullopt
                          : std::optional(scaled_integer(size_text, 1000, "Default package size"));
    const std::string unit = text::lower(text::trim(edit.default_size_unit));
    // Only the exact text "yes" keeps or makes the product active; a blank or different value
    // deactivates it.
    db.execute(R"sql(
        UPDATE products SET canonical_name = :name, brand = :brand, default_size_value_milli = :size,
               default_size_unit = :unit, active = :active, updated_at = :now WHERE id = :id)sql",
               {{":name", name},
                {":brand", text::trim(edit.brand)},
                {":size", size},
                {":unit", unit.empty() ? Value() : Value(unit)},
                {":active", edit.active == "yes" ? 1 : 0},
                {":now", now_text()},
                {":id", product_id}});
    // Items carry their own copy of the product name, so a rename has to reach them too.
    db.execute("UPDATE receipt_items SET normalized_name = :name WHERE product_id = :id",
               {{":name", name}, {":id", product_id}});
    const std::string old_name = before->text("canonical_name");
    // Keeps the former name as an alias, so that a receipt line still printed that way finds this
    // product instead of creating a new one. A change of letter case alone adds no alias.
    if (text::casefold(old_name) != text::casefold(name)) {
        const auto owner = db.scalar("SELECT product_id FROM product_aliases WHERE alias_name = :a",
                                     {{":a", old_name}});
        // Null means nobody holds the alias yet. If this product already holds it, the row and its
        // source stay as they are.
        if (owner.is_null()) {
            db.execute(R"sql(INSERT INTO product_aliases (alias_name, product_id, source)
                             VALUES (:a, :p, 'catalog rename'))sql",
                       {{":a", old_name}, {":p", product_id}});
        } else if (owner.as_int() != product_id) {
            throw ValidationError(
                "The former canonical name belongs to another product alias. Merge the products "
                "before renaming.");
        }
    }
    const std::string alias = text::trim(edit.new_alias);
    if (!alias.empty()) {
        // Checked here because point_alias would move the alias without asking.
        const auto owner = db.scalar("SELECT product_id FROM product_aliases WHERE alias_name = :a",
                                     {{":a", alias}});
        if (!owner.is_null() && owner.as_int() != product_id) {
            throw ValidationError(
                "That alias belongs to another product. Merge the products instead of silently "
                "moving its future observations.");
        }
        point_alias(db, alias, product_id, "manual");
    }
    // Read again after the update, so the audit entry shows the values as stored.
    record_audit(db, "product", product_id, "updated", row_json(*before),
                 row_json(*product_by_id(db, product_id)));
}

std::string merge_products(Db& db, std::optional<std::int64_t> source_id,
                           std::optional<std::int64_t> target_id) {
    if (!source_id || !target_id) throw ValidationError("Choose two different products.");
    if (*source_id == *target_id) throw ValidationError("Choose two different products.");
    const auto source = product_by_id(db, *source_id);
    const auto target = product_by_id(db, *target_id);
    // An inactive source is refused, so a product that was merged away cannot be merged again
    // unless it has been made active.
    if (!source || !target || source->integer("active") != 1 || target->integer("active") != 1) {
        throw ValidationError("Both products must be active catalog entries.");
    }
    // Both lists must be gathered before the updates below; afterwards the source's items and
    // aliases can no longer be told from the target's own.
    nlohmann::json item_ids = nlohmann::json::array();
    for (const auto& r : db.query("SELECT id FROM receipt_items WHERE product_id = :id ORDER BY id",
                                  {{":id", *source_id}})) {
        item_ids.push_back(r.integer("id"));
    }
    nlohmann::json aliases = nlohmann::json::array();
    for (const auto& r : db.query(
             "SELECT alias_name FROM product_aliases WHERE product_id = :id ORDER BY alias_name",
             {{":id", *source_id}})) {
        aliases.push_back(r.text("alias_name"));
    }
    db.execute(R"sql(UPDATE receipt_items SET product_id = :target, normalized_name = :name
                     WHERE product_id = :source)sql",
               {{":target", *target_id},
                {":name", target->text("canonical_name")},
                {":source", *source_id}});
    db.execute("UPDATE product_aliases SET product_id = :target WHERE product_id = :source",
               {{":target", *target_id}, {":source", *source_id}});
    // The source row stays. Its canonical name can then still lead to the target through the merge
    // record, and undo can bring it back.
    db.execute("UPDATE products SET active = 0, updated_at = :now WHERE id = :id",
               {{":now", now_text()}, {":id", *source_id}});
    // The alias list is written compactly with non-ASCII characters escaped; parsing it during
    // undo restores the original text.
    db.execute(R"sql(INSERT INTO product_merges (source_product_id, target_product_id,
                         moved_item_ids_json, moved_aliases_json) VALUES (:s, :t, :items, :aliases))sql",
               {{":s", *source_id},
                {":t", *target_id},
                {":items", item_ids.dump()},
                {":aliases", aliases.dump(-1, ' ', true)}});
    // Must be read before anything else inserts a row on this connection, including the audit call
    // below.
    const std::int64_t merge_id = db.last_insert_rowid();
    record_audit(db, "product_merge", merge_id, "created", std::nullopt,
                 nlohmann::json{{"source_product_id", *source_id},
                                {"target_product_id", *target_id},
                                {"item_ids", item_ids},
                                {"aliases", aliases}});
    return "Merged " + source->text("canonical_name") + " into " + target->text("canonical_name") +
           ".";
}

// Checks all moved rows before changing one, so a refusal leaves nothing written. If A went into B
// and B then into C, A's items now belong to C, and undoing the first merge is refused until the
// second is undone.
void undo_product_merge(Db& db, std::int64_t merge_id) {
    const auto merge =
        db.query_one("SELECT * FROM product_merges WHERE id = :id", {{":id", merge_id}});
    // An unknown id and an already undone merge get the same answer, so a repeated undo changes
    // nothing.
    if (!merge || merge->text("status") != "active") {
        throw ValidationError("That merge is no longer reversible.");
    }
    const std::int64_t source_id = merge->integer("source_product_id");
    const std::int64_t target_id = merge->integer("target_product_id");
    const auto source = product_by_id(db, source_id);
    constexpr std::string_view LATER = "Undo the target product's later merge first.";
    const auto items = json_ids(merge->text("moved_item_ids_json"));
    for (auto id : items) {
        const auto owner =
            db.scalar("SELECT product_id FROM receipt_items WHERE id = :id", {{":id", id}});
        // A row that has since been deleted blocks the undo just as a moved one does.
        if (owner.is_null() || owner.as_int() != target_id)
            throw ValidationError(std::string(LATER));
    }
    const auto aliases = nlohmann::json::parse(merge->text("moved_aliases_json"));
    for (const auto& a : aliases) {
        const auto owner = db.scalar("SELECT product_id FROM product_aliases WHERE alias_name = :a",
                                     {{":a", a.get<std::string>()}});
        if (owner.is_null() || owner.as_int() != target_id)
            throw ValidationError(std::string(LATER));
    }
    // Only the recorded items go back; those the target gained in other ways stay with it. They
    // take the source's present name.
    for (auto id : items) {
        db.execute("UPDATE receipt_items SET product_id = :p, normalized_name = :n WHERE id = :id",
                   {{":p", source_id}, {":n", source->text("canonical_name")}, {":id", id}});
    }
    for (const auto& a : aliases) {
        db.execute("UPDATE product_aliases SET product_id = :p WHERE alias_name = :a",
                   {{":p", source_id}, {":a", a.get<std::string>()}});
    }
    db.execute("UPDATE products SET active = 1, updated_at = :now WHERE id = :id",
               {{":now", now_text()}, {":id", source_id}});
    // Leaving the active status takes this merge out of the walk in get_or_create_product and
    // blocks a second undo.
    db.execute("UPDATE product_merges SET status = 'undone', undone_at = :now WHERE id = :id",
               {{":now", now_text()}, {":id", merge_id}});
    record_audit(db, "product_merge", merge_id, "undone");
}

}  // namespace quorvanta::receipts
