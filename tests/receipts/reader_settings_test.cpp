// The reader settings, the versioned consent, the automatic order, the reader factory with its
// refusals, the two settings actions and the receipt people.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/categories/categories.hpp"
#include "reader_fixture.hpp"
#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/reader_settings/reader_factory.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "shell/ai_work.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::receipts;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Used twice: as the trusted proxy in the configuration and as the sender of the remote requests,
// which is how these count as coming through the proxy.
constexpr const char* PROXY = "100.64.0.1";
// Expected both when the consent has an outdated version and when it was given for a different
// provider.
constexpr const char* NOT_AUTHORIZED =
    "External receipt processing is not authorized. Review and confirm the receipt reader setting "
    "again.";

// A reader standing in for one of the outside ones.
class StandIn final : public ReceiptAnalyzer {
public:
    // The engine name is what the factory judges an injected reader by, so it alone decides
    // whether consent is needed.
    explicit StandIn(std::string engine) : engine_(std::move(engine)) {}
    std::string engine() const override { return engine_; }
    std::string model() const override { return "stand-in"; }
    nlohmann::json analyze(const fs::path&, const ReaderHints&) const override { return {}; }

private:
    std::string engine_;
};

class ReaderSettings : public reader_test::ReaderFixture {
protected:
    void SetUp() override {
        // The base goes first, so that the directories and the draft it prepares are there before
        // the profile is built.
        ReaderFixture::SetUp();
        // The tool paths point into the fake tools' directory. A test can therefore change which
        // readers are ready by rewriting or removing files there, without touching the
        // configuration.
        profile_ = std::make_unique<TestProfile>(
            nlohmann::json{{"CODEX_BINARY", (bin_ / "codex").string()},
                           {"CLAUDE_BINARY", (bin_ / "claude").string()},
                           {"OLLAMA_BINARY", (bin_ / "ollama").string()},
                           {"MANAGED_SCRATCH_DIR", scratch_.string()},
                           {"TAILSCALE_SERVE_ENABLED", true},
                           {"TAILSCALE_TRUSTED_PROXY_IP", PROXY},
                           {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}}});
        db_ = profile_->db();
    }

    const Config& config() { return profile_->app().config(); }

    // Passes the fixture's own slot, so a test that holds a lease on it gets the deferred status.
    // With readiness false, the stored choices are read without asking the tools.
    ReceiptAnalysisSettings settings(bool readiness = true) {
        return receipt_analysis_settings(*db_, config(), &slot_, readiness);
    }

    // Which tools are ready: a signed-in Codex, a Claude sign-in, an installed Ollama.
    void make_ready(bool codex, bool claude, bool ollama) {
        // Codex counts as ready by what its login command reports, so the program is present in
        // both cases and only its answer and exit status differ.
        FakeTool(bin_, "codex",
                 codex ? "echo 'Logged in using ChatGPT'" : "echo 'Not logged in'; exit 1");
        // The program is installed either way; the sign-in file alone decides whether Claude is
        // ready.
        FakeTool(bin_, "claude", "exit 0");
        if (claude) {
            sign_in_to_claude();
        } else {
            // Removing a file that does not exist is not an error here, so the states can be set
            // in any order and repeatedly.
            fs::remove(home_ / ".claude/.credentials.json");
        }
        // For Ollama the presence of the program decides. A model name must be saved as well
        // before the factory accepts it.
        if (ollama) {
            FakeTool(bin_, "ollama", "exit 0");
        } else {
            fs::remove(bin_ / "ollama");
        }
    }

    void save(std::string_view provider, bool consent, std::string_view ollama = "") {
        // The missing Codex model means that none was chosen in this save. A refused save throws
        // here, so the commit below is not reached.
        save_receipt_analysis_settings(*db_, provider, ollama, std::nullopt, consent);
        db_->commit();
    }

    // Writes a setting past the checks of the normal save, to plant values it would refuse, such
    // as an unknown provider, an old consent version or a blank model.
    void set(std::string_view key, std::string_view value) {
        db_->execute(R"sql(
            INSERT OR REPLACE INTO app_settings (key, value_text) VALUES (:key, :value))sql",
                     {{":key", key}, {":value", value}});
        db_->commit();
    }

    ReaderSupport support() { return {.ai_slot = &slot_}; }

    // Gives "(no failure)" when a reader is built. Only ReceiptAnalysisError is caught, so an
    // error of another type still ends the test.
    std::string build_failure(const Config& with) {
        return failure_of([&] { build_receipt_analyzer(*db_, with, support()); });
    }
    std::string build_failure(const Config& with, const ReaderSupport& given) {
        return failure_of([&] { build_receipt_analyzer(*db_, with, given); });
    }

    std::unique_ptr<TestProfile> profile_;
    // Declared after the profile it is opened from, and so closed before it.
    std::unique_ptr<Db> db_;
    shell::AIWorkSlot slot_;
};

TEST_F(ReaderSettings, NothingStoredMeansTheBuiltInOcr) {
    const ReceiptAnalysisSettings s = settings();
    EXPECT_EQ(s.provider, "native_ocr");
    EXPECT_EQ(s.effective_provider, "native_ocr");
    EXPECT_EQ(s.codex_model, "gpt-5.6-luna");
    EXPECT_EQ(s.effective_label, "Built-in local OCR");
    EXPECT_TRUE(s.readiness_checked);
    EXPECT_TRUE(s.native_ready);
    // The built-in OCR does not qualify for automatic approval, even when it is ready.
    EXPECT_FALSE(s.automatic_approval);
    EXPECT_FALSE(s.external_consent_valid);
    EXPECT_EQ(build_receipt_analyzer(*db_, config(), support())->engine(), "native_ocr");

    set(PROVIDER_KEY, " something-else ");
    set(CODEX_MODEL_KEY, "gpt-4");
    // Unknown stored values are not an error: the provider falls back to the built-in OCR and the
    // model to the default.
    EXPECT_EQ(settings().provider, "native_ocr");
    EXPECT_EQ(settings().codex_model, "gpt-5.6-luna");
}

TEST_F(ReaderSettings, AutomaticTakesTheFirstReadyReaderInItsOrder) {
    // Saved once for all the cases, so only the tools' readiness changes between them. The model
    // name is needed for the third case, because Ollama without one is not ready.
    save("auto", /*consent=*/true, "llava:13b");
    struct Case {
        bool codex, claude, ollama;
        const char* effective;
        const char* label;
    };
    // Each row takes away the reader that won the row before, which exposes the next one in the
    // order. The last row has only the built-in OCR left.
    const Case cases[] = {
        {true, true, true, "codex_subscription", "Codex subscription · Luna"},
        {false, true, true, "claude_subscription", "Claude subscription"},
        {false, false, true, "ollama_local", "Local Ollama AI"},
        {false, false, false, "native_ocr", "Built-in local OCR"},
    };
    for (const Case& c : cases) {
        make_ready(c.codex, c.claude, c.ollama);
        const ReceiptAnalysisSettings s = settings();
        EXPECT_EQ(s.effective_provider, c.effective);
        EXPECT_EQ(s.effective_label, c.label);
        EXPECT_TRUE(s.effective_ready) << c.effective;
        EXPECT_TRUE(s.external_consent_valid) << "consent for auto covers what auto selects";
        EXPECT_EQ(s.automatic_approval, std::string(c.effective) != "native_ocr");
        // Hands the factory the settings that were just checked, so both work from the same
        // reading of the tools' state.
        EXPECT_EQ(build_receipt_analyzer(*db_, config(), support(), s)->engine(), c.effective);
    }
}

TEST_F(ReaderSettings, ABusySlotDefersReadinessInsteadOfWaiting) {
    make_ready(true, false, false);
    save("auto", true);
    // Held to the end of the test, so the checks below run while the slot is taken.
    const shell::AIWorkLease held = shell::reserve_ai_work(slot_);
    const ReceiptAnalysisSettings s = settings();
    EXPECT_FALSE(s.readiness_checked);
    EXPECT_EQ(s.effective_label, "Receipt reader status deferred");
    // A signed-in Codex is there, but without asking it the settings can only name the built-in
    // OCR.
    EXPECT_EQ(s.effective_provider, "native_ocr");
    // Differs from a checked fallback to the built-in OCR, which turns automatic approval off: a
    // deferred status leaves it on.
    EXPECT_TRUE(s.automatic_approval);
    // The caller that holds the slot itself gets readiness.
    EXPECT_EQ(receipt_analysis_settings(*db_, config(), &slot_, true, /*ai_slot_reserved=*/true)
                  .effective_provider,
              "codex_subscription");
}

TEST_F(ReaderSettings, AnOutsideReaderNeedsTheCurrentConsentForItsProvider) {
    make_ready(true, true, false);
    save("codex_subscription", true);
    EXPECT_EQ(build_receipt_analyzer(*db_, config(), support())->engine(), "codex_subscription");

    set(CONSENT_VERSION_KEY, "2025-01-v0");
    // The provider still matches, so the version alone makes the consent invalid.
    EXPECT_FALSE(settings().external_consent_valid);
    EXPECT_EQ(build_failure(config()), NOT_AUTHORIZED);

    // Renews the version first, so the next refusal can come only from the changed provider.
    save("codex_subscription", true);
    set(PROVIDER_KEY, "claude_subscription");  // consent was given for Codex only
    EXPECT_EQ(build_failure(config()), NOT_AUTHORIZED);
    // Changing provider through the normal save asks for consent again; the earlier one for Codex
    // does not carry over.
    EXPECT_THROW(save("claude_subscription", false), ValidationError);
    save("claude_subscription", true);
    EXPECT_EQ(db_->scalar("SELECT value_text FROM app_settings WHERE key = :k",
                          {{":k", CONSENT_PROVIDER_KEY}})
                  .as_text(),
              "claude_subscription");
    EXPECT_EQ(build_receipt_analyzer(*db_, config(), support())->engine(), "claude_subscription");

    // Choosing a local reader withdraws the consent: its rows are deleted, so a later return to an
    // outside reader has to be confirmed anew.
    save("native_ocr", false);
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM app_settings WHERE key LIKE "
                          "'receipt_external_consent_%'")
                  .as_int(),
              0);
}

TEST_F(ReaderSettings, TheFactoryRefusesReadersThatAreNotReady) {
    make_ready(false, false, false);
    // Consent is given here and for Claude below, so the refusals are about readiness and not
    // about authorization.
    save("codex_subscription", true);
    EXPECT_EQ(build_failure(config()),
              "Codex subscription receipt reading is selected, but Codex is not signed in with "
              "ChatGPT.");
    save("claude_subscription", true);
    EXPECT_EQ(build_failure(config()),
              "Claude subscription receipt reading is selected, but Claude is not signed in.");
    // Ollama runs on this computer and is saved without consent.
    save("ollama_local", false, "llava");
    EXPECT_EQ(build_failure(config()),
              "Local Ollama receipt reading is selected, but Ollama is not installed.");
    // Ollama is installed from here on, which leaves the blank model as the only reason to refuse.
    make_ready(false, false, true);
    set(OLLAMA_MODEL_KEY, "");
    EXPECT_EQ(build_failure(config()),
              "Local Ollama receipt reading is selected, but no installed vision model is "
              "configured.");
    save("native_ocr", false);
    // Settings read without readiness say nothing is ready.
    EXPECT_EQ(
        failure_of([&] { build_receipt_analyzer(*db_, config(), support(), settings(false)); }),
        "Built-in local OCR is unavailable. Reinstall the project requirements.");
}

TEST_F(ReaderSettings, AnInjectedOutsideReaderIsHeldToTheConsent) {
    // A copy with TESTING off, since an injected reader is accepted without consent while it is
    // on.
    Config normal = config();
    normal.set("TESTING", false);
    make_ready(true, false, false);
    const ReaderSupport codex{.ai_slot = &slot_,
                              .injected = std::make_shared<StandIn>("codex_subscription")};
    EXPECT_EQ(build_failure(normal, codex),
              "A custom external receipt reader is not authorized by the saved, versioned "
              "provider consent.");
    // Compares pointers: the injected reader itself must come back, not another one with the same
    // engine name.
    EXPECT_EQ(build_receipt_analyzer(*db_, config(), codex), codex.injected) << "under TESTING";
    // An engine name that the factory does not know is treated as an outside reader, so it cannot
    // avoid the consent.
    const ReaderSupport custom{.injected = std::make_shared<StandIn>("something")};
    EXPECT_THAT(build_failure(normal, custom), HasSubstr("not authorized"));
    // The local engine is accepted although no consent is stored.
    const ReaderSupport local{.injected = std::make_shared<StandIn>("ollama_local")};
    EXPECT_EQ(build_receipt_analyzer(*db_, normal, local), local.injected);
    save("auto", true);
    // The consent for the automatic choice also covers an injected reader with the Codex engine.
    EXPECT_EQ(build_receipt_analyzer(*db_, normal, codex), codex.injected);
}

TEST_F(ReaderSettings, SavingRefusesWithTheOwnersSentence) {
    // Each row breaks one rule. The second and fourth show that both model names are checked even
    // when the built-in OCR is chosen, and the third that a blank model counts as missing.
    const struct {
        const char* provider;
        const char* ollama;
        std::optional<std::string_view> codex;
        bool consent;
        const char* sentence;
    } cases[] = {
        {"cloud", "", std::nullopt, false, "Choose a supported receipt reader."},
        {"native_ocr", "", "gpt-4", false, "Choose a supported Codex receipt model."},
        {"ollama_local", " ", std::nullopt, false,
         "Enter an installed Ollama vision model before selecting local AI."},
        {"native_ocr", "bad model!", std::nullopt, false,
         "The Ollama model name contains unsupported characters."},
        {"auto", "", std::nullopt, false,
         "Confirm that receipt contents may be processed by the selected external subscription."},
    };
    for (const auto& c : cases) {
        try {
            save_receipt_analysis_settings(*db_, c.provider, c.ollama, c.codex, c.consent);
            // Reached only if the save did not throw; without it, an accepted bad value would pass
            // unnoticed.
            ADD_FAILURE() << "accepted: " << c.provider;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), c.sentence) << c.provider;
        }
    }
}

TEST_F(ReaderSettings, TurningOnAnOutsideReaderIsForTheLocalComputerOnly) {
    auto remote = profile_->client();
    remote.remote_addr = PROXY;
    const web::Headers login = {{"Tailscale-User-Login", "owner@example.com"}};
    // The page opens for this user, so the 403 below concerns the setting and not access as such.
    ASSERT_EQ(remote.get("/settings", login).status, 200);
    // The blanks around the provider must not hide it from the check, even with the confirmation
    // ticked.
    const auto refused = remote.post(
        "/settings/receipt-analysis",
        {{"receipt_analysis_provider", " auto "}, {"confirm_external_receipt_processing", "yes"}},
        login);
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body,
                HasSubstr("External receipt processing can be enabled only from the owner"));
    EXPECT_EQ(settings().provider, "native_ocr");
    // The same remote user may choose the local reader, because no outside processing is turned
    // on.
    const auto allowed = remote.post(
        "/settings/receipt-analysis",
        {{"receipt_analysis_provider", "ollama_local"}, {"receipt_ollama_model", "llava"}}, login);
    EXPECT_EQ(allowed.status, 302);
    EXPECT_EQ(settings().provider, "ollama_local");

    auto local = profile_->client();
    local.get("/settings");
    const auto unticked = local.post("/settings/receipt-analysis",
                                     {{"receipt_analysis_provider", "codex_subscription"}});
    // A missing confirmation sends the owner back to the form instead of answering with an error
    // status; the sentence appears on the next page load.
    EXPECT_EQ(unticked.header("Location"), "/settings#receipt-analysis");
    EXPECT_THAT(local.get("/settings").body,
                HasSubstr("Confirm that receipt contents may be processed"));
    EXPECT_EQ(settings().provider, "ollama_local") << "a refused save changes nothing";
    local.post("/settings/receipt-analysis", {{"receipt_analysis_provider", "auto"},
                                              {"confirm_external_receipt_processing", "yes"}});
    // No fake tool has been made ready in this test, so the automatic choice ends at the built-in
    // OCR.
    EXPECT_THAT(local.get("/settings").body,
                HasSubstr("Receipt reader saved. Quorvanta will use Built-in local OCR."));
    EXPECT_TRUE(settings().external_consent_valid);
}

TEST_F(ReaderSettings, ReceiptPeopleRefusals) {
    // All three must exist, so that rows naming "Dining" fail for their alias and "Transfers"
    // fails for not being a spending category.
    for (const char* name : {"Groceries", "Dining", "Transfers"}) {
        ledger::get_or_create_category(*db_, name);
    }
    db_->commit();
    // Aliases and categories are paired by position. "Ann" and "ann" clash because case is
    // ignored, 81 characters is one over the limit, and 41 rows are too many even when all are
    // blank.
    const struct {
        std::vector<std::string> aliases, categories;
        std::string sentence;
    } cases[] = {
        {{"Me"}, {"Dining"}, "'Me' is reserved for the profile owner."},
        {{"Ann", "ann"}, {"Dining", "Groceries"}, "'ann' appears more than once."},
        {{"Ann"}, {"Transfers"}, "'Transfers' is not an active spending category."},
        {{"Ann"}, {""}, "Enter both an alias and category, or leave both blank."},
        {{"Ann", "Bo"}, {"Dining"}, "Each receipt person needs one category."},
        {{std::string(81, 'a')},
         {"Dining"},
         "Receipt person aliases must be 80 characters or fewer."},
        {{"A\x01"}, {"Dining"}, "Receipt person aliases cannot contain control characters."},
        {std::vector<std::string>(41, ""), std::vector<std::string>(41, ""),
         "Save no more than 40 receipt people."},
    };
    for (const auto& c : cases) {
        try {
            save_receipt_person_category_defaults(*db_, c.aliases, c.categories);
            ADD_FAILURE() << "accepted: " << c.sentence;
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), c.sentence);
        }
    }
}

TEST_F(ReaderSettings, ReceiptPeopleAreSavedAndReadBackAgainstTheActiveCategories) {
    for (const char* name : {"Groceries", "Dining", "Kids"})
        ledger::get_or_create_category(*db_, name);
    db_->commit();
    auto client = profile_->client();
    client.get("/settings");
    // Repeated form fields are paired by position. The blank pair in the middle is skipped, runs
    // of blanks in an alias shrink to one, and a category is found without regard to case.
    const auto saved =
        client.post("/settings/receipt-people", {{"receipt_person_alias", "  Ann   Lee "},
                                                 {"receipt_person_category", "dining"},
                                                 {"receipt_person_alias", ""},
                                                 {"receipt_person_category", ""},
                                                 {"receipt_person_alias", "Zoë"},
                                                 {"receipt_person_category", "KIDS"}});
    EXPECT_EQ(saved.header("Location"), "/settings#receipt-people");
    EXPECT_THAT(client.get("/settings").body, HasSubstr("Receipt person defaults saved."));
    // The stored text holds the categories in their own spelling, "Dining" and "Kids", not as they
    // were typed.
    EXPECT_EQ(db_->scalar("SELECT value_text FROM app_settings WHERE key = :k",
                          {{":k", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY}})
                  .as_text(),
              R"([{"alias":"Ann Lee","category":"Dining"},{"alias":"Zoë","category":"Kids"}])");

    // Archived after the save, so the entry has to be filtered out on reading.
    db_->execute("UPDATE categories SET active = 0 WHERE name = 'Kids'");
    db_->commit();
    const auto people = receipt_person_category_defaults(*db_);
    ASSERT_EQ(people.size(), 1u) << "an archived category's entry is not returned";
    // The map's keys are lowered aliases, while the list and the stored text keep the capitals.
    EXPECT_EQ(receipt_person_category_map(*db_).at("ann lee"), "Dining");

    set(RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY, "not json");
    // Unreadable stored text counts as no entries instead of raising an error.
    EXPECT_TRUE(receipt_person_category_defaults(*db_).empty());
}

}  // namespace
