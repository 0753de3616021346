/*
 * Finds the receipt lines that may be shared, lists them singly or grouped by receipt, and turns
 * chosen ones into `pending` outbox rows. Listing and queueing use the same eligibility query, and
 * queueing runs it again for each line because the data may have changed since the list was made.
 * Queueing a selection checks it as a whole and then goes through the single-line path, which
 * builds the payload and stores it with its digest. Refusals are thrown as
 * CartwhistleConnectorError. Nothing here commits, so the caller decides whether the new rows
 * stay.
 */
#include "receipts/sharing/contribution_queue.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/dates.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "receipts/prices/store_names.hpp"
#include "receipts/receipt_units.hpp"
#include "receipts/sharing/cartwhistle_connector.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t MAX_CANDIDATES = 150;
// More rows are read than are listed because the search text is applied after the query. A search
// therefore looks through the newest 300 eligible lines and shows up to 150 matches.
constexpr std::size_t CANDIDATE_SCAN = 300;
// Bounds one selection in `queue_contributions`; code that calls `queue_contribution` line by line
// is not held to it.
constexpr std::size_t MAX_APPROVALS = 50;
constexpr std::int64_t DEFAULT_CONFIDENCE = 7000;

[[noreturn]] void fail(const std::string& sentence) { throw CartwhistleConnectorError(sentence); }

/*
** The eligible lines: included, above zero and in USD, on a matched USD receipt whose payment
** is one canonical counted purchase (no duplicate, not excluded, a charge of reporting kind auto
** or expense), in a grocery or prepared-food category (the line's own, else the payment's).
*/
constexpr const char* ELIGIBLE_LINES = R"sql(
    SELECT i.id AS receipt_item_id, i.receipt_id, i.raw_name, i.normalized_name,
           i.line_total_cents, i.quantity_milli, i.quantity_unit,
           i.effective_size_value_milli, i.effective_size_unit,
           i.source_confidence_basis_points, p.canonical_name AS product_name,
           p.brand AS product_brand, r.merchant, r.purchase_date
    FROM receipt_items i
    JOIN receipts r ON r.id = i.receipt_id
    JOIN transactions t ON t.id = r.transaction_id
    LEFT JOIN categories line_category ON line_category.id = i.category_id
    LEFT JOIN categories payment_category ON payment_category.id = t.category_id
    LEFT JOIN products p ON p.id = i.product_id AND p.active = 1
    WHERE i.price_status = 'included' AND i.line_total_cents > 0 AND i.currency = 'USD'
      AND r.status = 'matched' AND r.currency = 'USD'
      AND t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
      AND t.reporting_kind IN ('auto', 'expense')
      AND (CASE WHEN i.category_id IS NOT NULL THEN line_category.name
                ELSE payment_category.name END) IN ('Groceries', 'Eating Out'))sql";

// Works only inside ELIGIBLE_LINES, since `i` is that query's receipt line. `withdrawn` is not in
// the list, so a line whose entry was withdrawn becomes a candidate again.
constexpr const char* ACTIVE_ENTRY = R"sql(
    SELECT 1 FROM plovek_contribution_outbox o
    WHERE o.receipt_item_id = i.id AND o.status IN ('pending', 'sent', 'failed'))sql";

// The join brings in active products only, so a line without a product, or with an inactive one,
// falls back to its own normalized name.
std::string product_name_of(const Row& line) {
    const Value& canonical = line["product_name"];
    return text::collapse_whitespace(canonical.is_null() ? line.text("normalized_name")
                                                         : canonical.as_text());
}

// A stored 12000 becomes 10000 and a negative value 0, while a line with no stored confidence gets
// 7000, which is 70 percent in basis points.
std::int64_t confidence_of(const Row& line) {
    const auto value = line["source_confidence_basis_points"].opt_int();
    return value ? std::clamp<std::int64_t>(*value, 0, 10000) : DEFAULT_CONFIDENCE;
}

std::optional<Row> eligible_line(Db& db, std::int64_t item_id) {
    // The condition can be appended because ELIGIBLE_LINES ends within its WHERE clause; anything
    // added to that text must keep this possible.
    return db.query_one(std::string(ELIGIBLE_LINES) + " AND i.id = :id", {{":id", item_id}});
}

Row checked_eligible_line(Db& db, std::int64_t item_id) {
    auto line = eligible_line(db, item_id);
    if (!line) {
        fail(
            "Only an included grocery or prepared-food item from a matched USD receipt can be "
            "contributed.");
    }
    return std::move(*line);
}

bool has_active_entry(Db& db, std::int64_t item_id) {
    return !db.scalar(R"sql(
        SELECT 1 FROM plovek_contribution_outbox
        WHERE receipt_item_id = :id AND status IN ('pending', 'sent', 'failed'))sql",
                      {{":id", item_id}})
                .is_null();
}

// Folds the search text the same way as the text it is compared with, so case does not matter. A
// blank query becomes empty, which callers take as no filter.
std::string query_text(std::string_view query) {
    return text::casefold(text::collapse_whitespace(query));
}

/// The 14 fields shared for one line, refusing what the service must not receive.
nlohmann::json payload_for_item(const Row& line, std::string_view postal_code) {
    const std::string zip = text::trim(postal_code);
    if (!is_postal_code(zip)) fail("Enter the five-digit ZIP of the store on this receipt.");
    const std::string product = product_name_of(line);
    const std::string store = canonical_store_name(line.text("merchant"));
    const auto product_length = text::length(product);
    const auto store_length = text::length(store);
    // The limits apply to the cleaned product name and the canonical store name, which are the
    // values sent, not to the raw receipt text.
    if (product_length < 2 || product_length > 160 || store_length < 2 || store_length > 120) {
        fail("Correct the product and store names before contributing.");
    }
    const auto day = dates::parse(line.text("purchase_date"));
    if (!day) fail("Correct the receipt purchase date before contributing.");
    std::string quantity_word = text::casefold(text::trim(line.text("quantity_unit")));
    // A blank unit is taken as a count of items, whereas a unit that is present but not recognised
    // is refused.
    if (quantity_word.empty()) quantity_word = "item";
    const auto quantity_unit = canonical_unit(quantity_word);
    if (!quantity_unit) fail("Normalize the receipt quantity unit before contributing.");
    nlohmann::json package_size = nullptr;
    nlohmann::json package_unit = nullptr;
    // A package size makes sense only per counted item, so a line sold by weight that also has a
    // package size is refused. Without a size, both package fields stay null in the payload.
    if (const auto size = line["effective_size_value_milli"].opt_int()) {
        const auto unit =
            canonical_unit(text::casefold(text::trim(line.text("effective_size_unit"))));
        if (!unit) fail("Normalize the package unit before contributing.");
        if (*quantity_unit != "item") {
            fail("Use an item/package quantity when a package size is recorded.");
        }
        package_size = *size;
        package_unit = *unit;
    }
    // The id is drawn anew for each payload, so a line queued again after a withdrawal gets a
    // different one. The price is the total of the line, not a unit price: two items at 299 cents
    // each go out as 598 with a quantity of 2000 thousandths. An overlong brand is cut to 100,
    // unlike an overlong product name, which is refused above.
    return {
        {"contribution_id", "fin_" + crypto::token_urlsafe(18)},
        {"product_name", product},
        {"brand", text::cut(text::collapse_whitespace(line.text("product_brand")), 100)},
        {"upc", ""},
        {"store_name", store},
        {"store_postal_code", zip},
        {"observed_date", dates::format(*day)},
        {"price_cents", line.integer("line_total_cents")},
        {"quantity_milli", line.integer("quantity_milli")},
        {"quantity_unit", *quantity_unit},
        {"package_size_milli", package_size},
        {"package_unit", package_unit},
        {"source_kind", "receipt"},
        {"confidence_basis_points", confidence_of(line)},
    };
}

Row insert_entry(Db& db, std::int64_t item_id, const nlohmann::json& payload) {
    // Serialised once, so that the digest is taken over exactly the text that is stored. The
    // separate columns are read from the same payload and so agree with it.
    const std::string payload_json = json_text::canonical(payload);
    db.execute(R"sql(
        INSERT INTO plovek_contribution_outbox (
            receipt_item_id, contribution_id, product_name, store_name, store_postal_code,
            observed_date, price_cents, payload_json, payload_sha256, status, approved_at)
        VALUES (:item, :contribution, :product, :store, :zip, :date, :price, :payload,
                :digest, 'pending', :now))sql",
               {{":item", item_id},
                {":contribution", payload["contribution_id"].get<std::string>()},
                {":product", payload["product_name"].get<std::string>()},
                {":store", payload["store_name"].get<std::string>()},
                {":zip", payload["store_postal_code"].get<std::string>()},
                {":date", payload["observed_date"].get<std::string>()},
                {":price", payload["price_cents"].get<std::int64_t>()},
                {":payload", payload_json},
                {":digest", crypto::sha256_hex(payload_json)},
                {":now", clock::iso_utc(clock::now())}});
    // The row id must be read before any other insert on this connection. The result is
    // dereferenced unchecked because the row was inserted just above.
    return *find_contribution(db, db.last_insert_rowid());
}

}  // namespace

// Trims for the test only, so " 01234 " passes and code that keeps the value must trim it itself.
// The ZIP is handled as text, which preserves a leading zero, and the nine-digit form is refused.
bool is_postal_code(std::string_view value) {
    const std::string zip = text::trim(value);
    return zip.size() == 5 &&
           std::all_of(zip.begin(), zip.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json contribution_candidates(Db& db, std::string_view query) {
    const std::string wanted = query_text(query);
    nlohmann::json candidates = nlohmann::json::array();
    const auto lines = db.query(std::string(ELIGIBLE_LINES) + " AND NOT EXISTS (" + ACTIVE_ENTRY +
                                    ") ORDER BY r.purchase_date DESC, i.id DESC LIMIT :scan",
                                {{":scan", static_cast<std::int64_t>(CANDIDATE_SCAN)}});
    // Many lines share a merchant, so each distinct merchant text is turned into its store name
    // once per call.
    std::map<std::string, std::string> stores;
    for (const Row& line : lines) {
        if (candidates.size() >= MAX_CANDIDATES) break;
        const std::string product = product_name_of(line);
        const std::string merchant = line.text("merchant");
        if (!wanted.empty()) {
            const std::string haystack =
                text::casefold(product + " " + line.text("raw_name") + " " + merchant);
            // A line that does not match is passed over without counting towards the 150.
            if (haystack.find(wanted) == std::string::npos) continue;
        }
        auto store = stores.find(merchant);
        if (store == stores.end()) {
            store = stores.emplace(merchant, canonical_store_name(merchant)).first;
        }
        const Value& size_unit = line["effective_size_unit"];
        candidates.push_back({
            {"receipt_item_id", line.integer("receipt_item_id")},
            {"raw_name", line.text("raw_name")},
            {"product_name", product},
            {"brand", text::collapse_whitespace(line.text("product_brand"))},
            {"line_total_cents", line.integer("line_total_cents")},
            {"quantity_milli", line.integer("quantity_milli")},
            {"quantity_unit", line.text("quantity_unit")},
            {"package_size_milli", line["effective_size_value_milli"].opt_int()
                                       ? nlohmann::json(line.integer("effective_size_value_milli"))
                                       : nlohmann::json()},
            {"package_unit",
             size_unit.is_null() ? nlohmann::json() : nlohmann::json(size_unit.as_text())},
            {"confidence_basis_points", confidence_of(line)},
            {"store_name", store->second},
            {"observed_date", line.text("purchase_date")},
            {"receipt_id", line.integer("receipt_id")},
        });
    }
    return candidates;
}

nlohmann::json contribution_candidate_receipts(Db& db, std::string_view query) {
    const std::string wanted = query_text(query);
    nlohmann::json groups = nlohmann::json::array();
    std::map<std::int64_t, std::size_t> index;
    // Asks for the candidates without the query, so that a search keeps whole groups instead of
    // only the matching lines. The candidate limit still applies, and the total covers the listed
    // lines, not everything on the receipt.
    for (auto& candidate : contribution_candidates(db)) {
        const auto receipt_id = candidate["receipt_id"].get<std::int64_t>();
        auto found = index.find(receipt_id);
        if (found == index.end()) {
            // The size before the append is the position the new group will get. Positions are
            // kept rather than references because appending can move the array's elements. Groups
            // follow the order of their first candidate, so the newest purchase comes first.
            found = index.emplace(receipt_id, groups.size()).first;
            groups.push_back({{"receipt_id", receipt_id},
                              {"store_name", candidate["store_name"]},
                              {"observed_date", candidate["observed_date"]},
                              {"items", nlohmann::json::array()},
                              {"total_cents", 0}});
        }
        nlohmann::json& group = groups[found->second];
        // The amount has to be read before the candidate is moved into the group on the next step.
        // Lines of 299 and 450 cents bring the total from 0 to 299 and then to 749.
        group["total_cents"] = group["total_cents"].get<std::int64_t>() +
                               candidate["line_total_cents"].get<std::int64_t>();
        group["items"].push_back(std::move(candidate));
    }
    if (wanted.empty()) return groups;
    nlohmann::json kept = nlohmann::json::array();
    for (auto& group : groups) {
        std::string haystack = group["store_name"].get<std::string>();
        for (const auto& item : group["items"]) {
            haystack += " " + item["product_name"].get<std::string>() + " " +
                        item["raw_name"].get<std::string>();
        }
        // One matching product, raw name or store name is enough to keep the receipt with all its
        // listed items.
        if (text::casefold(haystack).find(wanted) != std::string::npos) {
            kept.push_back(std::move(group));
        }
    }
    return kept;
}

// Rows that failed or still wait come first, so the limit of 200 cuts off withdrawn entries before
// any others. Within a state the newest entry leads.
std::vector<Row> outbox_entries(Db& db) {
    return db.query(R"sql(
        SELECT * FROM plovek_contribution_outbox
        ORDER BY CASE status WHEN 'failed' THEN 0 WHEN 'pending' THEN 1 WHEN 'sent' THEN 2
                             ELSE 3 END, id DESC
        LIMIT 200)sql");
}

// The payload is built, with all its checks, before the insert starts, so a refused line never
// leaves a row behind.
Row queue_contribution(Db& db, std::int64_t item_id, std::string_view postal_code) {
    const Row line = checked_eligible_line(db, item_id);
    if (has_active_entry(db, item_id))
        fail("That receipt item is already in the contribution outbox.");
    return insert_entry(db, item_id, payload_for_item(line, postal_code));
}

std::vector<Row> queue_contributions(Db& db, const std::vector<std::int64_t>& item_ids,
                                     std::string_view postal_code) {
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> seen;
    for (const auto id : item_ids) {
        // Duplicates are dropped in the order given, so 7, 7, 9 counts as two items against the
        // limit.
        if (seen.insert(id).second) ids.push_back(id);
    }
    if (ids.empty() || ids.size() > MAX_APPROVALS) {
        fail("Approve between 1 and 50 receipt items at a time.");
    }
    std::set<std::int64_t> receipts;
    // Collecting the receipt ids also refuses the selection if any line is no longer eligible.
    // More than one distinct id means the lines come from different receipts.
    for (const auto id : ids) receipts.insert(checked_eligible_line(db, id).integer("receipt_id"));
    if (receipts.size() > 1) fail("Review and approve one receipt at a time.");
    // Looks at the whole selection before the first insert, so an item that is already queued
    // stops the call with nothing written.
    for (const auto id : ids) {
        if (has_active_entry(db, id)) {
            fail("One or more selected items are already in the contribution outbox.");
        }
    }
    std::vector<Row> rows;
    // A unit, name or date that the payload refuses shows up only here, when earlier lines may
    // already be inserted. They are uncommitted, so a caller that wants all or nothing must roll
    // back on the exception.
    for (const auto id : ids) rows.push_back(queue_contribution(db, id, postal_code));
    return rows;
}

}  // namespace quorvanta::receipts
