/*
 * Turns the text lines recognised on a receipt into a JSON draft with merchant, date, sums, items
 * and confidences. parse_native_receipt_lines tidies the lines and hands them to Parser, whose
 * constructor reads an amount from each line and decides whether prices stand above or below their
 * item names. draft() must then run totals() before an item pass, because totals() finds where the
 * summary begins and the item passes stop there. The items found can in turn supply a missing
 * subtotal. Money is held in whole cents and quantities in thousandths, so sums compare exactly.
 */
#include "receipts/ocr/receipt_line_parser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "ai/receipt_analysis_error.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace {

using nlohmann::json;

constexpr const char* NO_TEXT = "On-device OCR did not find readable text.";

// The vocabulary. Every word is matched without regard to case.
const Regex& amount_pattern() {
    // The look-arounds refuse part of a longer digit run and a percentage: "12.34" matches, while
    // "12.345" and "8.25%" do not. Group 1 leaves out the dollar sign, which cents_of relies on.
    // The static is built on the first call and then reused.
    static const Regex pattern(R"((?<!\d)\$?\s*(\d{1,6}[.,]\d{2})(?!\d)(?!\s*%))");
    return pattern;
}
const Regex& price_only_pattern() {
    // The whole line must be a price with at most one trailing flag, so "4.99 F" matches and "MILK
    // 4.99" does not.
    static const Regex pattern(R"(^\s*\$?\s*\d{1,6}[.,]\d{2}\s*(?:FA|F|N|Q|T|TX|A)?\s*$)",
                               Regex::IGNORECASE);
    return pattern;
}
const Regex& metadata_pattern() {
    // A line that is nothing but a long number, with one optional letter behind it, is a code and
    // not an item name.
    static const Regex pattern(R"(^\d{6,}[A-Za-z]?$)");
    return pattern;
}
const Regex& quantity_pattern() {
    // The multiplication sign must end the line: "2 x" is a quantity, "2 x 1.99" is not. Group 1
    // is the number that thousandths_of reads.
    static const Regex pattern(R"(^(\d+(?:[.,]\d+)?)\s*[x×]$)", Regex::IGNORECASE);
    return pattern;
}
const Regex& adjustment_pattern() {
    // The word boundaries keep a product such as "discovery" from matching "disc".
    static const Regex pattern(R"(\b(?:dsc|disc|discount|coupon|saving|savings)\b)",
                               Regex::IGNORECASE);
    return pattern;
}
const Regex& deposit_pattern() {
    // A count may stand in front, as in "2 bottle deposit".
    static const Regex pattern(R"(^\s*(?:\d+(?:[.,]\d+)?\s+)?(?:bottle|container)\s+deposit\b)",
                               Regex::IGNORECASE);
    return pattern;
}
const Regex& letter_pattern() {
    static const Regex pattern(R"(\p{L})");
    return pattern;
}

// Lines holding one of these cannot be item names. Finding the sums themselves is left to the
// separate tests in totals().
constexpr std::array<std::string_view, 12> SUMMARY_WORDS = {
    "change due", "tax",     "cash",    "debit",   "total",    "credit",
    "tender",     "balance", "payment", "taxable", "subtotal", "amount due"};
// These rule a line out both as the merchant's name and as an item name.
constexpr std::array<std::string_view, 16> HEADER_WORDS = {
    "mgr.",       "www.", "ref #", "auth #", "store #", "trace #", "thank you", "items sold",
    "terminal #", "tel",  "http",  "phone",  "survey",  "manager", "receipt",   "feedback"};

struct Department {
    std::string_view heading;
    std::string_view category;
};
// Headings are written as department_category() normalises a line: lower-case letters with single
// blanks. An entry in another form would not match.
constexpr std::array<Department, 12> DEPARTMENT_CATEGORIES = {{
    {"bakery", "Groceries"},
    {"dairy", "Groceries"},
    {"deli", "Groceries"},
    {"frozen", "Groceries"},
    {"frozen food", "Groceries"},
    {"grocery", "Groceries"},
    {"meat", "Groceries"},
    {"produce", "Groceries"},
    {"seafood", "Groceries"},
    {"health and beauty", "Health"},
    {"health and beauty care", "Health"},
    {"pharmacy", "Health"},
}};

// The position plus one is the month number, so the order matters, and the names must agree with
// the named-month pattern in date_in().
constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Matches substrings, not whole words. The caller must pass lower-case text, since the word lists
// are lower case.
bool contains_any(const std::string& lowered, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
    });
}

std::size_t letter_count(std::string_view text) { return letter_pattern().find_all(text).size(); }

// "12.34" or "12,34" in whole cents.
std::int64_t cents_of(const std::string& amount) {
    // Relies on the text ending in a separator and two digits, as group 1 of amount_pattern()
    // does. For "12.34" the point is at 5 - 3 = 2, giving 12 * 100 + 34 = 1234.
    const std::size_t point = amount.size() - 3;
    return std::stoll(amount.substr(0, point)) * 100 + std::stoll(amount.substr(point + 1));
}

// A number of digits, optionally "." or "," and digits, in thousandths (rounded half up).
std::int64_t thousandths_of(std::string number) {
    std::replace(number.begin(), number.end(), ',', '.');
    const std::size_t point = number.find('.');
    std::int64_t whole = std::stoll(number.substr(0, point)) * 1000;
    if (point == std::string::npos) return whole;
    std::string fraction = number.substr(point + 1);
    // Padding to four digits gives the fourth one for rounding: "1.5" becomes 5000, then 500, so
    // 1500 in all. "0.3456" gives (3456 + 5) / 10 = 346. A carry works too: "0.9996" gives 1000.
    fraction.resize(std::max<std::size_t>(fraction.size(), 4), '0');
    const std::int64_t four = std::stoll(fraction.substr(0, 4));
    return whole + (four + 5) / 10;
}

double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

// A capital O inside a price is taken for a misread zero, so "4.O9" reads as 4.09. It works on a
// copy, so item names keep their letters.
std::string with_zeros_read(std::string_view line) {
    std::string text(line);
    std::replace(text.begin(), text.end(), 'O', '0');
    return text;
}

bool is_price_only(const std::string& line) { return price_only_pattern().contains(line); }
bool is_metadata(const std::string& line) { return metadata_pattern().contains(text::trim(line)); }
bool is_quantity(const std::string& line) { return quantity_pattern().contains(line); }
bool has_adjustment(const std::string& line) { return adjustment_pattern().contains(line); }
bool is_deposit(const std::string& line) { return deposit_pattern().contains(line); }
bool is_summary(const std::string& line) { return contains_any(text::lower(line), SUMMARY_WORDS); }
bool has_header_word(const std::string& line) {
    return contains_any(text::lower(line), HEADER_WORDS);
}

// A line with words and a price still counts as a description, because only a line that is a price
// alone is refused. Callers that must tell a priced line apart test amount() first.
bool is_description(const std::string& raw) {
    const std::string line = text::trim(raw);
    return letter_count(line) >= 2 && !is_price_only(line) && !is_metadata(line) &&
           !has_adjustment(line) && !is_summary(line) && !has_header_word(line);
}

std::optional<std::string_view> department_category(const std::string& line) {
    static const Regex non_letters(R"([^a-z]+)");
    // Punctuation turns into a blank before the comparison, so "FROZEN-FOOD" equals "frozen food"
    // and "DAIRY:" equals "dairy". The whole line must be the heading: "dairy milk" is none.
    const std::string heading = text::trim(non_letters.replace(text::lower(line), " "));
    for (const Department& department : DEPARTMENT_CATEGORIES) {
        if (heading == department.heading) return department.category;
    }
    return std::nullopt;
}

// "012345 MILK F" becomes "MILK". The trim comes before the flag is removed because that pattern
// is anchored to the end of the text. The result can be empty, which callers check before they add
// an item.
std::string clean_item_name(const std::string& line) {
    static const Regex leading_code(R"(^\d{5,}\s+)");
    static const Regex trailing_flag(R"(\s+(?:FA|F|N|T|TX)$)", Regex::IGNORECASE);
    std::string name = text::trim(leading_code.replace(line, ""));
    name = trailing_flag.replace(name, "");
    return text::cut(text::collapse_whitespace(name), 300);
}

// A valid date of the given parts, or none.
std::optional<std::string> valid_date(int year, int month, int day) {
    // A two-digit year is placed in this century: 24 becomes 2024.
    if (year < 100) year += 2000;
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month was checked above, so the index stays within DAYS.
    const int last = month == 2 && leap ? 29 : DAYS[month - 1];
    if (day > last) return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return std::string(buffer);
}

// Kept outside date_in() because merchant() also uses it, to pass over date lines.
const Regex& month_day_year() {
    static const Regex pattern(R"(\b(\d{1,2})/(\d{1,2})/(\d{2,4})\b)");
    return pattern;
}

// The four date forms in their order, each at its first match; an impossible date moves on.
std::optional<std::string> date_in(const std::string& line) {
    static const Regex year_month_day(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)");
    static const Regex dashed(R"(\b(\d{1,2})-(\d{1,2})-(\d{2,4})\b)");
    // Takes full month names with an optional ordinal ending and comma: "March 5th, 2025" gives
    // 2025-03-05.
    static const Regex named(
        R"(\b(january|february|march|april|may|june|july|august|september|october|november|)"
        R"(december)\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4})\b)",
        Regex::IGNORECASE);
    const auto number = [](const Regex::Match& m, int group) { return std::stoi(m.str(group)); };
    if (const auto m = month_day_year().search(line)) {
        // The month comes first, so 03/04/2025 is 2025-03-04. The dashed form below is read the
        // same way.
        if (auto date = valid_date(number(*m, 3), number(*m, 1), number(*m, 2))) return date;
    }
    if (const auto m = year_month_day.search(line)) {
        if (auto date = valid_date(number(*m, 1), number(*m, 2), number(*m, 3))) return date;
    }
    if (const auto m = dashed.search(line)) {
        if (auto date = valid_date(number(*m, 3), number(*m, 1), number(*m, 2))) return date;
    }
    if (const auto m = named.search(line)) {
        const std::string month = text::lower(m->str(1));
        // The search cannot fail, since the pattern admits the same twelve names as the array; the
        // month number is therefore 1 to 12.
        const auto found = std::find(MONTH_NAMES.begin(), MONTH_NAMES.end(), month);
        const int month_number = static_cast<int>(found - MONTH_NAMES.begin()) + 1;
        if (auto date = valid_date(number(*m, 3), month_number, number(*m, 2))) return date;
    }
    return std::nullopt;
}

// An amount with the confidence of the line it came from. An empty `cents` means not found, which
// differs from a found zero, and its confidence of 0 keeps it out of the overall average.
struct Scored {
    std::optional<std::int64_t> cents{};
    double confidence = 0;
};

struct Merchant {
    std::optional<std::string> name{};
    double confidence = 0;
};

class Parser {
public:
    // Fills amounts_ in step with lines_, so one index serves both. The lines are not changed
    // afterwards, which keeps the two aligned.
    explicit Parser(std::vector<OcrLine> lines) : lines_(std::move(lines)) {
        for (const OcrLine& line : lines_) amounts_.push_back(_line_amount(line.text));
        price_first_ = uses_price_first_layout();
    }

    json draft();

private:
    const std::string& text(std::size_t i) const { return lines_[i].text; }
    double confidence(std::size_t i) const { return lines_[i].confidence; }
    const std::optional<std::int64_t>& amount(std::size_t i) const { return amounts_[i]; }

    // Looks for a price directly above a department heading. Two such pairs are needed, so a
    // single chance neighbour does not switch the whole receipt to the other item pass.
    bool uses_price_first_layout() const {
        int pairs = 0;
        for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
            if (is_price_only(text(i)) && department_category(text(i + 1))) ++pairs;
        }
        return pairs >= 2;
    }

    Merchant merchant() const {
        static const Regex phone(R"(\b\d{3}[- )]\d{3}[- ]\d{4}\b)");
        static const Regex street(R"(^\d+\s)");
        // The name is expected near the top, so the search ends after 15 lines.
        for (std::size_t i = 0; i < std::min<std::size_t>(15, lines_.size()); ++i) {
            const std::string& line = text(i);
            // Passes over lines with too few letters, header words, dates and phone numbers, and
            // lines that open with a number and a blank, which are taken for street addresses.
            if (text::length(line) < 3 || letter_count(line) < 3 || has_header_word(line) ||
                month_day_year().contains(line) || phone.contains(line) || street.contains(line)) {
                continue;
            }
            return {text::cut(line, 200), std::min(confidence(i), 0.9)};
        }
        return {};
    }

    std::pair<std::optional<std::string>, double> purchase_date() const {
        // Keeps expiry, return and reward dates from being taken for the day of purchase.
        static const Regex excluded(
            R"(\b(?:expir(?:e|es|ed|ation)?|returns?|rewards?|thru|valid (?:through|until))\b)",
            Regex::IGNORECASE);
        // Runs from the last line upwards, so the lowest usable date wins. The decrement inside
        // the condition lets the unsigned index stop at 0 without wrapping.
        for (std::size_t i = lines_.size(); i-- > 0;) {
            if (excluded.contains(text(i))) continue;
            if (auto date = date_in(text(i))) return {date, std::min(confidence(i), 0.88)};
        }
        return {std::nullopt, 0};
    }

    Scored summary_amount(std::size_t i) const {
        // An amount on the line itself wins over its neighbours.
        if (amount(i)) return {amount(i), confidence(i)};
        // Signed positions let the line above index 0 become -1, which the range check in the loop
        // rejects.
        const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(i);
        const std::array<std::ptrdiff_t, 3> order =
            price_first_ ? std::array<std::ptrdiff_t, 3>{here - 1, here + 1, here + 2}
                         : std::array<std::ptrdiff_t, 3>{here + 1, here + 2, here - 1};
        for (const std::ptrdiff_t n : order) {
            if (n < 0 || n >= static_cast<std::ptrdiff_t>(lines_.size())) continue;
            const auto j = static_cast<std::size_t>(n);
            // A neighbour may lend its amount only if it is a bare price or has no letters. "MILK
            // 3.99" next to a total line is thus not read as the total.
            if (amount(j) && (is_price_only(text(j)) || letter_count(text(j)) == 0)) {
                return {amount(j), confidence(j)};
            }
        }
        return {};
    }

    // Where the summary of a tax or total line begins: the price above it on a price-first
    // receipt, whose price column comes before its words.
    std::size_t summary_anchor(std::size_t i) const {
        return price_first_ && i > 0 && is_price_only(text(i - 1)) ? i - 1 : i;
    }

    void totals();
    void description_first_items();
    void price_first_items();
    void add_item(json item) {
        // Items past MAX_NATIVE_ITEMS are dropped without an error, so the item sum in draft()
        // covers the kept ones.
        if (items_.size() < MAX_NATIVE_ITEMS) items_.push_back(std::move(item));
    }
    // The first line after `from` (up to `limit` lines, above the summary) with an amount,
    // passing over adjustments and stopping at a description without one (a weighed item's
    // price line has words of its own).
    std::optional<std::size_t> next_amount_line(std::size_t from, std::size_t limit) const {
        for (std::size_t j = from + 1; j <= from + limit && j < summary_start_; ++j) {
            if (has_adjustment(text(j))) continue;
            if (amount(j)) return j;
            if (is_description(text(j))) return std::nullopt;
        }
        return std::nullopt;
    }

    std::vector<OcrLine> lines_;
    // The amount of the line at the same index in lines_, empty where none was read.
    std::vector<std::optional<std::int64_t>> amounts_;
    bool price_first_ = false;
    // Index of the first summary line and the exclusive end of the item passes. It is 0 until
    // totals() sets it, so an item pass run earlier would find nothing.
    std::size_t summary_start_ = 0;
    Scored subtotal_, tax_, total_;
    std::vector<json> items_;
    // Unrounded confidences, kept for the mean in draft(); the items themselves hold rounded ones.
    std::vector<double> item_confidences_;
};

void Parser::totals() {
    // Also accepts "tutal" as a misread "total".
    static const Regex total_word(R"(\b(?:total|tutal)\b)", Regex::IGNORECASE);
    static const Regex balance_word(R"(\bbalance\b)", Regex::IGNORECASE);
    // Without a summary line the items may run to the end of the receipt.
    summary_start_ = lines_.size();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::string lowered = text::lower(text(i));
        const auto has = [&](std::string_view word) {
            return lowered.find(word) != std::string::npos;
        };
        if (has("subtotal")) {
            summary_start_ = std::min(summary_start_, i);
            subtotal_ = summary_amount(i);
        } else if (has("tax") && !has("total")) {
            summary_start_ = std::min(summary_start_, summary_anchor(i));
            tax_ = summary_amount(i);
        } else if ((total_word.contains(lowered) || has("amount due") ||
                    (balance_word.contains(lowered) && !has("points"))) &&
                   !has("subtotal") && !has("total purchase") && !has("items")) {
            summary_start_ = std::min(summary_start_, summary_anchor(i));
            // The first total line that yields an amount is kept. One without an amount leaves the
            // place open for a later line.
            if (!total_.cents) total_ = summary_amount(i);
        }
    }
}

// Starts from a description and looks below it for the price. After an item is added the index
// jumps past the lines it used, so one price is not given to two items. A description without a
// price moves on by one line.
void Parser::description_first_items() {
    std::size_t i = 0;
    while (i < summary_start_) {
        if (!is_description(text(i))) {
            ++i;
            continue;
        }
        // A product followed by its bottle deposit, each price below both descriptions.
        if (i + 2 < summary_start_ && is_deposit(text(i + 1))) {
            // For the lines "COLA", "BOTTLE DEPOSIT", "1.99", "0.10" the product takes 199 cents
            // and the deposit 10. If either price is absent, the code falls through to the
            // single-item case below.
            const std::size_t product_price = i + 2;
            const auto deposit_price = amount(product_price) ? next_amount_line(product_price, 4)
                                                             : std::optional<std::size_t>();
            if (deposit_price) {
                // Both items share the lowest of the four confidences, because a wrong pairing
                // would spoil both.
                const double shared =
                    std::min({confidence(i), confidence(i + 1), confidence(product_price),
                              confidence(*deposit_price), 0.8});
                for (const auto& [name_line, price_line] :
                     {std::pair{i, product_price}, std::pair{i + 1, *deposit_price}}) {
                    const std::string name = clean_item_name(text(name_line));
                    if (name.empty()) continue;
                    add_item({{"name", name},
                              {"sku", nullptr},
                              {"quantity_milli", 1000},
                              {"unit_price_cents", nullptr},
                              {"line_total_cents", *amount(price_line)},
                              {"size_value_milli", nullptr},
                              {"size_unit", nullptr},
                              {"confidence", rounded(shared)}});
                    item_confidences_.push_back(shared);
                }
                i = *deposit_price + 1;
                continue;
            }
        }
        const auto price = next_amount_line(i, 3);
        if (!price) {
            ++i;
            continue;
        }
        const std::string name = clean_item_name(text(i));
        if (name.empty()) {
            ++i;
            continue;
        }
        const std::size_t p = *price;
        std::int64_t line_total = *amount(p);
        std::int64_t quantity = 1000;
        std::optional<std::int64_t> unit_price;
        std::size_t last = p;

        std::string price_text = with_zeros_read(text(p));
        static const Regex one_b(R"(1b)", Regex::IGNORECASE);
        static const Regex weight(R"(lb|kg)", Regex::IGNORECASE);
        // Restores the unit where "lb" was read as "1b".
        price_text = one_b.replace(price_text, "lb");
        const auto price_amounts = amount_pattern().find_all(price_text);
        if (weight.contains(price_text) && price_amounts.size() >= 2) {
            // "2.15 lb @ 1.99/lb 4.28" holds three amounts. The first is the weight: cents_of
            // gives 215 hundredths, times ten is 2150 thousandths. The last but one is the unit
            // price, 199, and the last is already the line total, 428.
            quantity = cents_of(price_amounts.front().str(1)) * 10;
            unit_price = cents_of(price_amounts[price_amounts.size() - 2].str(1));
        }
        // Quantity and unit price below the line total: "YOGURT", "3.98", "2 x", "1.99" gives 2000
        // thousandths at 199 cents, with the total staying 398.
        if (p + 2 < summary_start_ && is_quantity(text(p + 1)) && amount(p + 2)) {
            quantity = thousandths_of(quantity_pattern().search(text(p + 1))->str(1));
            unit_price = amount(p + 2);
            last = p + 2;
        }
        // Quantity above the price: "YOGURT", "2 x", "1.99", "3.98". The first amount found is
        // then the unit price, so the total is replaced by the next line's 398. The test against i
        // + 1 makes sure that the line above the price is not the name itself.
        if (p != i + 1 && is_quantity(text(p - 1)) && p + 1 < summary_start_ && amount(p + 1)) {
            quantity = thousandths_of(quantity_pattern().search(text(p - 1))->str(1));
            unit_price = amount(p);
            line_total = *amount(p + 1);
            last = p + 1;
        }
        const double item_confidence = std::min({confidence(i), confidence(p), 0.8});
        // A quantity that comes out as zero is raised to one thousandth, so the draft holds a
        // positive one. An unread unit price stays null.
        add_item({{"name", name},
                  {"sku", nullptr},
                  {"quantity_milli", std::max<std::int64_t>(quantity, 1)},
                  {"unit_price_cents", unit_price ? json(*unit_price) : json(nullptr)},
                  {"line_total_cents", line_total},
                  {"size_value_milli", nullptr},
                  {"size_unit", nullptr},
                  {"confidence", rounded(item_confidence)}});
        item_confidences_.push_back(item_confidence);
        i = last + 1;
    }
}

// Starts from a bare price and looks below it for the description. The last department seen
// carries over to the items after it until another heading appears, so "4.99", "DAIRY", "MILK",
// "2.49", "BUTTER" puts both items under Groceries.
void Parser::price_first_items() {
    std::optional<std::string_view> department;
    std::size_t i = 0;
    while (i < summary_start_) {
        if (const auto heading = department_category(text(i))) {
            department = heading;
            ++i;
            continue;
        }
        if (!is_price_only(text(i))) {
            ++i;
            continue;
        }
        std::optional<std::string_view> candidate;
        std::optional<std::size_t> description;
        // Looks at most three lines ahead, and a heading uses up one of them.
        for (std::size_t j = i + 1; j <= i + 3 && j < summary_start_; ++j) {
            // Must come before the description test, since a heading such as "DAIRY" would pass as
            // an item name.
            if (const auto heading = department_category(text(j))) {
                candidate = heading;
                continue;
            }
            // The next price belongs to the next item, so this one has no description.
            if (is_price_only(text(j))) break;
            if (is_description(text(j))) {
                description = j;
                break;
            }
        }
        if (!description || !amount(i)) {
            // Moves on by a single line, so a heading or price seen while looking ahead is handled
            // in its own turn.
            ++i;
            continue;
        }
        if (candidate) department = candidate;
        const std::string name = clean_item_name(text(*description));
        if (!name.empty()) {
            const double item_confidence = std::min({confidence(i), confidence(*description), 0.8});
            // These items carry category fields, unlike those of the other pass. Without a
            // department they hold null, an empty source and confidence 0.
            add_item({{"name", name},
                      {"sku", nullptr},
                      {"quantity_milli", 1000},
                      {"unit_price_cents", nullptr},
                      {"line_total_cents", *amount(i)},
                      {"size_value_milli", nullptr},
                      {"size_unit", nullptr},
                      {"confidence", rounded(item_confidence)},
                      {"category", department ? json(std::string(*department)) : json(nullptr)},
                      {"category_source", department ? "receipt department" : ""},
                      {"category_confidence", department ? 0.9 : 0.0}});
            item_confidences_.push_back(item_confidence);
        }
        i = *description + 1;
    }
}

json Parser::draft() {
    const Merchant shop = merchant();
    const auto [date, date_confidence] = purchase_date();
    totals();
    if (price_first_) {
        price_first_items();
    } else {
        description_first_items();
    }

    // Fills in the subtotal only when the items and the tax add up to the total to the cent: items
    // 597, tax 48 and total 645 give 597. If a missed item breaks the sum, it stays empty.
    if (!subtotal_.cents && total_.cents && tax_.cents) {
        std::int64_t sum = 0;
        for (const json& item : items_) sum += item["line_total_cents"].get<std::int64_t>();
        if (sum > 0 && sum + *tax_.cents == *total_.cents) {
            subtotal_ = {sum, std::min({tax_.confidence, total_.confidence, 0.8})};
        }
    }
    // A subtotal equal to the total leaves no room for tax, so an unread tax becomes 0 instead of
    // null.
    if (!tax_.cents && subtotal_.cents && subtotal_.cents == total_.cents) {
        tax_ = {0, std::min({subtotal_.confidence, total_.confidence, 0.85})};
    }

    double items_confidence = 0;
    if (!item_confidences_.empty()) {
        double sum = 0;
        for (const double c : item_confidences_) sum += c;
        items_confidence = std::min(sum / static_cast<double>(item_confidences_.size()), 0.8);
    }
    double overall = 0;
    int counted = 0;
    // Averages what was found, so a missing part does not pull the score down: merchant 0.9, no
    // date and total 0.7 give 1.6 / 2 = 0.8. With nothing found the score is 0, which avoids a
    // division by zero.
    for (const double c : {shop.confidence, date_confidence, total_.confidence}) {
        if (c > 0) {
            overall += c;
            ++counted;
        }
    }
    overall = counted ? std::min(overall / counted, 0.82) : 0.0;

    std::string raw_text;
    for (const OcrLine& line : lines_) {
        if (!raw_text.empty()) raw_text += "\n";
        raw_text += line.text;
    }
    // Null marks an amount that was not read, so readers can tell it from a zero.
    const auto cents = [](const Scored& s) { return s.cents ? json(*s.cents) : json(nullptr); };
    // Discount, fees and the receipt's own category are not worked out here and stay null; the
    // currency is fixed.
    return {
        {"merchant", shop.name ? json(*shop.name) : json(nullptr)},
        {"purchase_date", date ? json(*date) : json(nullptr)},
        {"subtotal_cents", cents(subtotal_)},
        {"tax_cents", cents(tax_)},
        {"discount_cents", nullptr},
        {"fees_cents", nullptr},
        {"total_cents", cents(total_)},
        {"category", nullptr},
        {"currency", "USD"},
        {"raw_text", raw_text},
        {"confidence", rounded(overall)},
        {"field_confidence",
         {{"merchant", rounded(shop.confidence)},
          {"purchase_date", rounded(date_confidence)},
          {"subtotal", rounded(std::min(subtotal_.confidence, 0.85))},
          {"tax", rounded(std::min(tax_.confidence, 0.85))},
          {"total", rounded(std::min(total_.confidence, 0.9))},
          {"category", 0.0},
          {"items", rounded(items_confidence)}}},
        {"items", items_},
    };
}

}  // namespace

std::optional<std::int64_t> _line_amount(std::string_view line) {
    // A lone separator with two digits is a price whose whole part was lost: ". 75" gives 75
    // cents.
    static const Regex cents_only(R"(^\s*[:.;]\s*(\d{2})\s*$)");
    const std::string text = with_zeros_read(line);
    if (const auto m = cents_only.search(text)) return std::stoll(m->str(1));
    const auto all = amount_pattern().find_all(text);
    if (all.empty()) return std::nullopt;
    // The last amount counts, since a line total stands at the right: "2 @ 1.50 3.00" gives 300.
    return cents_of(all.back().str(1));
}

nlohmann::json parse_native_receipt_lines(const std::vector<OcrLine>& lines) {
    std::vector<OcrLine> cleaned;
    for (const OcrLine& line : lines) {
        std::string text = text::collapse_whitespace(line.text);
        // Dropping blank lines matters to the parser, which finds prices by counting neighbouring
        // lines.
        if (text.empty()) continue;
        // NaN is replaced first because std::clamp would let it through, and it would then spoil
        // the minimums and averages.
        const double confidence = std::isnan(line.confidence) ? 0.0 : line.confidence;
        cleaned.push_back({std::move(text), std::clamp(confidence, 0.0, 1.0)});
    }
    if (cleaned.empty()) throw ai::ReceiptAnalysisError(NO_TEXT);
    return Parser(std::move(cleaned)).draft();
}

}  // namespace quorvanta::receipts
