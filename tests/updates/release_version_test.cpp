/*
 * Pins down how release tags are read, ordered and refused. The tests feed tag texts to
 * parse_version: a good tag becomes a value that compares number by number and gives its normal
 * text back, a bad one throws an UpdateError whose sentence tells a malformed tag from an unstable
 * release.
 */
#include "updates/release_version.hpp"

#include <gtest/gtest.h>

#include "updates/update_error.hpp"

namespace quorvanta::updates {
namespace {

TEST(ReleaseVersion, ComparesByNumberNotAsText) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // -1: a < b, 0: equal, 1: a > b
    };
    // A post release sorts after its base but before the next patch, and missing parts count as
    // zero: 1.2 < 1.2.post1 < 1.2.1, and 1.2 equals 1.2.0.
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"v1.2.0", "1.2", 0},
        {"1.10", "1.9", 1},
        {"1.02", "1.2", 0},
        {"1.2.post1", "1.2", 1},
        {"1.2.post1", "1.2.1", -1},
        {"1.2.post2", "1.2.post10", -1},
        {"2", "1.99.99", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto order = parse_version(c.a) <=> parse_version(c.b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
    }
}

TEST(ReleaseVersion, NormalTextDropsTheVAndLeadingZeros) {
    EXPECT_EQ(parse_version("v01.002.3").text(), "1.2.3");
    EXPECT_EQ(parse_version("1.2-post3").text(), "1.2.post3");
}

TEST(ReleaseVersion, RefusesWhatIsNotAStableRelease) {
    const std::string invalid = "The release does not have a valid version tag.";
    const std::string unstable = "Only stable Quorvanta releases can be installed automatically.";
    const std::pair<const char*, std::string> cases[] = {
        {"", invalid},
        {"v", invalid},
        {"vv1.2", invalid},
        {"1..2", invalid},
        {"1.2.", invalid},
        {"release-1", invalid},
        {"1.2.x", invalid},
        {"1.2rc1", unstable},
        {"1.2.0-rc.1", unstable},
        {"1.2b3", unstable},
        {"1.2.0a1", unstable},
        {"1.2.dev4", unstable},
        {"1.2+local", unstable},
        {"1.2.post1.dev1", unstable},
    };
    for (const auto& [text, sentence] : cases) {
        SCOPED_TRACE(text);
        try {
            parse_version(text);
            // Without this a tag that parses would pass unnoticed, because the sentence is
            // compared only in the catch.
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.what(), sentence);
        }
    }
}

}  // namespace
}  // namespace quorvanta::updates
