#pragma once
/// Why a category's spending peaked: its typical closed month against its largest one, the
/// transactions that made the peak, and for groceries whether repeat products cost more.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "insights/reports.hpp"

namespace quorvanta::insights {

struct PeakContributor {
    std::int64_t transaction_id = 0;
    std::string category;
    std::string date;
    std::string merchant;  ///< display form
    std::string merchant_raw;
    std::int64_t amount_cents = 0;  ///< magnitude
    std::optional<double> share;    ///< of the peak month's category total
    std::string description;

    nlohmann::json to_json() const;
};

struct CategoryDiagnostic {
    std::string category;
    bool essential = false;
    std::int64_t typical_monthly_cents = 0;
    std::int64_t typical_transaction_count = 0;
    std::int64_t typical_transaction_cents = 0;
    std::string peak_month;  ///< YYYY-MM
    std::string peak_name;   ///< Jan to Dec
    std::int64_t peak_cents = 0;
    std::int64_t peak_transaction_count = 0;
    std::int64_t peak_transaction_cents = 0;
    std::int64_t peak_difference_cents = 0;
    std::optional<double> peak_ratio;
    std::optional<double> count_ratio;
    std::optional<double> ticket_ratio;
    std::string driver;
    bool material_outlier = false;
    std::string source;
    std::vector<PeakContributor> contributors;
    std::optional<double> top_contributor_share;

    nlohmann::json to_json() const;
};

struct PriceIncrease {
    std::string product;
    std::string unit;
    std::int64_t peak_price_millicents = 0;
    std::int64_t prior_price_millicents = 0;
    std::optional<double> change_rate;
};

struct GroceryPriceDrivers {
    std::int64_t comparable_products = 0;
    std::vector<PriceIncrease> price_increases;  ///< at most five
    std::string source;

    nlohmann::json to_json() const;
};

/// One dated price of a product in one unit, as often as it was observed.
struct PriceObservation {
    std::string product;
    std::string unit;
    std::string date;  ///< YYYY-MM-DD
    std::int64_t price_millicents = 0;
    std::int64_t occurrences = 1;
};

/*
** The diagnostic of every matrix category with spending in a closed month, by name; material
** outliers carry the contributors of their peak month. `essential` names the active categories
** marked essential. Reads transactions and linked receipt items.
*/
std::map<std::string, CategoryDiagnostic> _category_spending_diagnostics(
    Db& db, const AnnualReport& report, const std::vector<const ReportMonth*>& closed_months,
    const std::map<std::string, bool>& essential);

/// The largest expense allocations of a category in a YYYY-MM month (at most 8), described by
/// their receipt items or note. `category_total_cents` is the month's category total.
std::vector<PeakContributor> _category_peak_contributors(Db& db, const std::string& category,
                                                         const std::string& month,
                                                         std::int64_t category_total_cents);

/*
** Repeat products priced higher in the peak month than before it, from the price history of the
** closed months (`closed` YYYY-MM). Pure over the observations given.
*/
GroceryPriceDrivers _grocery_price_drivers(const std::vector<PriceObservation>& observations,
                                           const std::string& peak_month,
                                           const std::vector<std::string>& closed);

}  // namespace quorvanta::insights
