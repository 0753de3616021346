/*
 * Checks the allow-list of Tailscale logins, from cleaning a single login to deciding whether a
 * user may enter. Entered text is normalised, split and limited, and a bad entry raises
 * ValidationError, whereas a damaged list read from the database counts as empty. Authorisation
 * joins the stored list with a configured one and compares normalised logins. The tests that need
 * a database build a small household_profile table in a temporary folder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "shell/profile/profile_security.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;

namespace {

const char* const LOGIN_SENTENCE =
    "Each Tailscale login must be 3–200 characters without spaces or control characters.";
const char* const TOO_MANY = "A household can authorize at most 20 Tailscale users.";

// The text for no error is not empty, so it cannot be mistaken for a sentence. Other exception
// types pass through and fail the test.
std::string validation_error(const std::function<void()>& work) {
    try {
        work();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(no ValidationError)";
}

// Numbers start at 0, so 20 logins run from user0 to user19. They are already in normalised form
// and can serve directly as expected results.
std::vector<std::string> distinct_logins(int n) {
    std::vector<std::string> logins;
    for (int i = 0; i < n; ++i) logins.push_back("user" + std::to_string(i) + "@example.com");
    return logins;
}

std::string joined(const std::vector<std::string>& logins, const char* separator) {
    std::string out;
    for (const auto& login : logins) out += (out.empty() ? "" : separator) + login;
    return out;
}

// The profile row with only the columns the allow-list needs.
std::unique_ptr<Db> profile_db(const TempDir& dir, const char* stored_json) {
    auto db = Db::open(dir.path() / "finance.db");
    db->execute_script(R"sql(
        CREATE TABLE household_profile (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            profile_key TEXT NOT NULL UNIQUE,
            allowed_tailscale_users_json TEXT NOT NULL DEFAULT '[]'))sql");
    // A null argument leaves the table without its row, which is a different state from a row that
    // holds an empty list.
    if (stored_json) {
        db->execute(R"sql(
            INSERT INTO household_profile (id, profile_key, allowed_tailscale_users_json)
            VALUES (1, :key, :json))sql",
                    {{":key", std::string(32, 'a')}, {":json", stored_json}});
        db->commit();
    }
    return db;
}

}  // namespace

TEST(TailscaleLogins, NormaliseTrimsAndCaseFolds) {
    // Straße becoming strasse shows full Unicode case folding; plain lowercasing would keep the ß.
    // The three characters of abc sit on the lower limit.
    const std::pair<const char*, const char*> cases[] = {
        {"Alice@Example.COM", "alice@example.com"},
        {"  bob@x.org\t", "bob@x.org"},
        {"Straße@x.de", "strasse@x.de"},
        {"abc", "abc"},
        {"github:Octo", "github:octo"},
    };
    for (const auto& [input, login] : cases) {
        EXPECT_EQ(normalize_tailscale_login(input), login) << "input: " << input;
    }
    EXPECT_EQ(normalize_tailscale_login(std::string(200, 'a')), std::string(200, 'a'));
}

TEST(TailscaleLogins, RefusesLoginsThatBreakTheRule) {
    // The length counts after trimming, so the padded ab is six characters as typed but two as
    // judged. The explicit length of 10 keeps the zero byte and what follows it inside the string.
    // The later rows hold a no-break space, an ideographic space and a byte that is not valid
    // UTF-8.
    const std::string refused[] = {
        "",
        "ab",
        "  ab  ",
        std::string(201, 'a'),
        "a b@x.org",
        "a\tb@x.org",
        "ann\x7f@x.org",
        std::string("ann\0@x.org", 10),
        "ann\u00a0x@x.org",
        "ann\u3000@x.org",
        "ann\xff@x.org",
    };
    for (const std::string& input : refused) {
        EXPECT_EQ(validation_error([&] { normalize_tailscale_login(input); }), LOGIN_SENTENCE)
            << "input: " << input;
    }
}

TEST(TailscaleLogins, ListsSplitAtCommasAndLineBreaksAndKeepFirstOccurrences) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"ann@x.org,bob@x.org\n\nCARL@X.ORG"}, {"ann@x.org", "bob@x.org", "carl@x.org"}},
        {{" ann@x.org ,, \r\n, Ann@X.org\rbob@x.org,"}, {"ann@x.org", "bob@x.org"}},
        {{"bob@x.org", "ann@x.org,BOB@x.org"}, {"bob@x.org", "ann@x.org"}},
        {{",,\r\n , \n"}, {}},
        {{""}, {}},
        {{}, {}},
    };
    for (const auto& [input, logins] : cases) {
        EXPECT_EQ(normalize_tailscale_users(input), logins)
            << "input: " << nlohmann::json(input).dump();
    }
    // One bad login refuses the whole list, although the one before it is valid.
    EXPECT_EQ(validation_error([] { normalize_tailscale_users({"ann@x.org,a b@x.org"}); }),
              LOGIN_SENTENCE);
}

TEST(TailscaleLogins, AtMostTwentyDistinctLogins) {
    EXPECT_EQ(
        validation_error([] { normalize_tailscale_users({joined(distinct_logins(21), ",")}); }),
        TOO_MANY);
    // Twenty logins plus five repeats in capitals give 25 entries but 20 distinct ones, so the
    // limit must be applied after folding and removing repeats.
    std::vector<std::string> with_repeats = distinct_logins(20);
    for (int i = 0; i < 5; ++i) with_repeats.push_back("USER" + std::to_string(i) + "@example.com");
    EXPECT_EQ(normalize_tailscale_users({joined(with_repeats, "\n")}), distinct_logins(20));
}

TEST(TailscaleLogins, DamagedStoredListsCountAsEmpty) {
    // A single bad member, such as the number 5 or the two-letter no, discards the good login
    // beside it as well. Repeats are merged and do no damage, but 21 distinct logins exceed the
    // limit and give an empty list.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"(["ann@x.org","bob@x.org"])", {"ann@x.org", "bob@x.org"}},
        {R"(["Ann@X.org","ann@x.org"])", {"ann@x.org"}},
        {"[]", {}},
        {"not json", {}},
        {"", {}},
        {R"({"ann@x.org":1})", {}},
        {R"("ann@x.org")", {}},
        {R"(["ann@x.org",5])", {}},
        {R"(["ann@x.org","no"])", {}},
        {nlohmann::json(distinct_logins(21)).dump(), {}},
    };
    for (const auto& [stored, logins] : cases) {
        EXPECT_EQ(parse_stored_tailscale_users(stored), logins) << "input: " << stored;
    }
}

TEST(TailscaleLogins, EffectiveListPutsStoredLoginsFirstWithoutRepeats) {
    EXPECT_EQ(effective_tailscale_users({"bob@x.org", "ann@x.org"}, {"ann@x.org", "carl@x.org"}),
              (std::vector<std::string>{"bob@x.org", "ann@x.org", "carl@x.org"}));
}

TEST(TailscaleLogins, AuthorisationChecksStoredAndConfiguredLogins) {
    TempDir dir;
    auto db = profile_db(dir, R"(["ann@x.org"])");
    const std::vector<std::string> configured = {"Carl@X.org"};
    const std::pair<const char*, bool> cases[] = {
        {"ann@x.org", true},  {" ANN@X.ORG ", true}, {"carl@x.org", true},
        {"bob@x.org", false}, {"ann @x.org", false}, {"", false},
    };
    for (const auto& [login, authorised] : cases) {
        EXPECT_EQ(is_tailscale_user_authorized(*db, login, configured), authorised)
            << "input: " << login;
    }
    // Without the configured list the same login is refused, so the earlier acceptance came from
    // that list and was not stored.
    EXPECT_FALSE(is_tailscale_user_authorized(*db, "carl@x.org"));
    EXPECT_EQ(validation_error([&] { is_tailscale_user_authorized(*db, "ann@x.org", {"x y"}); }),
              LOGIN_SENTENCE)
        << "an invalid configured list";
}

TEST(TailscaleLogins, DamagedStoredListLeavesOnlyTheConfiguredLogins) {
    TempDir dir;
    auto db = profile_db(dir, R"(["ann@x.org", "a b"])");
    EXPECT_FALSE(is_tailscale_user_authorized(*db, "ann@x.org", {"carl@x.org"}));
    EXPECT_TRUE(is_tailscale_user_authorized(*db, "carl@x.org", {"carl@x.org"}));
}

// An absent row must raise an error and not pass for an empty list, unlike damaged text in a row
// that exists.
TEST(TailscaleLogins, MissingProfileRowIsAnUnexpectedFailure) {
    TempDir dir;
    auto db = profile_db(dir, nullptr);
    try {
        stored_tailscale_users(*db);
        ADD_FAILURE() << "no failure without a profile row";
    } catch (const ValidationError&) {
        ADD_FAILURE() << "must not be a validation error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The Quorvanta household profile has not been initialized.");
    }
}
