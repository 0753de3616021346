/*
 * Sums the closed months into one shared Basis, derives the savings, essential-spending, category,
 * grocery-price and income figures, then lets a series of card builders append to one vector.
 * build_financial_insights fixes that sequence: the diagnostics, category analysis and income
 * profile must be filled before the builders that read them run. A card's place comes from the
 * order number its builder gives it, not from the call sequence: attention cards use 0 to 14,
 * setup 10 and 12, opportunity 18 to 35 and steady 80 to 90. Ratios are optional and stay empty
 * where no usable divisor exists, and the to_json methods write such gaps as null.
 */
#include "insights/insight_cards/financial_insights.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/rounding.hpp"
#include "insights/insight_cards/insight_text.hpp"
#include "insights/insight_cards/price_observations.hpp"
#include "insights/status_cards.hpp"
#include "ledger/categories/categories.hpp"

namespace quorvanta::insights {

namespace {

/// A top income source at or above this share is a concentration.
constexpr double CONCENTRATED_SHARE = 0.6666666666666666;
/// Monthly income varying by this much or more is variable.
constexpr double VARIABLE_INCOME = 0.15;
/// A peak month this far above the closed-month average stands out.
constexpr double SPENDING_PEAK_RATIO = 0.2;
/// Outlier cards shown, and contributors listed on each.
constexpr std::size_t OUTLIER_CARDS = 3;
constexpr std::size_t CONTRIBUTORS_SHOWN = 5;
// How many contributors the card's sentence names. The list attached to the same card runs longer,
// up to CONTRIBUTORS_SHOWN, so the two limits can be changed independently.
constexpr std::size_t CONTRIBUTORS_NAMED = 3;

// An empty optional becomes JSON null, so a reader can tell a figure that could not be computed
// from a real zero.
nlohmann::json optional_json(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json optional_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}
// Amounts that fit 64 bits stay JSON numbers and larger ones become text, because the JSON
// library's integers hold no more than 64 bits. Readers of the two six-month fields therefore have
// to accept either type.
nlohmann::json money_json(Int128 cents) {
    if (cents >= INT64_MIN && cents <= INT64_MAX) return static_cast<std::int64_t>(cents);
    return integer_text(cents);
}

// Converts both sides before dividing, since integer division would drop the fraction: 1,500 over
// 6,000 gives 0.25, not 0. Zero is the only denominator refused here; a caller that needs a
// positive one tests for it first, as the savings rate does.
std::optional<double> fraction(Int128 numerator, Int128 denominator) {
    if (denominator == 0) return std::nullopt;
    return static_cast<double>(static_cast<long double>(numerator) /
                               static_cast<long double>(denominator));
}

// Fills each card field except the contributor list and its label, which outlier_cards sets
// afterwards. Everything after the order number is text matched by position, so the compiler will
// not notice two swapped arguments. Leaving out the last argument means the target needs no value,
// as with the overview page.
InsightCard _item(int order, std::string state, std::string area, std::string title,
                  std::string metric, std::string metric_label, std::string detail,
                  std::string equation, std::string target, std::string action,
                  std::optional<std::string> target_value = std::nullopt) {
    InsightCard card;
    card.order = order;
    card.state = std::move(state);
    card.area = std::move(area);
    card.title = std::move(title);
    card.metric = std::move(metric);
    card.metric_label = std::move(metric_label);
    card.detail = std::move(detail);
    card.equation = std::move(equation);
    card.target = std::move(target);
    card.target_value = std::move(target_value);
    card.action = std::move(action);
    return card;
}

std::string plural_s(std::int64_t count) { return count == 1 ? "" : "s"; }

// Totals over the months that have transactions and are reconciled. The two vectors run in
// parallel and keep the report's month order, which the income profile relies on when it compares
// early with recent months. The pointers lead into the report's own month list, so that list must
// not change while a Basis is in use.
struct Basis {
    std::vector<const ReportMonth*> closed;
    std::vector<std::string> closed_keys;
    std::int64_t income = 0;
    std::int64_t spending = 0;
    std::int64_t net() const { return income - spending; }
    std::int64_t months() const { return static_cast<std::int64_t>(closed.size()); }
};

// Adds exactly one card. With no closed month, or with cleanup work left, it takes order 0 and
// leads the list; otherwise it takes order 80 and falls among the steady ones.
void confidence_card(const AnnualReport& report, const Basis& basis,
                     std::vector<InsightCard>& cards) {
    const std::int64_t n = basis.months();
    if (n == 0) {
        cards.push_back(
            _item(0, "attention", "Analysis confidence",
                  "Close a ledger month before trusting trends", "0 months", "analysis basis",
                  "Insights exclude open and current months so incomplete imports do not look like "
                  "savings or spending changes.",
                  "closed ledger months with activity = 0", "overview", "Review month close"));
        return;
    }
    // The bucket is recognised by its name alone. When no ranked category carries that name the
    // pointer stays null and the part about uncategorized expenses is skipped.
    const RankedCategory* uncategorized = nullptr;
    for (const auto& ranked : report.ranked_categories) {
        if (ranked.name == "Uncategorized") uncategorized = &ranked;
    }
    std::vector<std::string> parts;
    if (uncategorized && uncategorized->transaction_count > 0) {
        parts.push_back(counted(uncategorized->transaction_count, "uncategorized expense row") +
                        " (" + _money(uncategorized->total) + ")");
    }
    if (report.unclassified_inflow_count > 0) {
        parts.push_back(counted(report.unclassified_inflow_count, "unclassified inflow"));
    }
    // Completed active months that did not enter the averages: 7 completed and 5 averaged leave 2
    // open. The floor at zero covers a report that averages more months than it counts as
    // completed, where the difference would turn negative.
    const std::int64_t open =
        std::max<std::int64_t>(0, report.calendar_completed_active_months - report.average_months);
    if (open > 0) parts.push_back(counted(open, "completed active month") + " still open");
    const std::string metric = std::to_string(n) + " months";
    const std::string equation = "analysis basis = " + counted(n, "closed ledger month");
    // Any single finding is enough for the attention card. The findings are joined with semicolons
    // in the order they were gathered, and the separator is left out before the first.
    if (!parts.empty()) {
        std::string detail;
        for (const auto& part : parts) detail += (detail.empty() ? "" : "; ") + part;
        cards.push_back(_item(0, "attention", "Analysis confidence",
                              "Finish the data cleanup first", metric, "trusted basis",
                              detail + ". Clean data makes every later comparison more reliable.",
                              equation, "overview", "Review the ledger"));
        return;
    }
    cards.push_back(_item(80, "steady", "Analysis confidence", "The comparison basis is closed",
                          metric, "trusted basis",
                          "No uncategorized expenses, unclassified inflows, or open completed "
                          "months were found in this view.",
                          equation, "overview", "Open overview"));
}

// Adds exactly one card, picked by how many months the unreserved money would last. The gap
// arrives already floored at zero, so the sentences that quote it never show a negative amount.
void emergency_card(const ledger::EmergencyFundSummary& emergency, Int128 gap,
                    std::vector<InsightCard>& cards) {
    const std::string area = "Emergency resilience";
    // An empty runway means there is nothing to divide, so this returns before the value is read
    // and asks for setup instead.
    if (!emergency.runway_months) {
        cards.push_back(_item(10, "setup", area, "Define the emergency-capital basis", "Not ready",
                              "runway",
                              "Mark essential categories and maintain liquid-account balances "
                              "before using this signal.",
                              "runway = unreserved liquid ÷ average essential spending",
                              "emergency", "Configure emergency planning"));
        return;
    }
    const double runway = *emergency.runway_months;
    // This rounded text is for display only. The branches below compare the unrounded runway, so
    // 5.96 months is shown as 6.0 but still gets the card for less than six.
    const std::string months = fixed_decimals(runway, 1);
    const std::string equation = _money(emergency.unreserved_cents) + " ÷ " +
                                 _money(emergency.monthly_essential_cents) + "/mo = " + months +
                                 " months";
    // Each branch sets only what differs: order, state, title and detail. The metric, its label,
    // the equation and the action are passed empty and filled once after the branches, so a new
    // branch gets them without repeating them.
    InsightCard card;
    if (runway < 1) {
        card = _item(5, "attention", area, "Unreserved liquidity is below one month", "", "",
                     "A six-month planning reference would require another " + _money(gap) +
                         ". Your own target should reflect job stability, insurance, and "
                         "household needs.",
                     "", "emergency", "");
    } else if (runway < 6) {
        card = _item(20, "opportunity", area, "Build the liquid buffer toward your target", "", "",
                     "The gap to the displayed six-month reference is " + _money(gap) +
                         ". Reserved sinking-fund money is excluded from this runway.",
                     "", "emergency", "");
    } else {
        card = _item(90, "steady", area, "Liquid runway clears the planning reference", "", "",
                     "This is based on current unreserved cash and essential spending from closed "
                     "ledger months; revisit it when either changes.",
                     "", "emergency", "");
    }
    card.metric = months + " mo";
    card.metric_label = "essential runway";
    card.equation = equation;
    card.action = "Review emergency capital";
    cards.push_back(std::move(card));
}

// Adds at most one card. Without closed months it adds none, because confidence_card already
// reports that situation.
void cash_flow_card(const Basis& basis, std::int64_t positive, std::int64_t one_point,
                    std::optional<double> savings_rate, std::vector<InsightCard>& cards) {
    if (basis.months() == 0) return;
    // The savings rate is computed only for positive income, so returning here also keeps an empty
    // rate, and a division by zero income, out of the equation text further down.
    if (basis.income <= 0) {
        cards.push_back(_item(6, "attention", "Income baseline",
                              "No reliable income was classified", "$0", "closed-month income",
                              "Savings rate, income cadence, and income concentration require "
                              "inflows classified as income in a closed ledger month.",
                              "income baseline = sum of classified income in closed ledger months",
                              "overview", "Review income classifications"));
        return;
    }
    // Looks at single months because a healthy total can hide a losing one: nets of +500 and −200
    // sum to +300, yet the second month ran short and the card becomes an opportunity with order
    // 25.
    const bool any_negative = std::any_of(basis.closed.begin(), basis.closed.end(),
                                          [](const ReportMonth* m) { return m->net < 0; });
    int order = 85;
    std::string state = "steady", title = "Every closed month kept a positive margin";
    // The overall deficit is tested before the single months, so a year that lost money in total
    // is reported as attention and not as a matter of smoothing.
    if (basis.net() < 0) {
        order = 8, state = "attention", title = "Closed-month spending exceeds income";
    } else if (any_negative) {
        order = 25, state = "opportunity", title = "Smooth the negative-cash-flow months";
    }
    cards.push_back(_item(
        order, state, "Cash-flow margin", title, _percent(savings_rate),
        "closed-month savings rate",
        std::to_string(positive) + " of " + std::to_string(basis.months()) +
            " closed ledger months finished at or above zero. One additional percentage point of "
            "average income is about " +
            _money(one_point) + " per year.",
        "(" + _money(basis.income) + " income − " + _money(basis.spending) + " spending) ÷ " +
            _money(basis.income) + " = " + _percent(savings_rate),
        "overview", "Inspect monthly cash flow"));
}

// Adds up to two cards that do not depend on each other: one on how much the largest source
// contributes, one on how much monthly income moves. An empty profile adds neither.
void income_cards(const IncomeProfile& profile, std::int64_t closed_income,
                  std::vector<InsightCard>& cards) {
    if (!profile.sources.empty()) {
        const IncomeSource& top = profile.sources.front();
        // The sources arrive sorted by total, largest first, so the front one carries the highest
        // share. The comparison includes the limit itself: 4,000 of 6,000 is two thirds and
        // already counts as concentrated.
        const bool concentrated = top.share >= CONCENTRATED_SHARE;
        const std::string events = std::to_string(top.payment_count);
        std::string deposits;
        // Deposits outnumber pay events only when several arrived on one date. With 26 deposits on
        // 24 dates the sentence explains the grouping; with equal counts it would say nothing new
        // and is left out.
        if (top.deposit_count > top.payment_count) {
            deposits = " " + std::to_string(top.deposit_count) +
                       " same-source deposits were grouped into " + events + " dated pay events.";
        }
        std::string cadence = "Observed cadence is " + top.cadence;
        // Names the months in which this source paid more often than its usual count, such as a
        // third payday for someone paid every two weeks, so that a high month is not read as a
        // raise.
        if (!top.above_typical_months.empty()) {
            std::string months;
            for (const auto& m : top.above_typical_months)
                months += (months.empty() ? "" : ", ") + m;
            cadence += " with above-typical payment counts in " + months + ".";
        } else {
            cadence += ".";
        }
        cards.push_back(_item(
            concentrated ? 18 : 86, concentrated ? "opportunity" : "steady", "Income resilience",
            concentrated ? "Classified inflows are concentrated in one source"
                         : "Classified inflows are distributed across sources",
            _percent(top.share), "from " + top.name,
            events + " dated pay events averaged " + _money(top.average_payment_cents) + "." +
                deposits + " " + cadence +
                " Treat above-typical pay months as timing variance rather than permanent monthly "
                "income. Quorvanta cannot tell wages from contributions or reimbursements unless "
                "the ledger labels them accordingly.",
            _money(top.total_cents) + " ÷ " + _money(closed_income) +
                " closed-month income = " + _percent(top.share),
            "income", "Review income engineering"));
    }
    // The variation exists only with at least two closed months and a positive average. The range
    // and the average-minus-median figure are set whenever there is a closed month, so the zero
    // fallbacks below merely satisfy the optional type.
    if (profile.monthly_variation) {
        const bool variable = *profile.monthly_variation >= VARIABLE_INCOME;
        std::string shift;
        // A shift exists only from four closed months on. The amount is printed without its sign
        // and the direction is carried by the word: −20,000 cents becomes a $200 amount followed
        // by "below".
        if (profile.baseline_shift_cents) {
            const std::int64_t s = *profile.baseline_shift_cents;
            shift = " The recent-half median is " + _money(s < 0 ? -s : s) +
                    (s < 0 ? " below" : " above") + " the early-half median.";
        }
        cards.push_back(_item(
            variable ? 22 : 87, variable ? "opportunity" : "steady", "Income predictability",
            variable ? "Budget from the median, not the high months"
                     : "Monthly income is relatively predictable",
            fixed_decimals(*profile.monthly_variation * 100.0, 1) + "%", "monthly variation",
            "The closed-month range is " + _money(profile.income_range_cents.value_or(0)) +
                ". The average sits " + _money(profile.average_minus_median_cents.value_or(0)) +
                " above the median; that difference can reflect bonuses, irregular income, or "
                "extra-paycheck timing." +
                shift,
            "monthly variation = population standard deviation ÷ average monthly income", "income",
            "Review income engineering"));
    }
}

// Adds at most one card: a request to classify, or the first category that qualifies. When no
// category does, it adds nothing.
void spending_choice_card(const FinancialInsights& result, std::vector<InsightCard>& cards) {
    // With no essential flag set at all, every category would pass as nonessential, so rent could
    // be offered as a saving. Asking for the classification comes first.
    if (result.essential_categories == 0) {
        cards.push_back(
            _item(12, "setup", "Spending choices", "Classify categories for emergency planning",
                  "Not classified", "runway basis",
                  "Essential flags determine the emergency-spending baseline and "
                  "category labels. Outlier detection still evaluates every category, "
                  "including required spending.",
                  "emergency baseline = average spending in categories marked essential",
                  "emergency", "Classify categories"));
        return;
    }
    // The analysis keeps the report's ranking, so the first entry that passes the filter is the
    // highest-ranked nonessential one, and the return inside the loop stops there. Uncategorized
    // spending is passed over because it does not name a choice, and a category without a positive
    // average offers nothing to reduce.
    for (const auto& entry : result.category_analysis) {
        const RankedCategory& c = entry.ranked;
        if (entry.essential || c.name == "Uncategorized" || !c.average || *c.average <= 0) continue;
        // An entry that gets this far normally has its scenario already; the fallback applies the
        // same formula. The yearly figure multiplies the rounded monthly one: an average of 12,348
        // cents gives 1,235 a month and 14,820 a year. It is widened to 128 bits first so that the
        // multiplication cannot overflow.
        const std::int64_t scenario = entry.ten_percent_monthly_cents.value_or(
            static_cast<std::int64_t>(divide_half_even(*c.average, 10)));
        cards.push_back(_item(
            35, "opportunity", "Spending choices", "Review " + c.name, _money(*c.average),
            "per closed month",
            "It is the largest category currently marked nonessential. A neutral 10% scenario "
            "would change monthly margin by " +
                _money(scenario) + " (" + _money(Int128{scenario} * 12) + " annualized).",
            _money(*c.average) + "/mo × 10% = " + _money(scenario) + "/mo", "category",
            "Inspect transactions", c.name));
        return;
    }
}

// Returns a sentence with a leading space, ready to be appended to an outlier card's detail. The
// three cases run from strongest evidence to weakest: prices rose, prices were compared without a
// rise, or there was too little to compare.
std::string price_part(const GroceryPriceDrivers& drivers) {
    // The first increase is quoted as the largest, so this text depends on the list being ordered
    // with the largest rise in front.
    if (!drivers.price_increases.empty()) {
        const PriceIncrease& first = drivers.price_increases.front();
        const auto n = static_cast<std::int64_t>(drivers.price_increases.size());
        return " Item history found " + counted(n, "repeat product") +
               " at least 10% above prior comparable prices; the largest was " + first.product +
               " at " + _millicents(first.peak_price_millicents) + " versus " +
               _millicents(first.prior_price_millicents) + " per " + first.unit + ".";
    }
    if (drivers.comparable_products > 0) {
        return " " + std::to_string(drivers.comparable_products) +
               " repeat product price comparison" + plural_s(drivers.comparable_products) +
               " did not show a 10%+ same-product increase, so purchase count or basket mix is "
               "the stronger lead.";
    }
    return " There is not enough comparable receipt-item history to distinguish price changes "
           "from premium substitutions yet.";
}

// Adds up to three cards, one for each category whose diagnostic is marked a material outlier. The
// pointers lead into the map inside result, which must not be changed while they are held.
void outlier_cards(const FinancialInsights& result, std::vector<InsightCard>& cards) {
    std::vector<const CategoryDiagnostic*> outliers;
    for (const auto& [name, d] : result.category_diagnostics) {
        if (d.material_outlier) outliers.push_back(&d);
    }
    // The largest rise in money comes first and an earlier peak month breaks a tie. If both agree,
    // the stable sort keeps the map's order, which is by category name, so the cut to three cards
    // gives the same result on each run.
    std::stable_sort(outliers.begin(), outliers.end(), [](auto* a, auto* b) {
        if (a->peak_difference_cents != b->peak_difference_cents) {
            return a->peak_difference_cents > b->peak_difference_cents;
        }
        return a->peak_month < b->peak_month;
    });
    if (outliers.size() > OUTLIER_CARDS) outliers.resize(OUTLIER_CARDS);
    for (const CategoryDiagnostic* d : outliers) {
        // The ratio compares the peak with the typical month, so subtracting one leaves the rise:
        // 1.35 becomes 35% higher. A missing ratio counts as 1.0 and shows as 0%.
        const double rise = d->peak_ratio.value_or(1.0) - 1.0;
        std::string contributors;
        if (!d->contributors.empty()) {
            std::string list;
            double share = 0;
            std::size_t k = 0;
            // k outlives the loop because the sentence states how many transactions were really
            // named, which is fewer than three for a short list. Shares are fractions of the peak
            // month's category spending: 0.4, 0.2 and 0.1 read as "The top 3 explain 70.0%". A
            // missing share adds nothing to the sum.
            for (; k < d->contributors.size() && k < CONTRIBUTORS_NAMED; ++k) {
                const PeakContributor& c = d->contributors[k];
                list += (list.empty() ? "" : "; ") + c.merchant + " " + _money(c.amount_cents);
                share += c.share.value_or(0);
            }
            contributors = " Largest recorded transactions: " + list + ". The top " +
                           std::to_string(k) + " explain " + fixed_decimals(share * 100.0, 1) +
                           "% of " + d->peak_name + " " + d->category + " spending.";
        }
        // A rise in an essential category ranks as attention at 14, ahead of the other outliers at
        // 32. The month key goes in as target value so the action can open the peak month, and the
        // grocery price sentence is added for the category named Groceries alone.
        InsightCard card = _item(
            d->essential ? 14 : 32, d->essential ? "attention" : "opportunity",
            d->essential ? "Essential-spending variance" : "Category variance",
            d->category + " category rose above its typical month",
            "+" + _money(d->peak_difference_cents), "above the typical " + d->peak_name,
            d->peak_name + " was " + _money(d->peak_cents) + " across " +
                counted(d->peak_transaction_count, "transaction") + ", versus a " +
                _money(d->typical_monthly_cents) + " closed-month median (" +
                fixed_decimals(rise * 100.0, 0) + "% higher). " + d->driver +
                ": the peak average transaction was " + _money(d->peak_transaction_cents) +
                ", versus a typical " + _money(d->typical_transaction_cents) + "." + contributors +
                (d->category == "Groceries" ? price_part(result.grocery_price_drivers) : ""),
            "(" + _money(d->peak_cents) + " − " + _money(d->typical_monthly_cents) + ") ÷ " +
                _money(d->typical_monthly_cents) + " = " + fixed_decimals(rise * 100.0, 1) + "%",
            "month", "Inspect " + d->peak_name, d->peak_month);
        // Copies the contributors in the diagnostic's order, including those the detail text
        // already names, so the list can be read without the sentence.
        for (std::size_t i = 0; i < d->contributors.size() && i < CONTRIBUTORS_SHOWN; ++i) {
            card.contributors.push_back(d->contributors[i]);
        }
        card.contributor_label = "What made " + d->peak_name + " stand out";
        cards.push_back(std::move(card));
    }
}

// Adds one card comparing the highest closed month with the average. A single month would only be
// compared with itself, and without positive spending there is no average to measure against, so
// both cases add none.
void stability_card(const Basis& basis, std::vector<InsightCard>& cards) {
    if (basis.months() < 2 || basis.spending <= 0) return;
    const auto average =
        static_cast<std::int64_t>(divide_half_even(basis.spending, basis.months()));
    // Starts from the first month and moves only on a strictly higher amount, so the earliest of
    // several equal peaks is the one named.
    const ReportMonth* peak = basis.closed.front();
    for (const ReportMonth* m : basis.closed) {
        if (m->spending > peak->spending) peak = m;
    }
    const std::int64_t difference = peak->spending - average;
    // Months of 1,000, 1,000 and 1,600 average 1,200, so the peak lies 400 above and the ratio is
    // 0.33, past the 0.2 limit. The zero test matters even though spending is positive here: one
    // cent spread over three months rounds to an average of zero.
    const double ratio =
        average == 0 ? 0.0 : static_cast<double>(difference) / static_cast<double>(average);
    const bool stands_out = ratio >= SPENDING_PEAK_RATIO;
    cards.push_back(_item(stands_out ? 30 : 88, stands_out ? "opportunity" : "steady",
                          "Spending stability",
                          stands_out ? "Inspect the " + peak->name + " spending peak"
                                     : std::string("Monthly spending is relatively stable"),
                          "+" + _money(difference), "above the closed-month average",
                          peak->name + " spending was " + _money(peak->spending) +
                              ", compared with the " + _money(average) + " closed-month average (" +
                              fixed_decimals(ratio * 100.0, 0) + "% higher).",
                          "(" + _money(peak->spending) + " − " + _money(average) + ") ÷ " +
                              _money(average) + " = " + fixed_decimals(ratio * 100.0, 1) + "%",
                          "month", "Open " + peak->name + " transactions", peak->key));
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::json contributors_json(const std::vector<PeakContributor>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : list) out.push_back(c.to_json());
    return out;
}

}  // namespace

// The nested braces are lists of pairs that start with a string, which the JSON library turns into
// an object. The two optional texts are written as null when unset, so the same keys are present
// on each card.
nlohmann::json InsightCard::to_json() const {
    return {{"order", order},
            {"state", state},
            {"area", area},
            {"title", title},
            {"metric", metric},
            {"metric_label", metric_label},
            {"detail", detail},
            {"equation", equation},
            {"target", target},
            {"target_value", target_value ? nlohmann::json(*target_value) : nlohmann::json()},
            {"action", action},
            {"contributors", contributors_json(contributors)},
            {"contributor_label",
             contributor_label ? nlohmann::json(*contributor_label) : nlohmann::json()}};
}

// Follows the pointers in active_months, so the report this result was built from must still exist
// when it is called. Each diagnostic appears twice in the output: inside its category's analysis
// entry and in a separate object keyed by name.
nlohmann::json FinancialInsights::to_json() const {
    nlohmann::json cards = nlohmann::json::array();
    for (const auto& card : items) cards.push_back(card.to_json());
    nlohmann::json analysis = nlohmann::json::array();
    for (const auto& entry : category_analysis) {
        const RankedCategory& r = entry.ranked;
        // Uses find because this method is const and the lookup must not add entries. A category
        // without a diagnostic gets null.
        const auto diagnostic = category_diagnostics.find(r.name);
        analysis.push_back(
            {{"rank", r.rank},
             {"name", r.name},
             {"total", r.total},
             {"share", r.share},
             {"average", optional_json(r.average)},
             {"transaction_count", r.transaction_count},
             {"high_month", r.high_month},
             {"high_value", r.high_value},
             {"essential", entry.essential},
             {"diagnostic", diagnostic == category_diagnostics.end()
                                ? nlohmann::json()
                                : diagnostic->second.to_json()},
             {"ten_percent_monthly_cents", optional_json(entry.ten_percent_monthly_cents)},
             {"ten_percent_annual_cents", optional_json(entry.ten_percent_annual_cents)}});
    }
    nlohmann::json diagnostics = nlohmann::json::object();
    for (const auto& [name, d] : category_diagnostics) diagnostics[name] = d.to_json();
    nlohmann::json months = nlohmann::json::array();
    for (const ReportMonth* m : active_months) {
        months.push_back({{"key", m->key},
                          {"name", m->name},
                          {"income", m->income},
                          {"spending", m->spending},
                          {"net", m->net},
                          {"transaction_count", m->transaction_count},
                          {"is_reconciled", m->is_reconciled}});
    }
    // The two six-month amounts are 128 bits wide and go through money_json; the other amounts are
    // passed to the library directly.
    return {{"items", cards},
            {"state_counts", state_counts},
            {"reconciled_months", reconciled_months},
            {"savings_rate", optional_json(savings_rate)},
            {"positive_months", positive_months},
            {"negative_months", negative_months},
            {"essential_categories", essential_categories},
            {"essential_spending_cents", essential_spending_cents},
            {"essential_income_share", optional_json(essential_income_share)},
            {"category_analysis", analysis},
            {"category_diagnostics", diagnostics},
            {"grocery_price_drivers", grocery_price_drivers.to_json()},
            {"income_profile", income_profile.to_json()},
            {"active_months", months},
            {"six_month_target_cents", money_json(six_month_target_cents)},
            {"six_month_gap_cents", money_json(six_month_gap_cents)}};
}

// The Basis is local and vanishes on return, but active_months keeps pointers into report.months.
// Copying or moving the result is fine for them; changing or destroying the report's month list is
// not.
FinancialInsights build_financial_insights(Db& db, const AnnualReport& report,
                                           const ledger::EmergencyFundSummary& emergency) {
    FinancialInsights result;
    Basis basis;
    for (const ReportMonth& month : report.months) {
        // A month without transactions is dropped even if it is reconciled, so it does not pull
        // averages down: with 3 active closed months out of 12, later averages divide by 3. Active
        // months that are still open are kept for the output but stop before the totals.
        if (month.transaction_count <= 0) continue;
        result.active_months.push_back(&month);
        if (!month.is_reconciled) continue;
        basis.closed.push_back(&month);
        basis.closed_keys.push_back(month.key);
        basis.income += month.income;
        basis.spending += month.spending;
        // The conditional picks which counter to raise. A month that breaks even counts as
        // positive, matching the "at or above zero" wording of the cash-flow card.
        ++(month.net >= 0 ? result.positive_months : result.negative_months);
    }
    result.reconciled_months = basis.months();
    if (basis.income > 0) result.savings_rate = fraction(basis.net(), basis.income);
    // One percent of average monthly income, over a year. For 3,000,000 cents in 6 months this is
    // 3,000,000 × 12 ÷ 600 = 60,000 cents, or $600 on a yearly $60,000. Multiplying before the
    // single division rounds just once, and the wide type keeps the product from overflowing.
    const std::int64_t one_point =
        basis.months() == 0 ? 0
                            : static_cast<std::int64_t>(divide_half_even(
                                  Int128{basis.income} * 12, Int128{basis.months()} * 100));

    // Maps category names to their essential flag and is reused for the spending sum, the
    // diagnostics and the analysis entries. A name missing from it is treated as nonessential in
    // the sum and the analysis.
    std::map<std::string, bool> essential;
    for (const Row& row : ledger::active_category_rows(db, true)) {
        const bool flag = row.integer("essential") != 0;
        essential[row.text("name")] = flag;
        if (flag) ++result.essential_categories;
    }
    // Adds up essential spending over closed months only, so that it covers the same months as the
    // income it is divided by just below.
    for (const ReportMonth* month : basis.closed) {
        for (const auto& cell : month->categories) {
            const auto flag = essential.find(cell.name);
            if (flag != essential.end() && flag->second) {
                result.essential_spending_cents += cell.amount;
            }
        }
    }
    result.essential_income_share = fraction(result.essential_spending_cents, basis.income);

    // Has to come before the grocery step, which looks up one of these diagnostics, and before
    // outlier_cards, which picks its cards from them.
    result.category_diagnostics =
        _category_spending_diagnostics(db, report, basis.closed, essential);
    // Copies the categories in report order, which spending_choice_card relies on. The ten-percent
    // scenario stays empty for essential categories, for those without an average, and for all of
    // them while no category is marked essential.
    for (const auto& ranked : report.ranked_categories) {
        CategoryAnalysisEntry entry{.ranked = ranked};
        const auto flag = essential.find(ranked.name);
        entry.essential = flag != essential.end() && flag->second;
        if (result.essential_categories > 0 && !entry.essential && ranked.average) {
            entry.ten_percent_monthly_cents =
                static_cast<std::int64_t>(divide_half_even(*ranked.average, 10));
            entry.ten_percent_annual_cents = *entry.ten_percent_monthly_cents * 12;
        }
        result.category_analysis.push_back(std::move(entry));
    }
    // Monthly essentials of 250,000 cents give a target of 1,500,000. With 900,000 unreserved the
    // gap is 600,000; with 1,600,000 the difference is negative and the gap becomes zero, meaning
    // the reference is met.
    result.six_month_target_cents = emergency.monthly_essential_cents * 6;
    const Int128 gap = result.six_month_target_cents - emergency.unreserved_cents;
    result.six_month_gap_cents = gap > 0 ? gap : 0;

    // Sets the label up front so that the output carries it even when the branch below does not
    // run. When it does run, the assignment replaces the whole struct, label included.
    result.grocery_price_drivers.source = "insights:grocery-prices:" + std::to_string(report.year);
    // Price observations are loaded only if groceries stand out, the one case in which an outlier
    // card can use them. Otherwise the drivers keep their defaults.
    if (const auto groceries = result.category_diagnostics.find("Groceries");
        groceries != result.category_diagnostics.end() && groceries->second.material_outlier) {
        result.grocery_price_drivers = _grocery_price_drivers(
            price_observations(db), groceries->second.peak_month, basis.closed_keys);
    }
    // Needs the finished Basis, since both the month keys and the income used as divisor for the
    // shares come from it.
    result.income_profile = _income_profile(db, report, basis.closed_keys, basis.income);

    // Each builder decides for itself whether to append. Their sequence matters only for cards
    // that tie on both order and area, because the sort below settles the rest.
    std::vector<InsightCard> cards;
    confidence_card(report, basis, cards);
    emergency_card(emergency, result.six_month_gap_cents, cards);
    cash_flow_card(basis, result.positive_months, one_point, result.savings_rate, cards);
    income_cards(result.income_profile, basis.income, cards);
    spending_choice_card(result, cards);
    outlier_cards(result, cards);
    stability_card(basis, cards);
    // Order 2 puts this behind a confidence warning at 0 and ahead of a critical runway at 5.
    if (report.missing_recurring_count > 0) {
        cards.push_back(_item(2, "attention", "Recurring activity",
                              "Resolve expected transactions not found",
                              std::to_string(report.missing_recurring_count), "missing rows",
                              "A gap can be a missed payment, incomplete import, renamed merchant, "
                              "or combined settlement. Confirm it before treating the month as "
                              "complete.",
                              "missing = expected recurring occurrences − matching ledger "
                              "occurrences",
                              "overview", "Review recurring gaps"));
    }
    // Cards with equal order are sorted by area, and the stable sort leaves full ties as they were
    // added. That keeps outlier cards of the same kind, which share both values, in the order of
    // their rise.
    std::stable_sort(cards.begin(), cards.end(), [](const InsightCard& a, const InsightCard& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.area < b.area;
    });
    // The four states are entered with zero first so that the output lists each of them even when
    // no card uses it. Counting has to happen before the cards are moved into the result, because
    // the vector can no longer be relied on after that.
    result.state_counts = {{"attention", 0}, {"opportunity", 0}, {"setup", 0}, {"steady", 0}};
    for (const auto& card : cards) ++result.state_counts[card.state];
    result.items = std::move(cards);
    return result;
}

}  // namespace quorvanta::insights
