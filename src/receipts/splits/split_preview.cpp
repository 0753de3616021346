/*
 * Turns a receipt's approved draft into a proposal for dividing the linked payment among
 * categories, and books that proposal on request. Viewing and applying build it the same way: the
 * current lines replace the draft's items, the note and item categories are worked in, and the
 * suggestions become cent amounts that add up to the payment's magnitude. Applying rebuilds the
 * proposal from the database instead of accepting one from the caller, then saves the splits,
 * updates the named lines and writes an event. The item indexes are positions in the receipt's
 * lines in id order, so one line list must serve the whole run.
 */
#include "receipts/splits/split_preview.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "receipts/analysis/draft_enrichment.hpp"
#include "receipts/analysis/draft_members.hpp"
#include "receipts/analysis/note_split.hpp"
#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "receipts/splits/weighted_cents.hpp"

namespace quorvanta::receipts {

namespace {

// A whole payment in basis points; the suggested shares must add up to exactly this.
constexpr std::int64_t FULL_SHARE = 10000;

/// A member read as a whole number: absent counts as `absent`, anything unreadable as none.
std::optional<std::int64_t> whole_or(const nlohmann::json& object, const char* name,
                                     std::optional<std::int64_t> absent) {
    // An explicit null counts as absent too. The caller picks what absence means: none for a
    // required number, or a default such as 0.
    const nlohmann::json& value = member_of(object, name);
    if (value.is_null()) return absent;
    return whole_number(value);
}

/// The exact line amounts of each suggestion, when the suggestions name every item once.
std::optional<std::vector<std::int64_t>> exact_line_amounts(const nlohmann::json& draft,
                                                            const nlohmann::json& suggestions,
                                                            std::int64_t total) {
    // None here is not a refusal of the preview: the caller then divides the total by the
    // suggestions' weights instead.
    const nlohmann::json& items = member_of(draft, "items");
    if (!items.is_array() || items.empty()) return std::nullopt;
    std::vector<std::int64_t> line_totals;
    for (const auto& item : items) {
        // One line without a positive total rules out the exact method, because its part could not
        // be weighed.
        const auto line_total = whole_number(member_of(item, "line_total_cents"));
        if (!line_total || *line_total <= 0) return std::nullopt;
        line_totals.push_back(*line_total);
    }
    // Counts how often each item is named. For three items, [0, 2] and [1] give 1, 1, 1 and pass;
    // [0, 1] and [1] give 1, 2, 0 and fail, since one part would be counted twice and another
    // lost.
    std::vector<int> named(items.size(), 0);
    for (const auto& suggestion : suggestions) {
        const nlohmann::json& indexes = member_of(suggestion, "item_indexes");
        if (!indexes.is_array()) continue;
        for (const auto& index : indexes) {
            const auto position = whole_number(index);
            // This range check also covers the summing loop below, which uses the positions
            // without testing them again.
            if (!position || *position < 0 ||
                *position >= static_cast<std::int64_t>(items.size())) {
                return std::nullopt;
            }
            ++named[static_cast<std::size_t>(*position)];
        }
    }
    if (std::any_of(named.begin(), named.end(), [](int n) { return n != 1; })) return std::nullopt;
    // The total is spread over single lines first and then summed per suggestion. A total of 1100
    // over lines of 500, 300 and 200 gives 550, 330 and 220, so suggestions [0, 2] and [1] receive
    // 770 and 330.
    const std::vector<std::int64_t> parts = _allocate_weighted_cents(total, line_totals);
    std::vector<std::int64_t> amounts;
    for (const auto& suggestion : suggestions) {
        std::int64_t amount = 0;
        const nlohmann::json& indexes = member_of(suggestion, "item_indexes");
        if (indexes.is_array()) {
            // A suggestion without an index list keeps the amount 0, which the preview later turns
            // into no preview at all.
            for (const auto& index : indexes) amount += parts[index.get<std::size_t>()];
        }
        amounts.push_back(amount);
    }
    return amounts;
}

PersonCategories person_categories_of(Db& db) {
    PersonCategories out;
    for (const auto& [alias, category] : receipt_person_category_map(db)) {
        out.emplace_back(alias, category);
    }
    return out;
}

/// The receipt's note and its lines in id order with their category names.
std::vector<Row> receipt_lines(Db& db, std::int64_t receipt_id) {
    // Unpriced lines are kept, unlike in priced_receipt_lines, because item indexes count
    // positions in this full, ordered list.
    return db.query(R"sql(
        SELECT i.*, c.name AS category_name FROM receipt_items i
        LEFT JOIN categories c ON c.id = i.category_id
        WHERE i.receipt_id = :id ORDER BY i.id)sql",
                    {{":id", receipt_id}});
}

/// A copy of the approved draft whose items are the receipt's current lines.
nlohmann::json preview_draft(const nlohmann::json& approved, const std::vector<Row>& lines) {
    nlohmann::json draft = approved;
    if (!draft.is_object() || lines.empty()) return draft;
    // Read from the approved draft, not the copy, whose items are replaced below.
    const nlohmann::json& given = member_of(approved, "items");
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        nlohmann::json item = {{"name", lines[i].text("raw_name")},
                               {"line_total_cents", lines[i].integer("line_total_cents")},
                               {"category", lines[i]["category_name"].is_null()
                                                ? nlohmann::json()
                                                : nlohmann::json(lines[i].text("category_name"))}};
        // Aliases are carried over by position: line i takes the alias of the draft's item i.
        // Lines beyond the draft's items get none.
        if (given.is_array() && i < given.size()) {
            item["beneficiary_alias"] = member_of(given[i], "beneficiary_alias");
        }
        items.push_back(std::move(item));
    }
    draft["items"] = std::move(items);
    return draft;
}

std::string receipt_note(Db& db, std::int64_t receipt_id) {
    // A NULL note reads as empty text.
    return db.scalar("SELECT notes FROM receipts WHERE id = :id", {{":id", receipt_id}})
        .opt_text()
        .value_or("");
}

}  // namespace

nlohmann::json _receipt_split_preview(const std::optional<LinkedPayment>& payment,
                                      const nlohmann::json& given_draft, std::string_view note,
                                      const std::optional<std::vector<std::string>>& categories,
                                      const PersonCategories& person_categories) {
    if (!payment || !given_draft.is_object()) return nullptr;
    nlohmann::json draft = given_draft;
    // The item-category step works on the result of the note step, so their order matters. Without
    // a category list both are skipped and the suggestions already in the draft are used.
    if (categories) {
        draft = _apply_receipt_note_split(draft, note, *categories, person_categories);
        draft = _apply_receipt_item_categories(draft, *categories, person_categories);
    }
    const nlohmann::json& suggestions = member_of(draft, "suggested_splits");
    // A single suggestion is no split, and without a known amount there is nothing to divide.
    if (!suggestions.is_array() || suggestions.size() < 2 || !payment->amount_cents) return nullptr;
    const std::int64_t total = std::llabs(*payment->amount_cents);
    const double confidence = clamped_confidence(member_of(draft, "split_confidence"));
    std::vector<std::int64_t> shares;
    std::vector<std::int64_t> price_weights;
    for (const auto& suggestion : suggestions) {
        // A missing share ends the preview, while a missing subtotal counts as 0 and only rules
        // out weighting by price.
        const auto share = whole_or(suggestion, "share_basis_points", std::nullopt);
        const auto weight = whole_or(suggestion, "item_subtotal_cents", 0);
        if (!share || !weight) return nullptr;
        shares.push_back(*share);
        price_weights.push_back(*weight);
    }
    std::int64_t share_sum = 0;
    for (const std::int64_t share : shares) share_sum += share;
    // Shares are checked even when prices end up as the weights. 6000 and 4000 pass; 6000 and 3999
    // do not, and neither does a payment of zero.
    if (total <= 0 || share_sum != FULL_SHARE ||
        std::any_of(shares.begin(), shares.end(), [](std::int64_t s) { return s <= 0; })) {
        return nullptr;
    }
    // Prices are used only if every suggestion has a positive subtotal. One gap switches the whole
    // list to shares, because cents and basis points cannot be mixed in one set of weights.
    const bool by_price = std::all_of(price_weights.begin(), price_weights.end(),
                                      [](std::int64_t w) { return w > 0; });
    const std::vector<std::int64_t>& weights = by_price ? price_weights : shares;
    // Kept in 128 bits, like the product below, since a total multiplied by a weight can exceed 64
    // bits.
    Int128 denominator = 0;
    for (const std::int64_t weight : weights) denominator += weight;
    std::optional<std::vector<std::int64_t>> amounts;
    if (by_price) amounts = exact_line_amounts(draft, suggestions, total);
    if (!amounts) {
        amounts.emplace();
        std::int64_t assigned = 0;
        // Each amount is rounded to the nearest cent, halves up, and the last takes what is left
        // so that the sum is exact. For 1001 cents with shares of 5000 and 5000, the first gets
        // 501 and the last 500.
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const std::int64_t amount =
                i + 1 == weights.size()
                    ? total - assigned
                    : static_cast<std::int64_t>(
                          (static_cast<Int128>(total) * weights[i] + denominator / 2) /
                          denominator);
            amounts->push_back(amount);
            assigned += amount;
        }
    }
    nlohmann::json allocations = nlohmann::json::array();
    std::int64_t running = 0;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        const std::int64_t amount = (*amounts)[i];
        running += amount;
        const std::string category = member_text(member_of(suggestions[i], "category"), 200);
        // A tiny payment can leave nothing for a suggestion: 1 cent shared equally gives 1 and 0,
        // and the whole preview is dropped. The running check stops amounts that overshoot the
        // total.
        if (amount <= 0 || running > total || category.empty()) return nullptr;
        const nlohmann::json& indexes = member_of(suggestions[i], "item_indexes");
        const nlohmann::json& aliases = member_of(suggestions[i], "beneficiary_aliases");
        // The plain amount is always positive, while the signed one follows the payment and is
        // what gets booked. The share stays as suggested even when the amount was worked out from
        // prices.
        allocations.push_back(
            {{"category", category},
             {"share_basis_points", shares[i]},
             {"amount_cents", amount},
             {"signed_amount_cents", *payment->amount_cents > 0 ? amount : -amount},
             {"item_indexes", indexes.is_array() ? indexes : nlohmann::json::array()},
             {"beneficiary_aliases", aliases.is_array() ? aliases : nlohmann::json::array()},
             {"note", member_text(member_of(suggestions[i], "note"), 300)}});
    }
    // A last guard on the rule that the allocations add up to the payment exactly.
    if (running != total) return nullptr;
    const std::string source = member_text(member_of(draft, "split_source"), 100);
    return {{"allocations", allocations},
            {"confidence", confidence},
            {"reason", member_text(member_of(draft, "split_reason"), 500)},
            {"source", source.empty() ? "receipt note" : source}};
}

void apply_receipt_suggested_split(Db& db, std::int64_t receipt_id) {
    const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
    const std::vector<std::string> categories = _active_receipt_categories(db);
    const std::vector<Row> lines = receipt_lines(db, receipt_id);
    const nlohmann::json approved =
        decode_extraction(newest_extraction(db, receipt_id, "approved"));
    // Stays null without an approved extraction, which ends in the last refusal below.
    nlohmann::json preview;
    if (approved.is_object()) {
        preview = _receipt_split_preview(payment, preview_draft(approved["draft"], lines),
                                         receipt_note(db, receipt_id), categories,
                                         person_categories_of(db));
    }
    // These refusals come after the preview is built but before it is tested. A receipt without a
    // payment has no preview either, and would otherwise get the general sentence instead of the
    // one that names the cause.
    if (!payment)
        throw ValidationError("Link or create a payment before applying a receipt split.");
    if (payment->soft_duplicate) {
        throw ValidationError("Apply the split to the canonical linked transaction.");
    }
    if (payment->reporting_kind == "transfer") {
        throw ValidationError("Transfers cannot use a receipt category split.");
    }
    if (payment->split_count > 0) {
        throw ValidationError("This payment already has a split; review its existing allocations.");
    }
    if (!preview.is_object()) {
        throw ValidationError("This receipt does not have a valid note-based split suggestion.");
    }
    // Names are matched without regard to case. If two active names fold to the same text, the
    // first one listed keeps its id.
    std::map<std::string, std::int64_t> ids;
    for (const Row& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        ids.emplace(text::casefold(row.text("name")), row.integer("id"));
    }
    const double confidence = preview["confidence"].get<double>();
    std::vector<ledger::SplitAllocation> allocations;
    std::vector<std::pair<std::int64_t, std::int64_t>> named_lines;  // line id, category id
    for (const auto& allocation : preview["allocations"]) {
        const std::string category = allocation["category"].get<std::string>();
        const auto found = ids.find(text::casefold(category));
        // Every category is resolved in this loop before the first write, so one that has gone
        // inactive leaves the splits and lines untouched.
        if (found == ids.end()) {
            throw ValidationError("The suggested category " + category + " is no longer active.");
        }
        std::optional<std::int64_t> line;
        const auto& indexes = allocation["item_indexes"];
        for (const auto& index : indexes) {
            const auto position = whole_number(index);
            // A position outside the current lines is skipped; the allocation itself is still
            // booked.
            if (position && *position >= 0 && *position < static_cast<std::int64_t>(lines.size())) {
                named_lines.emplace_back(lines[static_cast<std::size_t>(*position)].integer("id"),
                                         found->second);
                // A split row can point to one line only. An allocation for [2] is tied to that
                // line, while one for [0, 2] carries no line id, though both lines still receive
                // the category below.
                if (indexes.size() == 1) line = named_lines.back().first;
            }
        }
        allocations.push_back(
            {.category_id = found->second,
             .amount_cents = allocation["signed_amount_cents"].get<std::int64_t>(),
             .receipt_item_id = line,
             .notes = allocation["note"].get<std::string>()});
    }
    // Comes before the line updates and the event, so neither is written if the ledger refuses the
    // allocations.
    ledger::save_transaction_splits(db, payment->id, allocations);
    // Confidences are plain roundings of a ratio: halves go to the even neighbour.
    const auto basis_points = static_cast<std::int64_t>(std::nearbyint(confidence * 10000));
    // Replaces whatever category the line had. If two allocations name the same line, the later
    // one stays.
    for (const auto& [line, category] : named_lines) {
        db.execute(R"sql(
            UPDATE receipt_items SET category_id = :category, category_source = 'receipt note',
                   category_confidence_basis_points = :confidence
            WHERE id = :id)sql",
                   {{":category", category}, {":confidence", basis_points}, {":id", line}});
    }
    ledger::record_reconciliation_event(db, payment->id, "receipt_note_split_applied",
                                        static_cast<int>(std::nearbyint(confidence * 100)),
                                        preview["reason"].get<std::string>(), receipt_id);
}

nlohmann::json receipt_split_view(Db& db, std::int64_t receipt_id) {
    // The three keys exist from the start, so a receipt without a payment still yields the full
    // shape, with nulls and an empty object.
    nlohmann::json out = {{"receipt_split_preview", nullptr},
                          {"receipt_item_split_editor", nullptr},
                          {"receipt_item_split_rows", nlohmann::json::object()}};
    const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
    const std::vector<std::string> categories = _active_receipt_categories(db);
    const std::vector<Row> lines = receipt_lines(db, receipt_id);
    const nlohmann::json approved =
        decode_extraction(newest_extraction(db, receipt_id, "approved"));
    nlohmann::json preview;
    // A payment that already has splits can still get a preview here; only applying it is refused.
    if (approved.is_object()) {
        preview = _receipt_split_preview(payment, preview_draft(approved["draft"], lines),
                                         receipt_note(db, receipt_id), categories,
                                         person_categories_of(db));
    }
    std::vector<Row> existing;
    if (payment) existing = ledger::transaction_split_rows(db, payment->id);
    // The editor gets the same line list that the preview was built from, which keeps the
    // suggested positions pointing at the right rows.
    nlohmann::json editor =
        _receipt_item_split_editor(payment, lines, preview, categories, existing);
    out["receipt_split_preview"] = preview;
    out["receipt_item_split_editor"] = editor;
    if (editor.is_object()) {
        for (const auto& row : editor["rows"]) {
            out["receipt_item_split_rows"][std::to_string(row["id"].get<std::int64_t>())] = row;
        }
    }
    return out;
}

}  // namespace quorvanta::receipts
