/*
 * Reduces bank descriptions and product names to lower-case keys for comparison, and builds
 * readable labels from those keys. Both key functions fold the text first, rewrite it by fixed
 * rules and then reassemble it word by word with single blanks. The label functions collapse
 * whitespace, compute the key and title-case it where needed, so a change to a key rule or table
 * can also change what is shown. The lookup tables are compile-time constants, and the patterns
 * are built once on first use.
 */
#include "ledger/matching/normalization.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Words that bank descriptions add around the merchant's name; sorted for binary search.
constexpr std::array<std::string_view, 29> MERCHANT_NOISE_WORDS = {
    "acctverify", "ach",     "achdw",    "amount", "bill",       "card",   "company", "corp",
    "ddir",       "debit",   "dep",      "dir",    "future",     "inc",    "llc",     "online",
    "pay",        "payment", "payments", "pmts",   "purchase",   "refund", "store",   "the",
    "tran",       "visa",    "web",      "webpay", "webpayment",
};
// Binary search needs this order. A declared size larger than the list is caught too, because the
// unfilled places would be empty strings after the last word.
static_assert(std::is_sorted(MERCHANT_NOISE_WORDS.begin(), MERCHANT_NOISE_WORDS.end()));

// One merchant known under several spellings. Empty places have to be skipped by the search loop,
// since an empty text is found in every string.
struct MerchantAlias {
    std::array<std::string_view, 3> searches;  ///< unused places stay empty
    std::string_view key;
};

// Tried in this order; the first search text found anywhere decides the key.
constexpr std::array<MerchantAlias, 8> MERCHANT_ALIASES = {{
    {{"openai", "chatgpt"}, "openai"},
    {{"anthropic", "claude"}, "anthropic"},
    {{"comcast", "xfinity"}, "xfinity"},
    {{"homeloanserv", "home loanserv", "idaho housing"}, "homeloanserv"},
    {{"state farm"}, "state farm"},
    {{"wal mart", "walmart"}, "walmart"},
    {{"stop and shop"}, "stop and shop"},
    {{"parking"}, "parking"},
}};

// Looked up by folded word, so the left side must be lower case. Without an entry "openai" would
// be shown as "Openai".
constexpr std::array<Pair, 10> DISPLAY_TOKEN_ALIASES = {{
    {"ai", "AI"},
    {"atm", "ATM"},
    {"ct", "CT"},
    {"hoa", "HOA"},
    {"hysa", "HYSA"},
    {"ny", "NY"},
    {"openai", "OpenAI"},
    {"ssa", "SSA"},
    {"us", "US"},
    {"usa", "USA"},
}};
static_assert(std::is_sorted(DISPLAY_TOKEN_ALIASES.begin(), DISPLAY_TOKEN_ALIASES.end()));

// Dropped from labels only. They stay in the merchant key, so removing one here does not change
// how descriptions are keyed.
constexpr std::array<std::string_view, 7> DISPLAY_NOISE_TOKENS = {
    "checkcard", "pos", "preauthorized", "recurring", "transaction", "tst", "withdrawal",
};
static_assert(std::is_sorted(DISPLAY_NOISE_TOKENS.begin(), DISPLAY_NOISE_TOKENS.end()));

// Must equal the key that MERCHANT_ALIASES gives this merchant, or its fixed label is never
// chosen.
constexpr std::string_view MORTGAGE_SERVICER_KEY = "homeloanserv";

// Applied to single words of a product name. A replacement may be two words and is not looked up
// again.
constexpr std::array<Pair, 16> PRODUCT_TOKEN_ALIASES = {{
    {"almondmilk", "almond milk"},
    {"babby", "baby"},
    {"choc", "chocolate"},
    {"cocao", "cacao"},
    {"cookiedough", "cookie dough"},
    {"egpplants", "eggplants"},
    {"gingerale", "ginger ale"},
    {"greatvalue", "great value"},
    {"hotdog", "hot dog"},
    {"hotdogs", "hot dogs"},
    {"icecream", "ice cream"},
    {"jalepeno", "jalapeno"},
    {"losenge", "lozenge"},
    {"mozzerella", "mozzarella"},
    {"peanutbutter", "peanut butter"},
    {"pepperjack", "pepper jack"},
}};
static_assert(std::is_sorted(PRODUCT_TOKEN_ALIASES.begin(), PRODUCT_TOKEN_ALIASES.end()));

// Compared with the whole key after the percent, pack and token rules, so the left side must be
// spelled as those leave it: "85 percent", not "85%". Entries that contain a size, such as "5l",
// can match only when sizes are not stripped.
constexpr std::array<Pair, 29> PRODUCT_NAME_ALIASES = {{
    {"100 percent wheat bread", "whole wheat bread"},
    {"100 percent whole wheat bread", "whole wheat bread"},
    {"85 percent beef patties", "85% beef patties"},
    {"alfredo chicken", "chicken alfredo frozen meal"},
    {"alfredo chicken frozen meal", "chicken alfredo frozen meal"},
    {"angel food cake", "angel food cake mix"},
    {"annies mac n cheese", "annies mac and cheese"},
    {"annies mac n cheese 4 pack", "annies mac and cheese 4 pack"},
    {"chicken cordon blue", "chicken cordon bleu"},
    {"dark chocolate silk almond milk", "silk dark chocolate almond milk"},
    {"frozen cut green beans", "frozen green beans"},
    {"great value chiles", "great value diced chiles"},
    {"greater value 5l water", "great value 5l water"},
    {"greater value bottled water 40 pack", "great value bottled water 40 pack"},
    {"hot sausage", "premio hot sausage"},
    {"italian sausage hot", "hot italian sausage"},
    {"italian sausage sweet", "sweet italian sausage"},
    {"kerrygold irish butter", "kerrygold butter"},
    {"marina sauce", "marinara sauce"},
    {"mio lemon", "mio lemonade"},
    {"new york strip steak", "ny strip steak"},
    {"ribeye steaks", "ribeye steak"},
    {"shredded mozzarella", "shredded mozzarella cheese"},
    {"silk almond milk dark chocolate", "silk dark chocolate almond milk"},
    {"strip steak", "ny strip steak"},
    {"sweet sausage", "premio sweet sausage"},
    {"wheat bread", "whole wheat bread"},
    {"whip cream", "whipped cream"},
    {"yellow onions", "yellow onion"},
}};
static_assert(std::is_sorted(PRODUCT_NAME_ALIASES.begin(), PRODUCT_NAME_ALIASES.end()));

constexpr std::size_t PRODUCT_LABEL_MAX = 72;
// A shortened label has at most 69 characters plus the ellipsis, 70 in all; labels of 70 to 72
// characters are still shown whole.
constexpr std::size_t PRODUCT_LABEL_CUT = 69;
// The comparison is strict, so capitals count as shouting from 19 characters on.
constexpr std::size_t SHOUTING_MIN_LENGTH = 18;

template <std::size_t N>
bool contains_word(const std::array<std::string_view, N>& sorted, std::string_view word) {
    return std::binary_search(sorted.begin(), sorted.end(), word);
}

// Returns a pointer into the table, or null when the word has no entry. The tables are static, so
// the pointer stays valid.
template <std::size_t N>
const std::string_view* find_alias(const std::array<Pair, N>& sorted, std::string_view word) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), word,
                                     [](const Pair& p, std::string_view w) { return p.first < w; });
    return (it != sorted.end() && it->first == word) ? &it->second : nullptr;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass as ASCII.
// An empty text counts as ASCII.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_lower_alnum(char c) { return is_lower_letter(c) || (c >= '0' && c <= '9'); }

/// Full case folding; ASCII text folds to its lower case, which spares the Unicode library.
std::string fold(std::string_view s) {
    return is_ascii(s) ? text::ascii_lower(s) : text::casefold(s);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty, as it would match at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

void append_word(std::string& out, std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
}

/// Calls `each` with every blank-separated word of `s`.
template <class Each>
void for_each_word(std::string_view s, Each&& each) {
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        // Trailing blanks leave an empty range here, so `each` never receives an empty word;
        // title_word relies on that when it reads the first character.
        if (i > start) each(s.substr(start, i - start));
    }
}

/// One word of a title form: a display alias, or the first character upper-cased and the rest
/// lower-cased.
std::string title_word(std::string_view word) {
    if (const auto* alias = find_alias(DISPLAY_TOKEN_ALIASES, fold(word)))
        return std::string(*alias);
    if (is_ascii(word)) {
        std::string out = text::ascii_lower(word);
        if (is_lower_letter(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
        return out;
    }
    // The first character may take several bytes, so the rest starts after its byte length, not at
    // index 1.
    const std::string first = text::cut(word, 1);
    return text::upper(first) + text::lower(word.substr(first.size()));
}

std::string title_form(std::string_view s) {
    std::string out;
    for_each_word(s, [&](std::string_view word) { append_word(out, title_word(word)); });
    return out;
}

// Digits split words in a merchant key, so "xxxx1234" leaves "xxxx" behind; such runs are kept out
// of the label. "xx" is too short to count.
bool is_x_run(std::string_view token) {
    return token.size() >= 3 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c == 'x'; });
}

/// Strips trailing blanks, hyphens, slashes and middle dots.
void strip_label_end(std::string& s) {
    constexpr std::string_view MIDDLE_DOT = "\u00B7";
    while (!s.empty()) {
        const char last = s.back();
        if (last == ' ' || last == '-' || last == '/') {
            s.pop_back();
        } else if (s.size() >= MIDDLE_DOT.size() && s.ends_with(MIDDLE_DOT)) {
            // The dot is removed as a whole suffix, because it takes more than one byte in UTF-8
            // and popping one would leave a broken character.
            s.resize(s.size() - MIDDLE_DOT.size());
        } else {
            break;
        }
    }
}

}  // namespace

/*
** Keys a bank description: aliases and the "rent" and PayPal-Steam rules first, then the text
** before any "~", date or "DES:"-style label, reduced to its words of two or more letters
** without the noise words. Pure.
*/
std::string merchant_key(std::string_view text) {
    static const Regex date(R"(\b\d{2}/\d{2}(?:/\d{2,4})?\b)");
    static const Regex label(R"(\b(?:des|id|indn|co\s+id):)");

    std::string value = fold(text);
    replace_all(value, "&", " and ");
    // The alias table lists "wal mart" and "walmart" but not the hyphenated spelling, so this must
    // run before the alias search.
    replace_all(value, "wal-mart", "walmart");
    // Deliberately a plain substring test: "current" and "parent" also key to rent.
    if (contains(value, "rent")) return "rent";
    if (contains(value, "paypal") && contains(value, "steam")) return "steam";
    // Aliases are searched in the full text, before anything is cut off. "checkcard 03/14 comcast"
    // therefore keys to "xfinity", although the name follows the date.
    for (const auto& alias : MERCHANT_ALIASES) {
        for (const auto search : alias.searches) {
            if (!search.empty() && contains(value, search)) return std::string(alias.key);
        }
    }

    // A view into `value`, which must not change from here on.
    std::string_view rest = value;
    rest = rest.substr(0, rest.find('~'));
    // The literal characters the patterns need spare most texts a regex search.
    if (contains(rest, "/")) {
        // "shell oil 03/14 boston" becomes "shell oil". A text that begins with the date leaves
        // nothing, and the key is then empty.
        if (const auto m = date.search(rest)) rest = rest.substr(0, m->start);
    }
    if (contains(rest, ":")) {
        // "acme payroll des:direct id:77" is cut at the first label and leaves "acme payroll".
        if (const auto m = label.search(rest)) rest = rest.substr(0, m->start);
    }

    std::string key;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && !is_lower_letter(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && is_lower_letter(rest[i])) ++i;
        const std::string_view word = rest.substr(start, i - start);
        // Digits, punctuation and non-ASCII bytes all end a word: "mcdonald's" gives "mcdonald"
        // and drops the single "s", and "café" gives "caf".
        if (word.size() > 1 && !contains_word(MERCHANT_NOISE_WORDS, word)) append_word(key, word);
    }
    return key;
}

std::string normalize_merchant(std::string_view text) { return merchant_key(text); }

/*
** Keys a product name: percentages spelled out, sizes dropped when asked, pack counts unified,
** everything but a-z and 0-9 turned into blanks, token and whole-name aliases applied. Pure.
*/
std::string normalize_product(std::string_view text, bool strip_size) {
    static const Regex percent(R"((\d+(?:\.\d+)?)\s*%)");
    // The closing word boundary makes the short units fall through to longer ones: in "1 gal" the
    // "g" fails because "a" follows, and "gal" matches.
    static const Regex size(
        R"(\b\d+(?:\.\d+)?\s*(?:fl[\s._-]*oz|fluid\s+ounces?|ounces?|oz|lbs?|pounds?|grams?|g)"
        R"(|kilograms?|kg|milliliters?|ml|liters?|litres?|l|gallons?|gal|counts?|ct|packs?|pk)"
        R"(|each|ea)\b)");
    static const Regex pack(R"(\b(\d+)\s*(?:pk|pack)\b)");

    std::string value = text::trim(fold(text));
    if (contains(value, "%")) {
        // Without this the sign would become a blank, and "2% milk" would share the key "2 milk"
        // with a name that has no percentage.
        value = percent.replace(value, [](const Regex::Match& m) { return m.str(1) + " percent"; });
    }
    // A blank takes the place of the size so that the words on either side do not run together.
    if (strip_size) value = size.replace(value, " ");
    if (contains(value, "p")) {
        // "6pk", "6 pk" and "6pack" all become "6 pack".
        value = pack.replace(value, [](const Regex::Match& m) { return m.str(1) + " pack"; });
    }

    std::string key;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && !is_lower_alnum(value[i])) ++i;
        const std::size_t start = i;
        while (i < value.size() && is_lower_alnum(value[i])) ++i;
        // Only separators were left at the end; going on would append an empty word and a trailing
        // blank.
        if (i == start) break;
        const std::string_view word = std::string_view(value).substr(start, i - start);
        const auto* alias = find_alias(PRODUCT_TOKEN_ALIASES, word);
        append_word(key, alias ? *alias : word);
    }
    // Runs after the token aliases because it depends on them: "dark choc silk almondmilk" first
    // becomes "dark chocolate silk almond milk", which this table turns into "silk dark chocolate
    // almond milk".
    if (const auto* alias = find_alias(PRODUCT_NAME_ALIASES, key)) return std::string(*alias);
    return key;
}

/*
** The label of a bank description: a clean text as it stands, a noisy one as the title form of
** its merchant key without display noise tokens. Pure.
*/
std::string display_merchant_name(std::optional<std::string_view> text) {
    static const Regex labelled(R"(\b(?:ach|auth|card|debit|des|id|indn|visa)\b)",
                                Regex::IGNORECASE);

    const std::string collapsed = text::collapse_whitespace(text.value_or(std::string_view{}));
    if (collapsed.empty()) return "Unknown merchant";
    const std::string key = merchant_key(collapsed);
    // A text without usable words, such as "7-11", is shown as it stands.
    if (key.empty()) return collapsed;
    if (key == MORTGAGE_SERVICER_KEY) return "Mortgage Servicer";

    const bool shouting =
        text::length(collapsed) > SHOUTING_MIN_LENGTH && text::upper(collapsed) == collapsed;
    // Any difference between key and folded text counts as noise, so "POS SHELL 1234" is rebuilt
    // as "Shell", while "Trader Joes" is returned unchanged.
    const bool noisy = key != fold(collapsed) || shouting || labelled.contains(collapsed);
    if (!noisy) return collapsed;

    std::string kept;
    for_each_word(key, [&](std::string_view token) {
        if (!contains_word(DISPLAY_NOISE_TOKENS, token) && !is_x_run(token))
            append_word(kept, token);
    });
    // When every token was dropped, the full key is used so that the label is not empty: "POS
    // 1234" gives "Pos".
    return title_form(kept.empty() ? key : kept);
}

/*
** The label of a product name: the title form of its product key (or of the text itself when
** the key is empty), cut at a word boundary with an ellipsis past 72 characters. Pure.
*/
std::string display_product_name(std::optional<std::string_view> text) {
    const std::string collapsed = text::collapse_whitespace(text.value_or(std::string_view{}));
    if (collapsed.empty()) return "Unnamed item";
    const std::string key = normalize_product(collapsed);
    std::string label = title_form(key.empty() ? collapsed : key);
    if (text::length(label) <= PRODUCT_LABEL_MAX) return label;

    const std::string head = text::cut(label, PRODUCT_LABEL_CUT);
    std::string shortened = head;
    // The last word is dropped even if the cut happened to fall at its end, since `head` does not
    // show what followed. A single long word has no blank and stays cut mid-word.
    if (const auto blank = shortened.rfind(' '); blank != std::string::npos) shortened.erase(blank);
    strip_label_end(shortened);
    // Stripping can empty a label made only of hyphens, slashes or dots; the plain cut is used
    // then.
    if (shortened.empty()) shortened = head;
    return shortened + "\u2026";
}

}  // namespace quorvanta::ledger
