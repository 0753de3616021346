/*
 * Turns the price lines found in the database into groups by product, store and unit, and folds
 * those groups into one history per product. Lines pass through kept_lines, which applies the
 * query and numbers the groups, then build_groups, which fills observations and computes figures,
 * then fold_groups, which merges equal observations. The full report chooses all groups, while the
 * paged form chooses only those of the products on the page, so the costly steps run on few lines.
 * These stages share one FoundPrices, whose older-purchase provenance is moved out while building,
 * so it serves a single build. The JSON functions at the end only reshape finished results.
 */
#include "receipts/prices/price_history.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/money.hpp"
#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"
#include "receipts/prices/price_sources.hpp"

namespace quorvanta::receipts {

namespace {

/// sum ÷ count to a whole number, halves away from zero.
std::int64_t rounded_mean(Int128 sum, Int128 count) {
    // Adding half the divisor before dividing rounds to nearest, and doubling both sides keeps
    // that half whole. For sum 5 and count 2 this is (10 + 2) / 4 = 3, and for sum -5 it is -3.
    // The count must be above zero.
    const Int128 magnitude = (2 * (sum < 0 ? -sum : sum) + count) / (2 * count);
    return static_cast<std::int64_t>(sum < 0 ? -magnitude : magnitude);
}

/// Case-folded sort keys, folded once per distinct text; a key stays where it is.
class FoldedKeys {
public:
    // The returned reference outlives later insertions, because an unordered_map does not move its
    // elements when it grows. The sorts below depend on this, as they hold pointers to many keys
    // at once.
    const std::string& operator()(std::string_view value) {
        // The lookup takes the view directly, so a string is built only for a text not met before.
        auto found = keys_.find(value);
        if (found == keys_.end()) {
            found = keys_.emplace(std::string(value), text::casefold(value)).first;
        }
        return found->second;
    }

private:
    std::unordered_map<std::string, std::string, PriceTextHash, std::equal_to<>> keys_;
};

/// Distinct texts sorted without case (ties by the text itself, so the order is stable).
std::vector<std::string> sorted_without_case(std::vector<std::string> values, FoldedKeys& fold) {
    // This exact sort puts equal texts side by side for unique, and also fixes the places that
    // later break ties. "milk", "Milk", "Apple" become Apple, Milk, milk; folded, the last two are
    // equal and keep that order.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::pair<const std::string*, std::size_t>> keys;  // folded text, place
    keys.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys.emplace_back(&fold(values[i]), i);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const int order = a.first->compare(*b.first);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    std::vector<std::string> sorted;
    sorted.reserve(values.size());
    // A place occurs once in the keys, so no string is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(values[key.second]));
    return sorted;
}

/// Three text numbers as one key.
struct TextTriple {
    std::uint32_t a = 0, b = 0, c = 0;
    bool operator==(const TextTriple&) const = default;
};

struct TextTripleHash {
    std::size_t operator()(const TextTriple& key) const {
        // The shifted parts overlap once numbers pass 16 bits, so different triples can share a
        // hash. That costs only time, since equality compares all three numbers.
        return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(key.a) << 32) ^
                                          (static_cast<std::uint64_t>(key.b) << 16) ^ key.c);
    }
};

/// The query as given (case-folded, trimmed) and in normalised form; each distinct product,
/// store and raw name is tested once.
class PriceQuery {
public:
    PriceQuery(std::string_view query_text, const PriceTextPool& pool)
        : folded_(text::trim(text::casefold(query_text))), pool_(pool) {
        // A blank query leaves both forms empty, and then keeps lets everything through. The pool
        // is held by reference and must outlive this object.
        if (!folded_.empty()) normalized_ = ledger::normalize_product(folded_);
    }

    bool keeps(std::uint32_t product, std::uint32_t store, std::uint32_t raw_name) {
        if (folded_.empty()) return true;
        // The false is a placeholder that is replaced at once when the triple is new; a repeated
        // triple gets the stored answer without building or folding text again.
        const auto [at, fresh] = kept_.try_emplace({product, store, raw_name}, false);
        if (fresh) {
            // The three texts are searched as one, so a query may run across them: "milk corner"
            // matches product "Milk" at store "Corner Shop".
            const std::string haystack =
                pool_[product] + " " + pool_[store] + " " + pool_[raw_name];
            // The normalised form is tried only when it is not empty, because searching for an
            // empty string succeeds everywhere and would keep all lines.
            at->second = text::casefold(haystack).find(folded_) != std::string::npos ||
                         (!normalized_.empty() && ledger::normalize_product(haystack).find(
                                                      normalized_) != std::string::npos);
        }
        return at->second;
    }

private:
    std::string folded_;
    std::string normalized_;
    const PriceTextPool& pool_;
    std::unordered_map<TextTriple, bool, TextTripleHash> kept_;
};

/// The observation a found line makes.
void fill_observation(FoundPrices& found, const FoundPriceLine& line, PriceObservation& o) {
    const PriceTextPool& pool = found.pool;
    o.price_millicents = line.price_millicents;
    o.raw_name = pool[line.raw_name];
    o.product = pool[line.product];
    o.unit = pool[line.unit];
    // A line without a receipt carries its own date and store, and its provenance was prepared
    // when it was read. That record is moved out, so the same line must not be filled a second
    // time.
    if (!line.receipt) {
        o.date = pool[line.date];
        o.store = pool[line.store];
        o.provenance = std::move(found.legacy[line.legacy]);
        return;
    }
    const CountedReceipt& receipt = *line.receipt;
    o.date = pool[receipt.date];
    o.store = pool[receipt.store];
    PriceProvenance& p = o.provenance;
    p.source_kind = pool[line.source_kind];
    p.source_id = "receipt_item:" + std::to_string(line.id);
    p.receipt_id = receipt.id;
    p.transaction_id = receipt.transaction_id;
    p.file_sha256 = receipt.file_sha256;
    p.extraction_id = line.extraction_id;
    // The extraction id is recorded even when no engine entry is found for it; engine and model
    // then stay unset.
    if (line.extraction_id) {
        const auto engine = found.engines.find(*line.extraction_id);
        if (engine != found.engines.end()) {
            p.engine = engine->second.first;
            p.model = engine->second.second;
        }
    }
    p.confidence_basis_points = line.confidence;
    p.quantity_milli = line.quantity_milli;
    p.quantity_unit = pool[line.quantity_unit];
    p.effective_size_source = pool[line.size_source];
    p.currency = pool[line.currency];
    p.href = "/receipts/" + std::to_string(receipt.id);
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    // An unset value becomes JSON null, so its key is still present for the reader.
    return value ? nlohmann::json(*value) : nlohmann::json();
}

/// One history entry's identity within its product: date, store, unit, price and raw name.
struct EntryKey {
    std::size_t product = 0;
    // These are views, so the strings they point at must neither move nor change while the key is
    // in a map.
    std::string_view date, store, unit, raw_name;
    std::int64_t price = 0;
    bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
    std::size_t operator()(const EntryKey& key) const {
        std::size_t h = std::hash<std::string_view>{}(key.raw_name);
        for (const auto part : {key.date, key.store, key.unit}) {
            // Multiplying between parts makes their order matter, so swapping the store and unit
            // texts normally gives another hash.
            h = h * 31 + std::hash<std::string_view>{}(part);
        }
        return h * 31 + std::hash<std::int64_t>{}(key.price) + key.product;
    }
};

/// The report folded by product; the groups' provenance records are moved into the entries.
std::vector<ProductPriceHistory> fold_groups(std::vector<PriceGroup> groups) {
    // The groups come by value because their provenance is moved out: product_price_history hands
    // over a temporary, while fold_price_history copies and leaves its caller's groups whole.
    std::vector<ProductPriceHistory> products;
    // Maps a product name to its index in products. Indexes are stored rather than pointers,
    // because products may reallocate as it grows.
    std::unordered_map<std::string_view, std::size_t> product_index;
    // The keys view the groups' observations, which stay in place while they are folded.
    std::unordered_map<EntryKey, std::size_t, EntryKeyHash> entry_index;
    // Both run parallel to products, so a new product must add one element to each of the three.
    std::vector<std::vector<std::string>> stores, names;
    for (auto& group : groups) {
        auto [at, added] = product_index.try_emplace(group.product, products.size());
        if (added) {
            ProductPriceHistory product;
            product.product = group.product;
            products.push_back(std::move(product));
            stores.emplace_back();
            names.emplace_back();
        }
        const std::size_t p = at->second;
        // Taken after the possible push_back, which could have left an earlier reference dangling.
        ProductPriceHistory& product = products[p];
        stores[p].push_back(group.store);
        for (const auto& name : group.raw_names) names[p].push_back(name);
        for (auto& o : group.observations) {
            // Two lines with the same product, date, store, unit, raw name and price give one
            // entry with two occurrences and two provenance records. A different price alone
            // starts a new entry.
            auto [entry, fresh] = entry_index.try_emplace(
                {p, o.date, o.store, o.unit, o.raw_name, o.price_millicents},
                product.history.size());
            if (fresh) {
                PriceHistoryEntry fresh_entry;
                // The texts are copied, not moved, because the key just stored still views them.
                // Provenance is not part of the key, so it can be moved.
                fresh_entry.date = o.date;
                fresh_entry.store = o.store;
                fresh_entry.unit = o.unit;
                fresh_entry.price_millicents = o.price_millicents;
                fresh_entry.raw_name = o.raw_name;
                product.history.push_back(std::move(fresh_entry));
            }
            PriceHistoryEntry& e = product.history[entry->second];
            ++e.occurrences;
            e.provenance.push_back(std::move(o.provenance));
        }
    }
    // Shared by all products, so a store name that appears under many of them is folded once.
    FoldedKeys fold;
    for (std::size_t p = 0; p < products.size(); ++p) {
        ProductPriceHistory& product = products[p];
        product.stores = sorted_without_case(std::move(stores[p]), fold);
        product.raw_names = sorted_without_case(std::move(names[p]), fold);
        // Newest first by (date, store, price, raw name), all descending; ties keep their order.
        struct SortKey {
            const PriceHistoryEntry* entry;
            const std::string* store;
            const std::string* raw_name;
            std::size_t place;
        };
        // The keys point into the history and the folded texts, so the history must stay untouched
        // until the sort is done.
        std::vector<SortKey> keys;
        keys.reserve(product.history.size());
        for (std::size_t i = 0; i < product.history.size(); ++i) {
            const auto& e = product.history[i];
            keys.push_back({&e, &fold(e.store), &fold(e.raw_name), i});
        }
        std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
            // Dates are written YYYY-MM-DD, so comparing them as text gives calendar order.
            if (int order = a.entry->date.compare(b.entry->date)) return order > 0;
            if (int order = a.store->compare(*b.store)) return order > 0;
            if (a.entry->price_millicents != b.entry->price_millicents) {
                return a.entry->price_millicents > b.entry->price_millicents;
            }
            if (int order = a.raw_name->compare(*b.raw_name)) return order > 0;
            // std::sort does not keep equal elements in order by itself; the original place does
            // that here.
            return a.place < b.place;
        });
        // Entries move only now, when the comparisons no longer need them.
        std::vector<PriceHistoryEntry> history;
        history.reserve(keys.size());
        for (const auto& key : keys) history.push_back(std::move(product.history[key.place]));
        product.history = std::move(history);
        std::map<std::string, std::pair<Int128, std::int64_t>> totals;  // sum, occurrences
        std::map<std::string, UnitPriceSummary> units;
        for (const auto& e : product.history) {
            product.count += e.occurrences;
            if (e.date > product.latest_date) product.latest_date = e.date;
            auto [unit, fresh] = units.try_emplace(e.unit);
            // This relies on the newest-first sort above. When several entries of a unit share the
            // newest date, the one sorted first gives the latest price: later store name, then
            // higher price.
            if (fresh) {
                // The first entry of a unit in history order is its latest.
                unit->second = {e.unit, e.price_millicents, 0, e.price_millicents};
            }
            unit->second.lowest_millicents =
                std::min(unit->second.lowest_millicents, e.price_millicents);
            auto& [sum, count] = totals[e.unit];
            // Weighted by occurrences: 300000 seen twice and 360000 seen once sum to 960000 over
            // 3, an average of 320000. The wide type is used before multiplying, so the product
            // itself does not overflow 64 bits.
            sum += static_cast<Int128>(e.price_millicents) * e.occurrences;
            count += e.occurrences;
        }
        // Averages wait until all entries are summed. Walking the map also puts the units in name
        // order.
        for (auto& [name, unit] : units) {
            const auto& [sum, count] = totals[name];
            unit.average_millicents = rounded_mean(sum, count);
            product.units.push_back(unit);
        }
    }
    // Names are distinct after the merge above, so no tie-break is needed.
    std::sort(products.begin(), products.end(),
              [](const ProductPriceHistory& a, const ProductPriceHistory& b) {
                  return a.product < b.product;
              });
    return products;
}

/// The lines a query keeps, each with its group: groups are numbered in order of first
/// appearance by (product, store, unit) and named by their product, or by the raw name of
/// their first line when the product is empty.
struct KeptLines {
    // The pointers lead into FoundPrices::lines, so that object must outlive this one and its
    // lines must not be added to or removed.
    std::vector<std::pair<const FoundPriceLine*, std::size_t>> lines;  ///< line, group
    std::vector<std::uint32_t> group_products;
};

KeptLines kept_lines(const FoundPrices& found, std::string_view query_text) {
    PriceQuery query(query_text, found.pool);
    KeptLines kept;
    std::unordered_map<TextTriple, std::size_t, TextTripleHash> index;  // product, store, unit
    for (const auto& line : found.lines) {
        // A receipt line takes its store from the receipt, an older purchase from the line itself;
        // build_groups makes the same choice.
        const std::uint32_t store = line.receipt ? line.receipt->store : line.store;
        if (!query.keeps(line.product, store, line.raw_name)) continue;
        // The number offered is the next free index of group_products, so a group's number is also
        // its place in that vector. It is used up only when the triple is new.
        const auto [at, added] =
            index.try_emplace({line.product, store, line.unit}, kept.group_products.size());
        if (added) {
            kept.group_products.push_back(found.pool[line.product].empty() ? line.raw_name
                                                                           : line.product);
        }
        kept.lines.emplace_back(&line, at->second);
    }
    return kept;
}

/// The price groups of the kept lines whose group is chosen, sorted as the report is.
std::vector<PriceGroup> build_groups(FoundPrices& found, const KeptLines& kept,
                                     const std::vector<bool>& chosen) {
    // Marks a kept group that has no place in the result yet. Numbers from kept_lines cover all
    // groups, while the result holds only chosen ones, so place translates between the two.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<PriceGroup> groups;
    std::vector<std::size_t> place(kept.group_products.size(), NONE);
    std::vector<std::vector<std::uint32_t>> group_names;
    for (const auto& [line, kept_group] : kept.lines) {
        if (!chosen[kept_group]) continue;
        if (place[kept_group] == NONE) {
            // The size is read before the group is added, which makes it the new group's index.
            place[kept_group] = groups.size();
            PriceGroup& group = groups.emplace_back();
            // When the product is empty this name is a raw name, while the observations themselves
            // keep the empty product.
            group.product = found.pool[kept.group_products[kept_group]];
            group.store = found.pool[line->receipt ? line->receipt->store : line->store];
            group.unit = found.pool[line->unit];
            group_names.emplace_back();
        }
        const std::size_t g = place[kept_group];
        fill_observation(found, *line, groups[g].observations.emplace_back());
        // Names are gathered as pool numbers, so repeats are dropped by comparing integers before
        // strings are copied.
        group_names[g].push_back(line->raw_name);
    }
    FoldedKeys fold;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        PriceGroup& group = groups[g];
        Int128 sum = 0;
        const PriceObservation* latest = nullptr;
        // A group is created together with its first observation, so front() exists here, latest
        // is set by the loop, and the count given to rounded_mean is at least one.
        group.lowest_millicents = group.observations.front().price_millicents;
        for (const auto& o : group.observations) {
            sum += o.price_millicents;
            group.lowest_millicents = std::min(group.lowest_millicents, o.price_millicents);
            // The strict comparison keeps the first one found when several observations share the
            // newest date.
            if (!latest || o.date > latest->date) latest = &o;
        }
        group.count = static_cast<std::int64_t>(group.observations.size());
        group.average_millicents = rounded_mean(sum, group.count);
        group.latest_millicents = latest->price_millicents;
        group.latest_date = latest->date;
        auto& ids = group_names[g];
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<std::string> names;
        names.reserve(ids.size());
        for (const auto id : ids) names.push_back(found.pool[id]);
        group.raw_names = sorted_without_case(std::move(names), fold);
    }
    // Groups with equal product and lowest price stay in order of first appearance, which the
    // stable sort preserves.
    std::stable_sort(groups.begin(), groups.end(), [](const PriceGroup& a, const PriceGroup& b) {
        if (a.product != b.product) return a.product < b.product;
        return a.lowest_millicents < b.lowest_millicents;
    });
    return groups;
}

}  // namespace

std::vector<PriceGroup> price_report(Db& db, std::string_view query_text) {
    FoundPrices found = read_price_lines(db);
    // The kept lines point into found, so both must live until the groups are built.
    const KeptLines kept = kept_lines(found, query_text);
    return build_groups(found, kept, std::vector<bool>(kept.group_products.size(), true));
}

std::vector<ProductPriceHistory> fold_price_history(const std::vector<PriceGroup>& groups) {
    return fold_groups(groups);
}

std::vector<ProductPriceHistory> product_price_history(Db& db, std::string_view query) {
    // The report is a temporary, so its groups are moved into the fold without a copy.
    return fold_groups(price_report(db, query));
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
    // Unlike the optional values above, this key is left out altogether when unset, not written as
    // null.
    if (p.import_source) out["import_source"] = *p.import_source;
    return out;
}

nlohmann::json price_group_json(const PriceGroup& group) {
    nlohmann::json observations = nlohmann::json::array();
    for (const auto& o : group.observations) {
        // Store and unit are not repeated here, since the group object carries them for all its
        // observations.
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
        // The list holds one record per occurrence, in the order the fold met them.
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

ProductPricePage product_price_page(Db& db, std::string_view query_text, std::int64_t page,
                                    std::int64_t per_page) {
    // Everything is read and filtered even for one page, because the totals need all matching
    // products; only the building and folding are limited.
    FoundPrices found = read_price_lines(db);
    const KeptLines kept = kept_lines(found, query_text);
    // The products by name, each with the groups it names.
    std::map<std::string_view, std::vector<std::size_t>> products;
    // Keyed by the same names that fold_groups merges on, and the map sorts them as that function
    // does, so a slice of this map matches a slice of the full history.
    for (std::size_t g = 0; g < kept.group_products.size(); ++g) {
        products[found.pool[kept.group_products[g]]].push_back(g);
    }
    ProductPricePage shown;
    shown.total = static_cast<std::int64_t>(products.size());
    // Division rounded up: 45 products at 20 a page give (45 + 19) / 20 = 3 pages, and no products
    // still give one. per_page must be at least 1.
    shown.pages = std::max<std::int64_t>(1, (shown.total + per_page - 1) / per_page);
    shown.page = std::clamp<std::int64_t>(page, 1, shown.pages);
    std::vector<bool> chosen(kept.group_products.size(), false);
    auto product = products.begin();
    // For page 3 of those 45 the start is 40, leaving five products to show. With no products the
    // start is 0, which is already the end.
    std::advance(product, std::min(shown.total, (shown.page - 1) * per_page));
    for (std::int64_t n = 0; n < per_page && product != products.end(); ++n, ++product) {
        // All groups of a product are chosen together, so its stores, units and counts come out
        // the same as in the full history.
        for (const auto g : product->second) chosen[g] = true;
    }
    shown.products = fold_groups(build_groups(found, kept, chosen));
    return shown;
}

}  // namespace quorvanta::receipts
