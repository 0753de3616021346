#include "receipts/prices/price_history.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/money.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "ledger/matching/normalization.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/prices/store_names.hpp"
#include "receipts/prices/unit_prices.hpp"

namespace quorvanta::receipts {

namespace {

/// sum ÷ count to a whole number, halves away from zero.
std::int64_t rounded_mean(Int128 sum, Int128 count) {
    const Int128 magnitude = (2 * (sum < 0 ? -sum : sum) + count) / (2 * count);
    return static_cast<std::int64_t>(sum < 0 ? -magnitude : magnitude);
}

/// Case-folded sort keys, folded once per distinct text.
class FoldedKeys {
public:
    const std::string& operator()(const std::string& value) {
        auto found = keys_.find(value);
        if (found == keys_.end()) found = keys_.emplace(value, text::casefold(value)).first;
        return found->second;
    }

private:
    std::unordered_map<std::string, std::string> keys_;
};

/// Distinct texts sorted without case (ties by the text itself, so the order is stable).
std::vector<std::string> sorted_without_case(std::vector<std::string> values, FoldedKeys& fold) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::stable_sort(values.begin(), values.end(),
                     [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return values;
}

/// The query as given (case-folded, trimmed) and in normalised form.
struct PriceQuery {
    std::string folded;
    std::string normalized;

    bool keeps(const PriceObservation& o) const {
        if (folded.empty()) return true;
        const std::string haystack = o.product + " " + o.store + " " + o.raw_name;
        if (text::casefold(haystack).find(folded) != std::string::npos) return true;
        return !normalized.empty() &&
               ledger::normalize_product(haystack).find(normalized) != std::string::npos;
    }
};

/*
** Included lines of matched USD receipts whose payment is one canonical counted purchase,
** newest purchase first. Lines whose package unit is not a unit word are left out.
*/
void receipt_observations(Db& db, const PriceQuery& query, std::vector<PriceObservation>& out) {
    // Store names repeat across lines; each is made canonical once.
    std::unordered_map<std::string, std::string> stores;
    db.for_each_view(
        R"sql(
        SELECT i.id, i.receipt_id, i.raw_name, i.normalized_name, i.quantity_milli,
               i.quantity_unit, i.line_total_cents, i.effective_size_value_milli,
               i.effective_size_unit, i.effective_size_source, i.source_kind,
               i.source_extraction_id, i.source_confidence_basis_points, i.currency,
               r.purchase_date, r.merchant, r.transaction_id, r.file_sha256,
               p.canonical_name, e.engine, e.model
        FROM receipt_items i
        JOIN receipts r ON r.id = i.receipt_id
        JOIN transactions t ON t.id = r.transaction_id
        LEFT JOIN categories c ON c.id = t.category_id
        LEFT JOIN products p ON p.id = i.product_id AND p.active = 1
        LEFT JOIN receipt_extractions e ON e.id = i.source_extraction_id
        WHERE i.price_status = 'included' AND i.currency = 'USD'
          AND r.status = 'matched' AND r.currency = 'USD'
          AND t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
          AND t.reporting_kind IN ('auto', 'expense')
          AND (c.name IS NULL OR c.name <> 'Transfers')
        ORDER BY r.purchase_date DESC, i.id DESC)sql",
        {}, [&](const RowView& row) {
            std::optional<std::string> size_unit;
            if (!row.is_null(8)) size_unit = std::string(row.text(8));
            if (size_unit && !size_unit->empty() && !is_supported_unit(*size_unit)) return;
            const auto price =
                comparable_unit_price({row.integer(6), row.integer(4), std::string(row.text(5)),
                                       row.opt_int(7), size_unit});
            if (!price) return;
            PriceObservation o;
            o.date = std::string(row.text(14));
            o.price_millicents = price->millicents;
            o.raw_name = std::string(row.text(2));
            o.product = std::string(row.is_null(18) ? row.text(3) : row.text(18));
            const std::string merchant(row.text(15));
            auto store = stores.find(merchant);
            if (store == stores.end()) {
                store = stores.emplace(merchant, canonical_store_name(merchant)).first;
            }
            o.store = store->second;
            o.unit = price->unit;
            PriceProvenance& p = o.provenance;
            const std::int64_t item_id = row.integer(0);
            const std::int64_t receipt_id = row.integer(1);
            p.source_kind = std::string(row.text(10));
            p.source_id = "receipt_item:" + std::to_string(item_id);
            p.receipt_id = receipt_id;
            p.transaction_id = row.opt_int(16);
            p.file_sha256 = std::string(row.text(17));
            p.extraction_id = row.opt_int(11);
            if (p.extraction_id && !row.is_null(19)) {
                p.engine = std::string(row.text(19));
                p.model = std::string(row.text(20));
            }
            p.confidence_basis_points = row.opt_int(12);
            p.quantity_milli = row.integer(4);
            p.quantity_unit = std::string(row.text(5));
            p.effective_size_source = std::string(row.text(9));
            p.currency = std::string(row.text(13));
            p.href = "/receipts/" + std::to_string(receipt_id);
            if (query.keeps(o)) out.push_back(std::move(o));
        });
}

/*
** Older grocery purchases (workbook rows and rows kept with their item note) whose note names a
** product, newest first; a purchase whose receipt already supplies included lines is left out.
*/
void legacy_observations(Db& db, const PriceQuery& query, std::vector<PriceObservation>& out) {
    db.for_each_view(
        R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.notes, t.amount_cents, t.source
        FROM transactions t JOIN categories c ON c.id = t.category_id
        WHERE (substr(t.source, 1, 9) = 'workbook:' OR t.legacy_item_provenance = 1)
          AND t.amount_cents < 0 AND t.excluded_from_reports = 0 AND t.duplicate_of_id IS NULL
          AND c.name = 'Groceries' AND t.notes <> ''
          AND NOT EXISTS (
              SELECT 1 FROM receipts r JOIN receipt_items i ON i.receipt_id = r.id
              WHERE r.transaction_id = t.id AND r.status = 'matched' AND r.currency = 'USD'
                AND i.price_status = 'included')
        ORDER BY t.posted_date DESC, t.id DESC)sql",
        {}, [&](const RowView& row) {
            const std::string note = text::trim(row.text(3));
            if (note.empty()) return;
            const std::string merchant(row.text(2));
            const auto product = legacy_price_product(note, merchant);
            if (!product) return;
            PriceObservation o;
            o.date = std::string(row.text(1));
            const Int128 amount = row.integer(4);
            o.price_millicents = static_cast<std::int64_t>((amount < 0 ? -amount : amount) * 1000);
            o.raw_name = std::string(row.text(3));
            o.product = *product;
            o.store = canonical_store_name(merchant);
            o.unit = "purchase";
            PriceProvenance& p = o.provenance;
            const std::int64_t transaction_id = row.integer(0);
            p.source_kind = "legacy transaction note";
            p.source_id = "transaction:" + std::to_string(transaction_id);
            p.transaction_id = transaction_id;
            p.quantity_milli = 1000;
            p.quantity_unit = "purchase";
            p.effective_size_source = "legacy purchase";
            p.currency = "USD";
            p.href = "/transactions?" +
                     url::form_encode({{"month", o.date.substr(0, 7)}, {"q", merchant}});
            p.import_source = std::string(row.text(5));
            if (query.keeps(o)) out.push_back(std::move(o));
        });
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

std::vector<PriceGroup> price_report(Db& db, std::string_view query_text) {
    PriceQuery query;
    query.folded = text::trim(text::casefold(query_text));
    if (!query.folded.empty()) query.normalized = ledger::normalize_product(query.folded);
    std::vector<PriceObservation> observations;
    receipt_observations(db, query, observations);
    legacy_observations(db, query, observations);

    std::vector<PriceGroup> groups;
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
    for (auto& o : observations) {
        auto [at, added] = index.try_emplace({o.product, o.store, o.unit}, groups.size());
        if (added) {
            PriceGroup group;
            group.product = o.product.empty() ? o.raw_name : o.product;
            group.store = o.store;
            group.unit = o.unit;
            groups.push_back(std::move(group));
        }
        groups[at->second].observations.push_back(std::move(o));
    }
    FoldedKeys fold;
    for (auto& group : groups) {
        Int128 sum = 0;
        std::vector<std::string> names;
        const PriceObservation* latest = nullptr;
        group.lowest_millicents = group.observations.front().price_millicents;
        for (const auto& o : group.observations) {
            sum += o.price_millicents;
            group.lowest_millicents = std::min(group.lowest_millicents, o.price_millicents);
            names.push_back(o.raw_name);
            if (!latest || o.date > latest->date) latest = &o;
        }
        group.count = static_cast<std::int64_t>(group.observations.size());
        group.average_millicents = rounded_mean(sum, group.count);
        group.latest_millicents = latest->price_millicents;
        group.latest_date = latest->date;
        group.raw_names = sorted_without_case(std::move(names), fold);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const PriceGroup& a, const PriceGroup& b) {
        if (a.product != b.product) return a.product < b.product;
        return a.lowest_millicents < b.lowest_millicents;
    });
    return groups;
}

std::vector<ProductPriceHistory> fold_price_history(const std::vector<PriceGroup>& groups) {
    std::vector<ProductPriceHistory> products;
    std::map<std::string, std::size_t> product_index;
    // Entries of each product by their identity (date, store, unit, price, raw name).
    using EntryKey = std::tuple<std::string, std::string, std::string, std::int64_t, std::string>;
    std::vector<std::map<EntryKey, std::size_t>> entry_index;
    std::vector<std::vector<std::string>> stores, names;
    for (const auto& group : groups) {
        auto [at, added] = product_index.try_emplace(group.product, products.size());
        if (added) {
            ProductPriceHistory product;
            product.product = group.product;
            products.push_back(std::move(product));
            entry_index.emplace_back();
            stores.emplace_back();
            names.emplace_back();
        }
        const std::size_t p = at->second;
        ProductPriceHistory& product = products[p];
        stores[p].push_back(group.store);
        for (const auto& name : group.raw_names) names[p].push_back(name);
        for (const auto& o : group.observations) {
            auto [entry, fresh] = entry_index[p].try_emplace(
                {o.date, o.store, o.unit, o.price_millicents, o.raw_name}, product.history.size());
            if (fresh) {
                PriceHistoryEntry fresh_entry;
                fresh_entry.date = o.date;
                fresh_entry.store = o.store;
                fresh_entry.unit = o.unit;
                fresh_entry.price_millicents = o.price_millicents;
                fresh_entry.raw_name = o.raw_name;
                product.history.push_back(std::move(fresh_entry));
            }
            PriceHistoryEntry& e = product.history[entry->second];
            ++e.occurrences;
            e.provenance.push_back(o.provenance);
        }
    }
    FoldedKeys fold;
    for (std::size_t p = 0; p < products.size(); ++p) {
        ProductPriceHistory& product = products[p];
        product.stores = sorted_without_case(std::move(stores[p]), fold);
        product.raw_names = sorted_without_case(std::move(names[p]), fold);
        // Newest first by (date, store, price, raw name), all descending; ties keep their order.
        std::stable_sort(product.history.begin(), product.history.end(),
                         [&](const PriceHistoryEntry& a, const PriceHistoryEntry& b) {
                             if (a.date != b.date) return a.date > b.date;
                             const auto& as = fold(a.store);
                             const auto& bs = fold(b.store);
                             if (as != bs) return as > bs;
                             if (a.price_millicents != b.price_millicents) {
                                 return a.price_millicents > b.price_millicents;
                             }
                             return fold(a.raw_name) > fold(b.raw_name);
                         });
        std::map<std::string, std::pair<Int128, std::int64_t>> totals;  // sum, occurrences
        std::map<std::string, UnitPriceSummary> units;
        for (const auto& e : product.history) {
            product.count += e.occurrences;
            if (e.date > product.latest_date) product.latest_date = e.date;
            auto [unit, fresh] = units.try_emplace(e.unit);
            if (fresh) {
                // The first entry of a unit in history order is its latest.
                unit->second = {e.unit, e.price_millicents, 0, e.price_millicents};
            }
            unit->second.lowest_millicents =
                std::min(unit->second.lowest_millicents, e.price_millicents);
            auto& [sum, count] = totals[e.unit];
            sum += static_cast<Int128>(e.price_millicents) * e.occurrences;
            count += e.occurrences;
        }
        for (auto& [name, unit] : units) {
            const auto& [sum, count] = totals[name];
            unit.average_millicents = rounded_mean(sum, count);
            product.units.push_back(unit);
        }
    }
    std::sort(products.begin(), products.end(),
              [](const ProductPriceHistory& a, const ProductPriceHistory& b) {
                  return a.product < b.product;
              });
    return products;
}

std::vector<ProductPriceHistory> product_price_history(Db& db, std::string_view query) {
    return fold_price_history(price_report(db, query));
}

nlohmann::json provenance_json(const PriceProvenance& p) {
    nlohmann::json out = {{"source_kind", p.source_kind},
                          {"source_id", p.source_id},
                          {"receipt_id", optional_json(p.receipt_id)},
                          {"transaction_id", optional_json(p.transaction_id)},
                          {"file_sha256", optional_json(p.file_sha256)},
                          {"extraction_id", optional_json(p.extraction_id)},
                          {"engine", optional_json(p.engine)},
                          {"model", optional_json(p.model)},
                          {"confidence_basis_points", optional_json(p.confidence_basis_points)},
                          {"quantity_milli", p.quantity_milli},
                          {"quantity_unit", p.quantity_unit},
                          {"effective_size_source", p.effective_size_source},
                          {"currency", p.currency},
                          {"href", p.href}};
    if (p.import_source) out["import_source"] = *p.import_source;
    return out;
}

nlohmann::json price_group_json(const PriceGroup& group) {
    nlohmann::json observations = nlohmann::json::array();
    for (const auto& o : group.observations) {
        observations.push_back({{"date", o.date},
                                {"price_millicents", o.price_millicents},
                                {"raw_name", o.raw_name},
                                {"provenance", provenance_json(o.provenance)}});
    }
    return {{"product", group.product},
            {"store", group.store},
            {"unit", group.unit},
            {"observations", std::move(observations)},
            {"count", group.count},
            {"raw_names", group.raw_names},
            {"lowest_millicents", group.lowest_millicents},
            {"average_millicents", group.average_millicents},
            {"latest_millicents", group.latest_millicents},
            {"latest_date", group.latest_date}};
}

nlohmann::json product_history_json(const ProductPriceHistory& product) {
    nlohmann::json units = nlohmann::json::array();
    for (const auto& u : product.units) {
        units.push_back({{"unit", u.unit},
                         {"lowest_millicents", u.lowest_millicents},
                         {"average_millicents", u.average_millicents},
                         {"latest_millicents", u.latest_millicents}});
    }
    nlohmann::json history = nlohmann::json::array();
    for (const auto& e : product.history) {
        nlohmann::json provenance = nlohmann::json::array();
        for (const auto& p : e.provenance) provenance.push_back(provenance_json(p));
        history.push_back({{"date", e.date},
                           {"store", e.store},
                           {"unit", e.unit},
                           {"price_millicents", e.price_millicents},
                           {"raw_name", e.raw_name},
                           {"occurrences", e.occurrences},
                           {"provenance", std::move(provenance)}});
    }
    return {{"product", product.product},     {"stores", product.stores},
            {"raw_names", product.raw_names}, {"units", std::move(units)},
            {"history", std::move(history)},  {"latest_date", product.latest_date},
            {"count", product.count}};
}

}  // namespace quorvanta::receipts
