/*
 * Books a receipt's linked payment as one split row per priced line, and prepares the editor that
 * proposes such a breakdown. Both saving paths load the payment, then its priced lines, check
 * categories against the active spending ones, and meet in save_line_splits, which turns prices
 * into signed cents and hands them to the ledger. They differ in how they refuse: the owner's
 * breakdown throws a sentence, the automatic split returns none. Lines, category ids and amounts
 * are matched by position throughout, so they must stay in the same id order. The editor only
 * computes from the data it is given.
 */
#include "receipts/splits/receipt_item_split.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "receipts/splits/weighted_cents.hpp"

namespace quorvanta::receipts {

namespace {

// Bounds the trigger and category list together in the event of the automatic split.
constexpr std::size_t EVENT_DETAILS_LIMIT = 1000;

/// Active categories other than "Transfers", by id.
std::map<std::int64_t, std::string> spending_categories(Db& db) {
    std::map<std::int64_t, std::string> out;
    for (const Row& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        out.emplace(row.integer("id"), row.text("name"));
    }
    return out;
}

std::int64_t magnitude(std::int64_t cents) { return cents < 0 ? -cents : cents; }

/// The payment's absolute amount allocated over the lines' totals, each part with the payment's
/// sign: positive payments give positive parts, all others negative.
std::vector<std::int64_t> signed_parts(std::int64_t amount_cents, const std::vector<Row>& lines) {
    // The weights are above zero because priced_receipt_lines leaves out other lines. The
    // allocator gets the magnitude and the sign is put back afterwards: a payment of -1000 over
    // lines of 300 and 700 gives -300 and -700.
    std::vector<std::int64_t> weights;
    for (const Row& line : lines) weights.push_back(line.integer("line_total_cents"));
    std::vector<std::int64_t> parts = _allocate_weighted_cents(magnitude(amount_cents), weights);
    if (amount_cents <= 0) {
        for (std::int64_t& part : parts) part = -part;
    }
    return parts;
}

/// Saves one split per line and returns the category list of the event details.
std::string save_line_splits(Db& db, const LinkedPayment& payment, const std::vector<Row>& lines,
                             const std::vector<std::int64_t>& category_ids,
                             const std::map<std::int64_t, std::string>& categories) {
    // The amount must be known here, since it is read without a check; both callers test it first.
    // Entry i of the parts, lines and category ids belongs to the same line.
    const std::vector<std::int64_t> parts = signed_parts(*payment.amount_cents, lines);
    std::vector<ledger::SplitAllocation> allocations;
    std::vector<std::pair<std::string, std::int64_t>> totals;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines that share a category still get separate allocations, so each split row keeps the
        // id of its own receipt line. Merging by category happens only in the totals below.
        allocations.push_back({.category_id = category_ids[i],
                               .amount_cents = parts[i],
                               .receipt_item_id = lines[i].integer("id"),
                               .notes = lines[i].text("raw_name") + " · categorized from receipt"});
        // Both callers have checked that the ids are in this map; at() would throw for an unknown
        // one.
        const std::string& name = categories.at(category_ids[i]);
        // A list searched by name keeps categories in order of first appearance, which a map would
        // sort away. Parts of -300 Food, -200 Home and -500 Food become Food -800 and Home -200.
        auto found = std::find_if(totals.begin(), totals.end(),
                                  [&](const auto& part) { return part.first == name; });
        if (found == totals.end()) {
            totals.emplace_back(name, parts[i]);
        } else {
            found->second += parts[i];
        }
    }
    // Saved before the caller touches line categories or writes its event, so a refusal thrown by
    // the ledger leaves both undone.
    ledger::save_transaction_splits(db, payment.id, allocations);
    return split_category_list(totals);
}

}  // namespace

std::optional<LinkedPayment> linked_payment(Db& db, std::int64_t receipt_id) {
    // The inner join on transactions gives no row for an unlinked receipt, while the left join
    // keeps a payment that has no category. The subquery counts existing splits, which the
    // automatic split refuses to replace.
    const auto row = db.query_one(R"sql(
        SELECT t.id, t.amount_cents, t.duplicate_of_id, t.reporting_kind, c.name AS category,
               c.active AS category_active,
               (SELECT COUNT(*) FROM transaction_splits s WHERE s.transaction_id = t.id) AS splits
        FROM receipts r JOIN transactions t ON t.id = r.transaction_id
        LEFT JOIN categories c ON c.id = t.category_id
        WHERE r.id = :id)sql",
                                  {{":id", receipt_id}});
    if (!row) return std::nullopt;
    LinkedPayment payment{.id = row->integer("id"),
                          .amount_cents = (*row)["amount_cents"].opt_int(),
                          .soft_duplicate = !(*row)["duplicate_of_id"].is_null(),
                          .reporting_kind = (*row)["reporting_kind"].opt_text().value_or(""),
                          .split_count = row->integer("splits")};
    // Without a category the joined flag is NULL and counts as 0, so the name is read only when a
    // category row exists and is active.
    if ((*row)["category_active"].opt_int().value_or(0) != 0)
        payment.category = row->text("category");
    return payment;
}

std::vector<Row> priced_receipt_lines(Db& db, std::int64_t receipt_id) {
    // The id order is part of the contract: save_receipt_item_breakdown compares the submitted ids
    // with this list position by position. A NULL total fails the comparison and drops out along
    // with zero and negative ones.
    return db.query(R"sql(
        SELECT i.*, c.name AS category_name, c.active AS category_active
        FROM receipt_items i LEFT JOIN categories c ON c.id = i.category_id
        WHERE i.receipt_id = :id AND i.line_total_cents > 0 ORDER BY i.id)sql",
                    {{":id", receipt_id}});
}

std::string split_category_list(const std::vector<std::pair<std::string, std::int64_t>>& parts) {
    std::string out;
    for (const auto& [category, cents] : parts) {
        // The sign is dropped and the cents are padded to two digits: -1205 gives 12 and "05",
        // written as $12.05.
        const std::int64_t amount = magnitude(cents);
        char cents_text[8];
        std::snprintf(cents_text, sizeof cents_text, "%02lld",
                      static_cast<long long>(amount % 100));
        if (!out.empty()) out += ", ";
        out += category + " $" + std::to_string(amount / 100) + "." + cents_text;
    }
    return out;
}

void save_receipt_item_breakdown(Db& db, std::int64_t receipt_id,
                                 const std::vector<std::int64_t>& line_ids,
                                 const std::vector<std::int64_t>& category_ids) {
    // The checks run before the first write, and their order decides which sentence the owner sees
    // when several apply.
    const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
    if (!payment)
        throw ValidationError("Link or create a payment before saving an item breakdown.");
    if (payment->soft_duplicate)
        throw ValidationError("Edit the canonical linked transaction instead.");
    if (payment->reporting_kind == "transfer") {
        throw ValidationError("Transfers cannot use a receipt item breakdown.");
    }
    const std::vector<Row> lines = priced_receipt_lines(db, receipt_id);
    std::vector<std::int64_t> current;
    for (const Row& line : lines) current.push_back(line.integer("id"));
    // Order counts as well as content. If the lines are now 4, 7 and the page sent 7, 4, the
    // categories would land on the wrong lines, so it is refused. Fewer than two priced lines, or
    // a category count that differs from theirs, gets the same answer.
    if (current != line_ids || current.size() < 2 || category_ids.size() != current.size()) {
        throw ValidationError("The receipt items changed; reload the page and try again.");
    }
    // Counts distinct ids: 3, 3, 5 passes with two categories, while 3, 3 is refused.
    if (std::set<std::int64_t>(category_ids.begin(), category_ids.end()).size() < 2) {
        throw ValidationError("Choose at least two categories for an item breakdown.");
    }
    const auto categories = spending_categories(db);
    // An unknown, inactive or transfer category is missing from the map and stops the save here,
    // before save_line_splits looks names up with at().
    for (const std::int64_t id : category_ids) {
        if (!categories.contains(id)) {
            throw ValidationError("Choose an active spending category for every item.");
        }
    }
    // Must come before save_line_splits, which reads the amount without a check.
    if (!payment->amount_cents) throw ValidationError("That transaction cannot be split.");
    const std::string details = save_line_splits(db, *payment, lines, category_ids, categories);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The owner's choice is stored at full confidence, 10000 basis points. Only priced lines
        // are updated; the receipt's other lines keep the category they had.
        db.execute(R"sql(
            UPDATE receipt_items SET category_id = :category, category_source = 'manual item split',
                   category_confidence_basis_points = 10000
            WHERE id = :id)sql",
                   {{":category", category_ids[i]}, {":id", lines[i].integer("id")}});
    }
    ledger::record_reconciliation_event(db, payment->id, "receipt_item_split_saved", 100, details,
                                        receipt_id);
}

std::optional<CompleteItemSplit> _apply_complete_receipt_item_split(Db& db, std::int64_t receipt_id,
                                                                    std::string_view trigger) {
    const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
    // A payment that already has splits is left alone, so this path does not overwrite an earlier
    // breakdown.
    if (!payment || !payment->amount_cents || payment->reporting_kind == "transfer" ||
        payment->soft_duplicate || payment->split_count > 0) {
        return std::nullopt;
    }
    const std::vector<Row> lines = priced_receipt_lines(db, receipt_id);
    if (lines.size() < 2) return std::nullopt;
    const auto categories = spending_categories(db);
    std::vector<std::int64_t> category_ids;
    for (const Row& line : lines) {
        // One line without a usable category stops the whole split; a partial one would leave part
        // of the payment without a category.
        const auto category = line["category_id"].opt_int();
        if (!category || !categories.contains(*category)) return std::nullopt;
        category_ids.push_back(*category);
    }
    const std::set<std::int64_t> distinct(category_ids.begin(), category_ids.end());
    if (distinct.size() < 2) return std::nullopt;
    const std::string list = save_line_splits(db, *payment, lines, category_ids, categories);
    // The event holds the trigger and the list, cut to the limit. The returned details hold the
    // list alone, uncut.
    ledger::record_reconciliation_event(
        db, payment->id, "receipt_item_categories_applied", 100,
        text::cut(std::string(trigger) + ": " + list, EVENT_DETAILS_LIMIT), receipt_id);
    return CompleteItemSplit{.item_count = static_cast<int>(lines.size()),
                             .category_count = static_cast<int>(distinct.size()),
                             .details = list};
}

nlohmann::json _receipt_item_split_editor(const std::optional<LinkedPayment>& payment,
                                          const std::vector<Row>& lines,
                                          const nlohmann::json& preview,
                                          const std::vector<std::string>& categories,
                                          const std::vector<Row>& existing_splits) {
    if (!payment || !payment->amount_cents || payment->reporting_kind == "transfer") {
        return nullptr;
    }
    // Suggestions name positions in the list of all lines, so each priced line keeps its own.
    std::vector<Row> priced;
    // With line totals 500, 0 and 300 the positions are 0 and 2, so a suggestion for index 2
    // reaches the second priced row.
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Value& total = lines[i]["line_total_cents"];
        if (total.is_int() && total.as_int() > 0) {
            priced.push_back(lines[i]);
            positions.push_back(static_cast<std::int64_t>(i));
        }
    }
    if (priced.size() < 2) return nullptr;
    std::vector<std::int64_t> weights;
    for (const Row& line : priced) weights.push_back(line.integer("line_total_cents"));
    std::vector<std::int64_t> amounts;
    try {
        // Uses the same allocator and weights as saving, so the amounts shown match those a save
        // would book, except that they carry no sign. An allocation it refuses means no editor
        // rather than an error on the page.
        amounts = _allocate_weighted_cents(magnitude(*payment->amount_cents), weights);
    } catch (const ValidationError&) {
        return nullptr;
    }
    const auto active = [&](const std::string& name) {
        return std::find(categories.begin(), categories.end(), name) != categories.end();
    };
    // Suggested categories by line position, from the preview's allocations.
    std::map<std::int64_t, std::string> suggested;
    // Suggestions in categories outside the given list are skipped. If two allocations name the
    // same position, the later one wins.
    if (preview.is_object() && preview.contains("allocations")) {
        for (const auto& allocation : preview["allocations"]) {
            const std::string category = allocation.value("category", "");
            if (!active(category)) continue;
            for (const auto& index : allocation.value("item_indexes", nlohmann::json::array())) {
                if (index.is_number_integer()) suggested[index.get<std::int64_t>()] = category;
            }
        }
    }
    std::set<std::int64_t> priced_ids;
    for (const Row& line : priced) priced_ids.insert(line.integer("id"));
    std::map<std::int64_t, std::string> mapped;
    bool unmapped = false;
    for (const Row& split : existing_splits) {
        const auto item = split["receipt_item_id"].opt_int();
        const std::string category = split["category_name"].opt_text().value_or("");
        // A split can be shown on a row only if it points to a priced line and its category is
        // active. Any other split, such as one without a receipt line, is remembered as unmapped.
        if (item && priced_ids.contains(*item) && active(category)) {
            mapped[*item] = category;
        } else {
            unmapped = true;
        }
    }
    const bool has_existing = !existing_splits.empty();
    std::set<std::int64_t> mapped_ids;
    for (const auto& [id, category] : mapped) mapped_ids.insert(id);
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < priced.size(); ++i) {
        const Row& line = priced[i];
        const std::int64_t id = line.integer("id");
        // The first source that applies decides: the saved split, the line's own category, the
        // suggestion, then the payment's category. If none does, the selection stays empty.
        std::string selected;
        const std::string own = line["category_name"].opt_text().value_or("");
        if (mapped.contains(id)) {
            selected = mapped[id];
        } else if (!own.empty()) {
            selected = own;
        } else if (suggested.contains(positions[i])) {
            selected = suggested[positions[i]];
        } else if (payment->category && active(*payment->category)) {
            selected = *payment->category;
        }
        rows.push_back({{"id", id},
                        {"name", line.text("raw_name")},
                        {"line_total_cents", line.integer("line_total_cents")},
                        {"amount_cents", amounts[i]},
                        {"selected_category", selected}});
    }
    return {{"rows", rows},
            {"has_existing", has_existing},
            {"has_unmapped_existing", has_existing && (unmapped || mapped_ids != priced_ids)},
            {"ignored_item_count", static_cast<std::int64_t>(lines.size() - priced.size())}};
}

}  // namespace quorvanta::receipts
