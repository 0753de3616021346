/*
 * Pins the text rules that turn bank descriptions and product names into comparison keys and into
 * labels for display. Keys are lower-case words in which aliases, noise words and numbers have
 * been resolved; display names are mostly built from such a key, but fall back to the given text
 * when the key is empty. The tests are tables of input and expected output, and the functions keep
 * no state between calls that the tests rely on. The last test compares results with each other,
 * to show that the kind of white space does not matter.
 */
#include "ledger/matching/normalization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quorvanta::ledger;

namespace {

// Shared by the table tests below. Both sides are plain C strings, so a missing value cannot be
// listed and is checked separately with `std::nullopt`.
struct Case {
    const char* input;
    const char* expected;
};

}  // namespace

TEST(NormalizationMerchantKey, KeysBankDescriptionsByTheirMerchant) {
    const Case cases[] = {
        {"WAL-MART #1234 SUPERCENTER", "walmart"},
        {"Walmart.com AA", "walmart"},
        {"Stop & Shop 0123", "stop and shop"},  // doubled blanks miss the alias but key the same
        {"STOP&SHOP", "stop and shop"},
        {"PAYPAL *STEAM GAMES", "steam"},
        {"STEAM PURCHASE", "steam"},
        {"OPENAI *CHATGPT SUBSCR", "openai"},
        {"Claude.ai subscription", "anthropic"},
        {"COMCAST CABLE", "xfinity"},
        {"IDAHO HOUSING PMT", "homeloanserv"},
        {"STATE FARM INSURANCE", "state farm"},
        {"CITY PARKING GARAGE", "parking"},
        {"DIRECTPAY FULL BALANCE DES:PAYMENT ID:XXXXX", "directpay full balance"},
        {"TST* CAFE 12/03/2024 PURCHASE", "tst cafe"},
        {"AMAZON MKTPL*AB12CD34 05/14 SEATTLE WA", "amazon mktpl ab cd"},
        {"ACME WIDGETS CO  ID:99887 PPD", "acme widgets"},
        {"KWIK TRIP 123/45 MADISON", "kwik trip madison"},  // not a date: one digit too many
        {"JOES DELI INDN:JOHN DOE", "joes deli"},
        {"VIDEO:ID:42", "video"},
        {"a~b", ""},
        {"ACH DEBIT WEB PAYMENT", ""},
        {"Trader Joes", "trader joes"},
        {"TRADER JOE S #552", "trader joe"},
        {"Straße Café", "strasse caf"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(merchant_key(input), expected) << "input: " << input;
        // Both functions must give the same key for the same text, so the one table serves for
        // both.
        EXPECT_EQ(normalize_merchant(input), expected) << "input: " << input;
    }
}

TEST(NormalizationMerchantKey, RentAnywhereInTheTextKeysToRent) {
    // A plain substring test on purpose: these all key to rent.
    for (const char* input :
         {"CURRENT ELECTRIC", "Parent teacher org", "torrent.example", "RENT"}) {
        // The whole key becomes "rent", not just the matching part: "CURRENT ELECTRIC" loses
        // "electric" too. Letter case plays no part. An example added to the merchant table above
        // must not contain these four letters unless it expects this key.
        EXPECT_EQ(merchant_key(input), "rent") << "input: " << input;
    }
}

TEST(NormalizationProductKey, KeysProductNames) {
    // A percentage is not always spelled out: "2%" before milk becomes "2 percent", but "85%"
    // before beef keeps its sign. The decimal point turns into a blank, so "2.5 %" gives "2 5
    // percent". Plain and 100% wheat bread share one key, and "ñ" splits a word in two.
    const Case cases[] = {
        {"85% Beef Patties", "85% beef patties"},
        {"GreatValue 2% Milk 1 gal", "great value 2 percent milk 1 gal"},
        {"Milk 2.5 %", "milk 2 5 percent"},
        {"Hotdogs 12pk", "hot dogs 12 pack"},
        {"Water 24 PACK", "water 24 pack"},
        {"Wheat Bread", "whole wheat bread"},
        {"  100% Wheat Bread ", "whole wheat bread"},
        {"jalapeño", "jalape o"},
        {"Choc Chip IceCream", "chocolate chip ice cream"},
        {"***", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_product(input), expected) << "input: " << input;
    }
}

TEST(NormalizationProductKey, SizeStrippingDropsNumbersWithWholeUnitWords) {
    // Stripping needs a number followed by a complete unit word. "12 grapes" stays although it
    // begins with the letter g, and so does "20 gals". A decimal such as 1.5 goes as a whole,
    // without leaving a stray 1 behind, and "15oz 2 pack" loses both sizes.
    const Case cases[] = {
        {"GreatValue 2% Milk 1 gal", "great value 2 percent milk"},
        {"Hotdogs 12pk", "hot dogs"},
        {"Juice 64 fl. oz.", "juice"},
        {"Juice 12 FL_OZ bottle", "juice bottle"},
        {"Soda 2 L", "soda"},
        {"Rice 1.5 lbs bag", "rice bag"},
        {"Eggs 12 ct", "eggs"},
        {"Flour 5 liters", "flour"},
        {"Bananas 3 each", "bananas"},
        {"Beans 15oz 2 pack", "beans"},
        {"Tea 20 gals", "tea 20 gals"},  // not a unit word
        {"Apple 12 grapes", "apple 12 grapes"},
    };
    for (const auto& [input, expected] : cases) {
        // Without the second argument sizes stay in the key, as the previous test expects:
        // "Hotdogs 12pk" is "hot dogs 12 pack" there and "hot dogs" here.
        EXPECT_EQ(normalize_product(input, /*strip_size=*/true), expected) << "input: " << input;
    }
}

TEST(NormalizationDisplayMerchant, ShowsNoisyDescriptionsAsTheirMerchant) {
    // Text without noise keeps its own capitals, so "trader joe" is not turned into title case;
    // only surplus blanks go. Noise words, digits or long runs of capitals cause the name to be
    // rebuilt. "KWIK TRIP MADISON WI" has 20 characters and is rebuilt, while "KWIK TRIP" has 9
    // and is kept.
    const Case cases[] = {
        {"TST* CAFE 12/03/2024 PURCHASE", "Cafe"},
        {"POS WITHDRAWAL XXXX1234 KWIK TRIP", "Kwik Trip"},
        {"OPENAI *CHATGPT SUBSCR", "OpenAI"},
        {"ATM WITHDRAWAL 123 MAIN ST", "ATM Main St"},
        {"Idaho Housing Pmt", "Mortgage Servicer"},
        {"Trader Joe", "Trader Joe"},
        {"trader joe", "trader joe"},
        {"  Trader   Joe ", "Trader Joe"},
        {"Netflix.com", "Netflix Com"},
        {"KWIK TRIP MADISON WI", "Kwik Trip Madison Wi"},  // shouting, longer than 18
        {"KWIK TRIP", "KWIK TRIP"},                        // short capitals are left alone
        {"kwik trip card", "Kwik Trip"},
        {"POS WITHDRAWAL", "POS WITHDRAWAL"},       // clean as it stands
        {"POS WITHDRAWAL #123", "Pos Withdrawal"},  // nothing would remain: the whole key
        {"#1234", "#1234"},                         // no key: the text as it stands
        {"   ", "Unknown merchant"},
        {"", "Unknown merchant"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(display_merchant_name(input), expected) << "input: " << input;
    }
    // A missing name gets the same label as an empty or blank one.
    EXPECT_EQ(display_merchant_name(std::nullopt), "Unknown merchant");
}

TEST(NormalizationDisplayProduct, ShowsTheTitleFormOfTheProductKey) {
    // Title case has exceptions, as "ny" and "ct" become full capitals while "gal" becomes "Gal".
    // "***" has no key and is shown as given, whereas a blank text has nothing to show and gets
    // the placeholder.
    const Case cases[] = {
        {"ny strip steak 2 ct", "NY Strip Steak 2 CT"},
        {"GreatValue 2% Milk 1 gal", "Great Value 2 Percent Milk 1 Gal"},
        {"new york strip steak", "NY Strip Steak"},
        {"***", "***"},
        {" ", "Unnamed item"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(display_product_name(input), expected) << "input: " << input;
    }
    EXPECT_EQ(display_product_name(std::nullopt), "Unnamed item");
}

TEST(NormalizationDisplayProduct, CutsLongLabelsAtAWordWithAnEllipsis) {
    const std::string long_word(80, 'q');
    // There is no blank to cut at in the first 69 characters, so the word itself is cut: one
    // capital and 68 more letters, then the ellipsis.
    EXPECT_EQ(display_product_name(long_word), "Q" + std::string(68, 'q') + "\u2026");

    // Eight ten-letter words: the cut at 69 lands inside the seventh, which is dropped.
    std::string words;
    // Eight words and seven blanks make 87 characters, over the limit of 72. Six words with their
    // blanks take 65, so the 69th character is the third letter after the next blank.
    for (int i = 0; i < 8; ++i) words += (i ? " " : "") + std::string("abcdefghij");
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += (i ? " " : "") + std::string("Abcdefghij");
    EXPECT_EQ(display_product_name(words), expected + "\u2026");

    // Exactly 72 characters stay whole.
    const std::string fits = std::string(36, 'a') + " " + std::string(35, 'b');
    // 36 letters, a blank and 35 letters make 72, the longest label shown without a cut. Title
    // case changes letters but not the length.
    EXPECT_EQ(display_product_name(fits), "A" + std::string(35, 'a') + " B" + std::string(34, 'b'));
}

TEST(NormalizationDisplayProduct, FallsBackToTheFirst69CharactersWhenTheCutLeavesNothing) {
    // A key-less label of separators: cutting at the last blank and stripping leaves nothing.
    std::string separators;
    // Eighty characters, so the label is long enough to be cut.
    for (int i = 0; i < 40; ++i) separators += "- ";
    std::string first_69;
    // Even positions hold the dash, so the expected text ends in a dash at position 68, with no
    // blank before the ellipsis.
    for (int i = 0; i < 69; ++i) first_69 += (i % 2 == 0) ? '-' : ' ';
    EXPECT_EQ(display_product_name(separators), first_69 + "\u2026");
}

TEST(NormalizationMerchantKey, UnicodeWhiteSpaceActsLikeABlank) {
    // Bank exports use no-break, thin and ideographic spaces, tabs and line breaks between words;
    // each must key and display exactly like an ordinary blank.
    const std::string plain[] = {"COSTCO WHSE #0420 SAN JOSE", "Trader Joe's 552",
                                 "Café Müller Straße"};
    // Strings rather than chars, because the Unicode blanks take several bytes in UTF-8. The last
    // entry is two ordinary blanks, which shows that a run counts as one.
    const std::string blanks[] = {"\u00a0", "\u2009", "\u3000", "\t", "\n", "\u202f", "  "};
    for (const auto& text : plain) {
        for (const auto& blank : blanks) {
            std::string spaced;
            // Going byte by byte does not damage the accented letters, since no byte of a
            // multi-byte UTF-8 character equals an ordinary blank.
            for (char c : text) spaced += c == ' ' ? blank : std::string(1, c);
            // The expected value is the function's own result for the plain text, so this test
            // pins only that the two agree. What the key should be is left to the tables above.
            EXPECT_EQ(merchant_key(spaced), merchant_key(text)) << "input: " << spaced;
            EXPECT_EQ(normalize_merchant(spaced), normalize_merchant(text)) << "input: " << spaced;
            EXPECT_EQ(display_merchant_name(spaced), display_merchant_name(text))
                << "input: " << spaced;
        }
    }
}
