/*
 * Runs one table of raw bank texts through two normalisers: the description identity is
 * upper-cased with each run of punctuation and blanks folded to one blank, and the reference
 * identity is that same text when it holds a reference-like token, otherwise empty.
 */
#include "ledger/matching/source_identity.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace quorvanta::ledger;

namespace {

struct Case {
    const char* input;
    const char* description;
    const char* reference;
};

}  // namespace

TEST(SourceIdentity, KeepsDescriptionsAsTheBankWroteThem) {
    // AB12CD34 mixes letters and digits over eight characters, so it yields a reference.
    // Upper-casing reaches beyond ASCII: ß becomes SS.
    const Case cases[] = {
        {"AMAZON MKTPL*AB12CD34", "AMAZON MKTPL AB12CD34", "AMAZON MKTPL AB12CD34"},
        {"amazon mktpl*ab12cd34", "AMAZON MKTPL AB12CD34", "AMAZON MKTPL AB12CD34"},
        {"ACME SUPPORT 8005551234", "ACME SUPPORT 8005551234", ""},  // digits alone never count
        {"SQ *COFFEE AB12CD3", "SQ COFFEE AB12CD3", ""},             // seven characters
        {"ORDER REFERENCEXYZ", "ORDER REFERENCEXYZ", ""},            // letters alone
        {"Walmart.com  #1234", "WALMART COM 1234", ""},
        {"Straße", "STRASSE", ""},
        {"***", "", ""},
        {"", "", ""},
    };
    for (const auto& [input, description, reference] : cases) {
        EXPECT_EQ(source_description_identity(input), description) << "input: " << input;
        EXPECT_EQ(source_reference_identity(input), reference) << "input: " << input;
    }
    // A missing description gives the same empty identities as an empty string.
    EXPECT_EQ(source_description_identity(std::nullopt), "");
    EXPECT_EQ(source_reference_identity(std::nullopt), "");
}
