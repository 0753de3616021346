/*
 * Tests the rules for recorded browser steps that export bank transactions, and for the addresses
 * the browser may open. A step is cleaned and judged by label, choice and element fingerprint.
 * Stored paths are lists of such steps, decoded with a tolerance for older ones that lack a label
 * or fingerprint, while replay compares a saved step with the live control and refuses one without
 * a fingerprint. Small helpers turn a ValidationError into its sentence, so tables can pair an
 * input with its exact refusal. The address check is separate.
 */
#include "bank/browser/download_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;

const json BUTTON = {{"tag", "button"}, {"role", ""}, {"type", "button"}};
const json SELECT = {{"tag", "select"}, {"role", ""}, {"type", ""}};

// The selector and fingerprint are acceptable by default, so a refusal in the tables comes from
// the label.
json click(const std::string& label, const json& fingerprint = BUTTON) {
    return {
        {"kind", "click"}, {"selector", "#export"}, {"label", label}, {"fingerprint", fingerprint}};
}

json select(const std::string& label, const std::string& choice) {
    return {{"kind", "select"},
            {"selector", "select#fmt"},
            {"label", label},
            {"selected_text", choice},
            {"fingerprint", SELECT}};
}

// The refusal's sentence, or "" when the action passes.
std::string refusal(const json& action, bool allow_legacy = false) {
    // Only ValidationError is caught, so another exception fails the test and is not mistaken for
    // a refusal.
    try {
        bank::validate_recorded_action(action, allow_legacy);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(RecordedActions, ControlsPassOnlyWhenTheyAreAboutExportingTransactions) {
    // The opening words and their space take 22 characters and the filler 170, so the last word
    // starts after 192, beyond the part that is examined.
    const std::string long_label = "Download transactions " + std::string(170, 'x') + " transfer";
    // The rows show which check wins. A money word beats an export word, as in Buy CSV, and a
    // generic word such as Continue is refused even beside download. Dropdowns need both an
    // export-related label and a suitable choice: Account fails although its choice is CSV, and a
    // period end needs a four-digit year.
    const std::pair<json, std::string> cases[] = {
        {click("Download transactions"), ""},
        {click("Export  \t activity"), ""},
        {click("Transfer money"), "Blocked a money-moving action: Transfer money"},
        {click("Download and send money"),
         "Blocked a money-moving action: Download and send money"},
        {click("Buy CSV"), "Blocked a money-moving action: Buy CSV"},
        {click("Continue to download"),
         "Refused a generic or ambiguous control: Continue to download"},
        {click("OK"), "Refused a generic or ambiguous control: OK"},
        {click("Options"), "Refused a generic or ambiguous control: Options"},
        {click("Statements"),
         "Refused a control that is not specific to transaction export: Statements"},
        {click("Downloads"),
         "Refused a control that is not specific to transaction export: Downloads"},
        {click(""), "Recorded controls must have a stable semantic label."},
        {click("   "), "Recorded controls must have a stable semantic label."},
        // Cut to 180 characters before matching, so the money word past the cut is not seen.
        {click(long_label), ""},
        {select("File type", "CSV format"), ""},
        {select("File type", "PDF"),
         "Recorded export dropdown choices must describe a supported file format or transaction "
         "period."},
        {select("File type", ""),
         "Recorded export dropdown choices must describe a supported file format or transaction "
         "period."},
        {select("Date range", "Period ending 3/31/2026"), ""},
        {select("Date range", "Period ending 3/31/26"),
         "Recorded export dropdown choices must describe a supported file format or transaction "
         "period."},
        {select("Timeframe", "last 90 days"), ""},
        {select("Timeframe", "last month"), ""},
        {select("Timeframe", "Year to date"), ""},
        {select("Timeframe", "last quarter"),
         "Recorded export dropdown choices must describe a supported file format or transaction "
         "period."},
        {select("Account", "CSV"),
         "Refused a dropdown that is not specific to transaction export: Account"},
        {json{{"kind", "type"}, {"selector", "#a"}, {"label", "Download"}},
         "The recorder accepts only click and select actions."},
        {json("click"), "The recorder accepts only click and select actions."},
        {json{{"kind", "click"}, {"selector", "  "}, {"label", "Download"}},
         "Recorded selector is missing or too long."},
        {json{{"kind", "click"}, {"selector", std::string(501, 'a')}, {"label", "Download"}},
         "Recorded selector is missing or too long."},
        {json{{"kind", "click"}, {"selector", "#a"}, {"label", "Download"}},
         "The saved control has no semantic fingerprint; recalibrate this connection."},
    };
    for (const auto& [action, sentence] : cases) {
        EXPECT_EQ(refusal(action), sentence) << action.dump();
    }
}

TEST(RecordedActions, CleanedActionKeepsOnlyItsOwnMembers) {
    json action = select("  File   type ", " CSV ");
    // Fingerprint text is trimmed, lowered and cut, here from 50 characters to 40. The label and
    // choice have their spacing tidied but keep their case.
    action["fingerprint"] = {
        {"tag", " SELECT "}, {"role", "ListBox"}, {"type", std::string(50, 'T')}};
    action["extra"] = "dropped";
    const json cleaned = bank::validate_recorded_action(action);
    EXPECT_EQ(cleaned,
              (json{{"kind", "select"},
                    {"selector", "select#fmt"},
                    {"label", "File type"},
                    {"selected_text", "CSV"},
                    {"fingerprint",
                     {{"tag", "select"}, {"role", "listbox"}, {"type", std::string(40, 't')}}}}));
    // A click must not gain the dropdown's member, not even as a null.
    EXPECT_EQ(bank::validate_recorded_action(click("Download CSV")).count("selected_text"), 0u);
}

TEST(RecordedActions, FingerprintsNameSupportedControlsOnly) {
    // Generic tags such as div and span need a button or link role, whereas a link tag or a submit
    // input passes without one. A button role does not rescue li, and values that are not objects
    // give no result instead of throwing.
    const std::pair<json, bool> cases[] = {
        {{{"tag", "a"}}, true},
        {{{"tag", "INPUT"}, {"type", "submit"}}, true},
        {{{"tag", "div"}, {"role", "button"}}, true},
        {{{"tag", "span"}, {"role", "Link"}}, true},
        {{{"tag", "div"}}, false},
        {{{"tag", "span"}, {"role", "menuitem"}}, false},
        {{{"tag", "li"}, {"role", "button"}}, false},
        {json("button"), false},
        {json(nullptr), false},
    };
    for (const auto& [value, valid] : cases) {
        EXPECT_EQ(bank::clean_fingerprint(value).has_value(), valid) << value.dump();
    }
}

TEST(RecordedActions, LegacyActionsSkipTheChecksTheyCannotHave) {
    // Strict mode refuses the label Statements as not specific to export; here the missing
    // fingerprint marks the step as legacy and that check is skipped.
    const json no_fingerprint = {{"kind", "click"}, {"selector", "#a"}, {"label", "Statements"}};
    EXPECT_EQ(refusal(no_fingerprint, true), "");
    const json no_label = {{"kind", "click"}, {"selector", "#a"}, {"fingerprint", BUTTON}};
    EXPECT_EQ(refusal(no_label, true), "");
    // A legacy action with both a label and a fingerprint is checked like any other.
    EXPECT_EQ(refusal(click("Transfer"), true), "Blocked a money-moving action: Transfer");
}

// The live check's refusal, or "" when the step may replay.
std::string live_refusal(const json& saved, const json& live) {
    try {
        bank::validate_live_recorded_action(saved, live);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(RecordedActions, ReplayedStepsMustFindTheSameControl) {
    const json saved = click("Download transactions");
    // Differs from BUTTON in type alone, which is enough to count as another control.
    const json submit = {{"tag", "button"}, {"role", ""}, {"type", "submit"}};
    // Labels are compared without regard to case and spacing, so the first row passes. A live div
    // without a role is refused as unsupported, not as a changed element type.
    const std::pair<json, std::string> cases[] = {
        {{{"label", "DOWNLOAD  Transactions"}, {"fingerprint", BUTTON}}, ""},
        {{{"label", "Download transactions"}, {"fingerprint", submit}},
         "The saved bank control's element type changed; recalibrate this connection."},
        {{{"label", "Download transactions"}, {"fingerprint", {{"tag", "div"}}}},
         "The live bank control has no supported semantic fingerprint."},
        {{{"label", "Download statements"}, {"fingerprint", BUTTON}},
         "The saved bank control's label changed; recalibrate this connection."},
        {json("not a control"), "The live bank control has no supported semantic fingerprint."},
    };
    for (const auto& [live, sentence] : cases) {
        EXPECT_EQ(live_refusal(saved, live), sentence) << live.dump();
    }
    // A saved action without a fingerprint never replays.
    EXPECT_EQ(live_refusal(json{{"kind", "click"}, {"selector", "#a"}, {"label", "Download"}},
                           json{{"label", "Download"}, {"fingerprint", BUTTON}}),
              "The saved control has no semantic fingerprint; recalibrate this connection.");
    // The live choice is checked again; an empty one falls back to the saved choice.
    const json dropdown = select("File type", "CSV");
    EXPECT_EQ(live_refusal(dropdown, {{"label", "File type"}, {"fingerprint", SELECT}}), "");
    // The saved CSV choice is acceptable, so this refusal shows that the live PDF takes precedence
    // over it.
    EXPECT_EQ(
        live_refusal(dropdown,
                     {{"label", "File type"}, {"fingerprint", SELECT}, {"selected_text", "PDF"}}),
        "Recorded export dropdown choices must describe a supported file format or "
        "transaction period.");
}

std::string decode_refusal(const std::string& text) {
    try {
        bank::decode_macro(text);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(SavedPaths, DecodeAndRecalibrationFollowTheStrictAndLegacyRules) {
    const json strict = click("Download CSV");
    const json legacy = {{"kind", "click"}, {"selector", "#a"}, {"label", "Download CSV"}};
    // Repeats one step n times and serialises the array, which lets the test reach the length
    // limit exactly: 100 steps pass and 101 do not.
    const auto list = [](const json& action, std::size_t n) {
        return json(std::vector<json>(n, action)).dump();
    };
    EXPECT_EQ(bank::decode_macro("").size(), 0u);
    EXPECT_EQ(bank::decode_macro(list(strict, 100)).size(), 100u);
    EXPECT_EQ(decode_refusal(list(strict, 101)), "The saved sync path is invalid or too long.");
    // Valid JSON of the wrong shape shares the sentence for an overlong path; text that does not
    // parse gets the corrupted one.
    EXPECT_EQ(decode_refusal("{\"kind\": \"click\"}"),
              "The saved sync path is invalid or too long.");
    EXPECT_EQ(decode_refusal("[{"), "The saved sync path is corrupted.");
    // One refused step rejects the whole path, with that step's own sentence.
    EXPECT_EQ(decode_refusal(list(click("Transfer"), 1)),
              "Blocked a money-moving action: Transfer");
    EXPECT_EQ(decode_refusal(list(legacy, 2)), "");

    // Decoding and recalibration are separate answers: a legacy path decodes without error above
    // yet needs recalibration, while an empty list needs none. Text that cannot be decoded answers
    // true instead of throwing.
    const std::pair<std::string, bool> recalibration[] = {
        {"", false},
        {"[]", false},
        {list(strict, 3), false},
        {list(legacy, 1), true},
        {"not json", true},
        {list(strict, 101), true},
    };
    for (const auto& [text, needed] : recalibration) {
        EXPECT_EQ(bank::macro_requires_recalibration(text), needed) << text.substr(0, 80);
    }
}

TEST(NavigationGuard, AdmitsOnlyTheBanksOwnHostsOverHttps) {
    // The mixed-case entry must still match online.bank.example, so case is ignored in the list as
    // well as in the address.
    const std::vector<std::string> domains = {"ally.com", "Bank.Example"};
    // A host matches a domain exactly or at a dot: secure.ally.com ends in .ally.com, evilally.com
    // does not. One trailing dot is tolerated, two are not. User names, blanks, percent escapes
    // and backslashes in the host part are refused; browsers read a backslash in such an address
    // as a slash, which would make evil.net the host. Browser pages such as about:blank pass
    // without matching a domain.
    const std::pair<const char*, bool> cases[] = {
        {"https://ally.com/", true},
        {"https://secure.ally.com/activity?x=1", true},
        {"HTTPS://SECURE.ALLY.COM:443/", true},
        {"https://secure.ally.com./", true},
        {"https://online.bank.example/", true},
        {"about:blank", true},
        {"chrome://settings", true},
        {"chrome-extension://abc/popup.html", true},
        {"http://secure.ally.com/", false},
        {"https://evilally.com/", false},
        {"https://ally.com.evil.net/", false},
        {"https://ally.co/", false},
        {"https://ally.com../", false},
        {"https://user@ally.com/", false},
        {"https://ally.com@evil.net/", false},
        {"https://evil.net\\@ally.com/", false},
        {"https://evil.net\\.ally.com/", false},
        {"https://ally.com /", false},
        {"https://ally.com\t/", false},
        {"https:///ally.com/", false},
        {"https:ally.com", false},
        {"ftp://ally.com/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"https://%61lly.com/", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(bank::is_allowed_url(address, domains), allowed) << address;
    }
    // An empty list admits no bank host; it does not act as a wildcard.
    EXPECT_FALSE(bank::is_allowed_url("https://ally.com/", {}));
}

}  // namespace
}  // namespace quorvanta
