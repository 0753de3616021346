// The provider settings and engine factory, the saved reports, and the three page actions: the
// deep dive with its saved report and deletion, and the Ask page with its refusals, the busy AI
// slot (429) and the write lease a running analysis holds (503).

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/errors.hpp"
#include "insights/assistant/assistant_engines.hpp"
#include "insights/assistant/financial_context.hpp"
#include "insights/assistant/insight_analysis_settings.hpp"
#include "insights/assistant/saved_analyses.hpp"
#include "insights/overview_sources.hpp"
#include "shell/ai_work.hpp"
#include "support/ai_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ojson = nlohmann::ordered_json;

namespace {

// Shared by the tests of both pages, which must refuse in the same words.
const char* const BUSY = "Another AI analysis is already running. Let it finish, then try again.";
// Expected both from the factory's exception and in the rendered page, so the sentence has to
// reach the user unchanged.
const char* const NONE_READY =
    "No AI insight provider is ready. Sign in to Codex with ChatGPT, sign in to Claude Code, or "
    "configure an installed Ollama model.";

// An engine that records what it was asked and, when gated, waits until it is let go.
struct Script {
    // Guards the members below it while the engine may be running on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> questions;
    std::vector<ojson> contexts;
    // Set before the request starts. When it stays false, answer() returns without waiting.
    bool gated = false;
    // Both flags stay set once raised, so a thread that begins to wait after the notification
    // still sees that the event has happened.
    bool entered = false;
    bool released = false;
};

// Stands in for a real provider on both pages. The script is shared, so a test can read what was
// recorded, or let the engine go, while the application owns the engine.
class ScriptedEngine final : public FinancialAssistant {
public:
    explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string engine() const override { return "custom_engine"; }
    std::string model() const override { return "m-1"; }
    ojson answer(std::string_view question, const ojson& context) const override {
        // A unique_lock is needed because waiting on the condition must release the mutex;
        // otherwise the test could never take it to set released.
        std::unique_lock lock(script_->mutex);
        script_->questions.emplace_back(question);
        script_->contexts.push_back(context);
        // Raised after the question and context are stored, so a test that has seen it will find
        // both.
        script_->entered = true;
        script_->changed.notify_all();
        if (script_->gated) script_->changed.wait(lock, [&] { return script_->released; });
        // The allowed sources come from the context that was passed in, so the invented record is
        // dropped here and must not show up on a page.
        const std::set<std::string> sources = _context_sources(context);
        // The asterisks let the page tests check that Markdown in the answer is rendered as strong
        // text.
        return normalize_answer(
            {{"answer", "Spending **rose**."},
             {"evidence",
              {{{"label", "Coverage"}, {"value", "1 row"}, {"source", "ledger:coverage"}},
               {{"label", "Invented"}, {"value", "x"}, {"source", "transaction:999999"}}}},
             {"limitations", {"Only a sample."}}},
            &sources);
    }

private:
    std::shared_ptr<Script> script_;
};

// Runs the settings, the saved reports and the pages against one temporary profile whose three
// tool paths lead into the fake program folder.
class AssistantPages : public ai_test::AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        // The paths are fixed here, but make_ready decides later what lies there. Without it a
        // test has no provider ready.
        profile_ = std::make_unique<TestProfile>(
            nlohmann::json{{"CODEX_BINARY", (bin_ / "codex").string()},
                           {"CLAUDE_BINARY", (bin_ / "claude").string()},
                           {"OLLAMA_BINARY", (bin_ / "ollama").string()},
                           {"MANAGED_SCRATCH_DIR", scratch_.string()}});
        db_ = profile_->db();
    }

    const Config& config() { return profile_->app().config(); }
    // With readiness false the tools are not examined and an automatic choice is labelled as
    // deferred. The slot passed is the fixture's own, not the one the application's pages use.
    InsightAnalysisSettings settings(bool readiness = true) {
        return insight_analysis_settings(*db_, config(), &slot_, readiness);
    }
    // Writes straight to the table, past the checks of save_insight_analysis_settings, so that a
    // test can store values which saving would refuse.
    void set(std::string_view key, std::string_view value) {
        db_->execute("INSERT OR REPLACE INTO app_settings (key, value_text) VALUES (:k, :v)",
                     {{":k", key}, {":v", value}});
        db_->commit();
    }
    // Which tools are ready: a signed-in Codex, a Claude sign-in, an installed Ollama.
    void make_ready(bool codex, bool claude, bool ollama) {
        // The objects are dropped at once, as only the scripts they leave in bin_ matter. Calling
        // make_ready again replaces them, so a test can change readiness midway.
        FakeTool(bin_, "codex",
                 codex ? "echo 'Logged in using ChatGPT'" : "echo 'Not logged in'; exit 1");
        // The Claude program is present in either case; the credentials file alone makes the
        // difference.
        FakeTool(bin_, "claude", "exit 0");
        if (claude) {
            write_test_file(
                home_ / ".claude/.credentials.json",
                R"({"claudeAiOauth": {"accessToken": "t", "subscriptionType": "pro"}})");
        } else {
            fs::remove(home_ / ".claude/.credentials.json");
        }
        if (ollama) {
            FakeTool(bin_, "ollama", "exit 0");
        } else {
            // Ollama counts as ready by being installed, so not ready means no file. Removing a
            // file that is already absent is no error.
            fs::remove(bin_ / "ollama");
        }
    }
    // The deep dive and the Ask page look for separate injected engines, so true serves only /ask
    // and false only /insights/analyze.
    std::shared_ptr<Script> inject(bool for_question) {
        auto script = std::make_shared<Script>();
        auto engine = std::make_shared<ScriptedEngine>(script);
        auto& injected = profile_->app().service<InjectedAssistants>();
        (for_question ? injected.question : injected.insight) = engine;
        return script;
    }
    std::int64_t saved_count() {
        return db_->scalar("SELECT COUNT(*) FROM insight_analysis_runs").as_int();
    }

    std::unique_ptr<TestProfile> profile_;
    // Declared after the profile, so it is destroyed first and the connection does not outlive the
    // profile it came from.
    std::unique_ptr<Db> db_;
    // Used for direct calls to the settings and the factory. To make a page busy, a test must
    // reserve the application's AIWorkSlot service instead.
    shell::AIWorkSlot slot_;
};

TEST_F(AssistantPages, StoredModelsAreReadWithTheirDefaultsAndSavedCaseFolded) {
    EXPECT_EQ(settings(false).provider, "auto");
    EXPECT_EQ(settings(false).claude_model, "opus");
    EXPECT_EQ(settings(false).effective_label, "AI provider status deferred");
    set(INSIGHT_CLAUDE_MODEL_KEY, "haiku");
    set(INSIGHT_OLLAMA_MODEL_KEY, "bad model");
    set(INSIGHT_PROVIDER_KEY, "gemini");
    // Reading is lenient where saving is strict: an unsupported Claude model becomes opus, an
    // Ollama name with a space becomes empty, and an unknown provider becomes auto.
    EXPECT_EQ(settings(false).claude_model, "opus");
    EXPECT_EQ(settings(false).ollama_model, "");
    EXPECT_EQ(settings(false).provider, "auto");

    // The blanks and the capital letter must not survive saving. An empty Ollama model is fine
    // here because Ollama is not the chosen provider.
    save_insight_analysis_settings(*db_, " claude_subscription ", " Sonnet ", "");
    db_->commit();
    EXPECT_EQ(settings(false).claude_model, "sonnet");
    EXPECT_EQ(settings(false).effective_label, "Claude Sonnet · faster analysis");

    // The first three rows each break one field. In the last, a blank model is refused only
    // because ollama_local was chosen.
    const std::tuple<const char*, const char*, const char*, const char*> refusals[] = {
        {"bard", "opus", "", "Choose a supported insight analysis provider."},
        {"auto", "haiku", "", "Choose Opus or Sonnet for Claude analysis."},
        {"auto", "opus", "my model", "The Ollama model name contains unsupported characters."},
        {"ollama_local", "opus", " ", "Enter an installed Ollama model before selecting local AI."},
    };
    for (const auto& [provider, claude, ollama, sentence] : refusals) {
        try {
            save_insight_analysis_settings(*db_, provider, claude, ollama);
            // Reached only when saving throws nothing; it names the accepted values so that the
            // failing row can be found.
            ADD_FAILURE() << "accepted: " << provider << " " << claude << " " << ollama;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), sentence);
        }
    }
}

TEST_F(AssistantPages, AutomaticTakesTheFirstReadyToolAndTheFactoryRefusesWhatIsNotReady) {
    save_insight_analysis_settings(*db_, "auto", "opus", "qwen3:8b");
    db_->commit();
    struct Case {
        bool codex, claude, ollama;
        const char* label;
    };
    // Each row takes away the tool that won the row before, which fixes the order as Codex,
    // Claude, Ollama, then none.
    const Case cases[] = {{true, true, true, "Codex · ChatGPT subscription"},
                          {false, true, true, "Claude Opus · deepest analysis"},
                          {false, false, true, "Ollama · qwen3:8b"},
                          {false, false, false, "No AI provider configured"}};
    for (const Case& c : cases) {
        make_ready(c.codex, c.claude, c.ollama);
        EXPECT_EQ(settings().effective_label, c.label);
        // The separate readiness function has to agree with the settings in every row.
        EXPECT_EQ(ai_provider_readiness(*db_, config(), &slot_).effective_label, c.label);
    }
    const AssistantSupport support{.ai_slot = &slot_};
    const auto failure = [&] {
        try {
            build_insight_assistant(*db_, config(), support);
        } catch (const FinancialAssistantError& e) {
            return std::string(e.what());
        }
        return std::string("(built)");
    };
    // The last row left no tool ready, and that state also underlies the next three refusals.
    EXPECT_EQ(failure(), NONE_READY);
    // Not committed, but the factory reads through the same connection and so sees the new choice.
    // A provider chosen by name gets its own refusal instead of the general one.
    save_insight_analysis_settings(*db_, "codex_subscription", "opus", "");
    EXPECT_EQ(failure(), "Codex analysis is selected, but Codex is not signed in with ChatGPT.");
    save_insight_analysis_settings(*db_, "claude_subscription", "sonnet", "");
    EXPECT_EQ(failure(),
              "Claude analysis is selected, but Claude Code is not signed in with a subscription.");
    save_insight_analysis_settings(*db_, "ollama_local", "opus", "qwen3:8b");
    EXPECT_EQ(failure(), "Local analysis is selected, but Ollama is not installed.");
    // Claude is ready as well and would win under auto, so getting Ollama below shows that a named
    // provider overrides the automatic order.
    make_ready(false, true, true);
    const auto ollama = build_insight_assistant(*db_, config(), support);
    EXPECT_EQ(ollama->engine(), "ollama_local");
    EXPECT_EQ(ollama->model(), "qwen3:8b");
    save_insight_analysis_settings(*db_, "claude_subscription", "sonnet", "");
    const auto claude = build_insight_assistant(*db_, config(), support);
    EXPECT_EQ(claude->model(), "sonnet");
    // The cast to a reference throws if the factory built another engine, so this checks the type
    // as well as the effort.
    EXPECT_EQ(dynamic_cast<const ClaudeFinancialAssistant&>(*claude).effort(), "high");

    // Held to the end of the test. The settings are then asked for readiness but must not examine
    // any tool, while the label of a named provider still follows from the stored choice.
    const shell::AIWorkLease held = shell::reserve_ai_work(slot_);
    EXPECT_FALSE(settings().readiness_checked) << "a busy slot defers readiness";
    EXPECT_EQ(settings().effective_label, "Claude Sonnet · faster analysis");
}

TEST_F(AssistantPages, SavedReportsKeepTheDigestAndAreListedNewestFirst) {
    // The month count is placed where saving looks for it, and it comes back in the history as
    // reconciled_months.
    const ojson context = {
        {"requested_insight_year", {{"reconciled_month_count", 4}}}, {"b", "é"}, {"a", 1}};
    const ojson answer = {{"answer", "Saved ünïcode"}, {"evidence", ojson::array()}};
    // A blank provider is stored as "unknown", and the answer has no limitations member, which the
    // stored text below gains as an empty array.
    const std::int64_t first = save_insight_analysis_result(*db_, 2025, "  ", "m", answer, context);
    // The model name is 100 characters too long and is cut to 200.
    const std::int64_t second = save_insight_analysis_result(
        *db_, 2025, "custom_engine", std::string(300, 'm'), answer, context);
    db_->commit();
    EXPECT_THAT(insight_context_digest(context), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(
        insight_context_digest(context),
        insight_context_digest(
            {{"a", 1}, {"b", "é"}, {"requested_insight_year", {{"reconciled_month_count", 4}}}}))
        << "member order does not change the digest";
    const auto history = insight_analysis_history(*db_, 2025, 0);
    ASSERT_EQ(history.size(), 1u) << "the limit is at least 1";
    EXPECT_EQ(history[0].id, second);
    // An engine name without a label of its own is made readable: custom_engine becomes Custom
    // Engine.
    EXPECT_EQ(history[0].provider_label, "Custom Engine");
    EXPECT_EQ(history[0].model.size(), 200u);
    EXPECT_EQ(history[0].reconciled_months, 4);
    EXPECT_EQ(insight_analysis_history(*db_, 2025)[1].provider, "unknown");
    // Compares the stored text itself: compact, with the answer first and its accented letters
    // unescaped.
    EXPECT_EQ(db_->scalar("SELECT answer_json FROM insight_analysis_runs WHERE id = :id",
                          {{":id", first}})
                  .as_text(),
              R"({"answer":"Saved ünïcode","evidence":[],"limitations":[]})");

    // The report and its metadata come back as two separate optional parts, because a damaged
    // report can still be listed.
    auto [loaded, meta] = load_insight_analysis_result(*db_, 2025, first);
    ASSERT_TRUE(loaded && meta);
    EXPECT_EQ(meta->id, first);
    std::tie(loaded, meta) = load_insight_analysis_result(*db_, 2025, 424242);
    EXPECT_EQ(meta->id, second) << "an unknown id shows the newest of the year";
    std::tie(loaded, meta) = load_insight_analysis_result(*db_, 2024, first);
    EXPECT_FALSE(loaded || meta) << "another year's id shows nothing of it";
    // There is no WHERE, so both reports get a blank answer and falling back to the other one
    // could not hide the damage.
    db_->execute("UPDATE insight_analysis_runs SET answer_json = '{\"answer\": \" \"}'");
    std::tie(loaded, meta) = load_insight_analysis_result(*db_, 2025);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(meta) << "an unreadable report keeps its metadata";
    try {
        save_insight_analysis_result(*db_, 1999, "x", "m", answer, context);
        ADD_FAILURE() << "accepted 1999";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "Choose a valid insight year.");
    }
}

TEST_F(AssistantPages, TheDeepDiveSavesItsReportWhichCanBeDeletedOnce) {
    const auto script = inject(false);
    auto client = profile_->client();
    client.get("/insights?year=2025");
    // The form asks for Claude, yet the injected engine answers. The stored row therefore names
    // custom_engine, while the settings keep the Claude choice.
    const auto res = client.post(
        "/insights/analyze",
        {{"year", "2025"}, {"provider", "claude_subscription"}, {"claude_model", "Sonnet"}});
    ASSERT_EQ(res.status, 302) << res.body;
    // The id is 1 because this is the first report in a fresh profile.
    EXPECT_EQ(res.header("Location"), "/insights?analysis_id=1&year=2025#saved-insight");
    ASSERT_EQ(script->contexts.size(), 1u);
    const ojson& context = script->contexts[0];
    // Ordered JSON keeps insertion order, so the first key tells a deep dive, which starts with
    // analysis_scope, from the plain snapshot of the Ask page.
    EXPECT_EQ(context.begin().key(), "analysis_scope");
    EXPECT_LE(context["recent_transactions"].size(), 75u);
    EXPECT_THAT(script->questions[0], HasSubstr("Find decision-relevant insights for 2025"));
    // The stored digest must belong to the very context the engine received, not to one built
    // again later.
    EXPECT_EQ(db_->scalar("SELECT context_digest FROM insight_analysis_runs").as_text(),
              insight_context_digest(context));
    EXPECT_EQ(db_->scalar("SELECT provider || '/' || model FROM insight_analysis_runs").as_text(),
              "custom_engine/m-1");
    EXPECT_EQ(settings(false).claude_model, "sonnet") << "the form's choice is saved first";

    const std::string location = res.header("Location");
    // The fragment is cut off because a browser keeps it to itself and never sends it to the
    // server.
    const auto page = client.get(location.substr(0, location.find('#')));  // as a browser would
    EXPECT_THAT(page.body, HasSubstr("Financial insight report saved locally."));
    EXPECT_THAT(page.body, HasSubstr("Spending <strong>rose</strong>."));
    EXPECT_THAT(page.body, HasSubstr("<code>ledger:coverage</code>"));
    EXPECT_THAT(page.body, Not(HasSubstr("transaction:999999")));
    EXPECT_THAT(page.body, HasSubstr("Custom Engine"));

    // The posted year differs from the report's on purpose: the redirect follows the report, which
    // belongs to 2025.
    const auto deleted = client.post("/insights/analyses/1/delete", {{"year", "2031"}});
    EXPECT_EQ(deleted.header("Location"), "/insights?year=2025");
    EXPECT_THAT(client.follow(deleted).body, HasSubstr("Saved financial insight report deleted."));
    // With the report gone there is no year to take from it, so the redirect uses the posted 2031.
    const auto again = client.post("/insights/analyses/1/delete", {{"year", "2031"}});
    EXPECT_EQ(again.header("Location"), "/insights?year=2031");
    EXPECT_THAT(client.follow(again).body,
                HasSubstr("That saved insight report no longer exists."));
    // The second deletion found nothing and must leave no audit entry. The inner query orders the
    // rows before they are joined into one text.
    EXPECT_EQ(db_->scalar(R"sql(
        SELECT group_concat(action, ',') FROM (SELECT action FROM audit_log
        WHERE entity_type = 'insight_analysis' ORDER BY id))sql")
                  .as_text(),
              "created,deleted");
}

TEST_F(AssistantPages, DeepDiveFailuresRenderTheInsightsPageWithTheSentence) {
    auto client = profile_->client();
    client.get("/insights");
    auto res = client.post("/insights/analyze", {{"provider", "bard"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("Choose a supported insight analysis provider."));

    // No tool was made ready in this test, so the automatic choice has nothing to pick.
    res = client.post("/insights/analyze", {{"provider", "auto"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr(NONE_READY));
    EXPECT_EQ(res.header("Cache-Control"), "no-store");

    {
        // The lease comes from the application's own slot and ends with this block, after the
        // request has been answered.
        const shell::AIWorkLease held =
            shell::reserve_ai_work(profile_->app().service<shell::AIWorkSlot>());
        res = client.post("/insights/analyze", {{"provider", "codex_subscription"}});
    }
    // Codex is not signed in here either, so 429 instead of that refusal shows that the busy slot
    // is noticed first.
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header("Retry-After"), "15");
    EXPECT_THAT(res.body, HasSubstr(BUSY));
    EXPECT_EQ(settings(false).provider, "codex_subscription") << "the settings stay saved";
    EXPECT_EQ(saved_count(), 0);
}

TEST_F(AssistantPages, AskRefusesEmptyAndLongQuestionsWithoutAnyRun) {
    const auto script = inject(true);
    auto client = profile_->client();
    EXPECT_EQ(client.get("/ask").status, 200);
    // The second question is one character over the limit; the 1,000 characters sent further down
    // are still accepted.
    const std::pair<std::string, const char*> cases[] = {
        {"   ", "Enter a question about this ledger."},
        {std::string(1001, 'q'), "Keep the question under 1,000 characters."},
    };
    for (const auto& [question, sentence] : cases) {
        const auto res = client.post("/ask", {{"question", question}});
        EXPECT_EQ(res.status, 200);
        EXPECT_THAT(res.body, HasSubstr(sentence));
    }
    EXPECT_TRUE(script->questions.empty());

    const std::string longest(1000, 'q');
    // With its blanks the text has 1,004 characters, so it passes only if it is trimmed before it
    // is counted.
    EXPECT_EQ(client.post("/ask", {{"question", "  " + longest + "  "}}).status, 200);
    ASSERT_EQ(script->questions.size(), 1u);
    EXPECT_EQ(script->questions[0], longest);
    EXPECT_EQ(script->contexts[0].begin().key(), "schema_version") << "a plain snapshot";
    EXPECT_EQ(saved_count(), 0) << "the Ask page stores nothing";
}

TEST_F(AssistantPages, AskShowsTheAnswerAndItsSourcesAndNamesTheProviderFirst) {
    make_ready(true, false, false);
    auto client = profile_->client();
    const auto empty = client.get("/ask");
    EXPECT_THAT(empty.body, HasSubstr("Codex · ChatGPT subscription will answer."));

    // From here on the injected engine answers, although Codex is the ready provider that the
    // empty page named.
    inject(true);
    const auto res = client.post("/ask", {{"question", "How is my spending?"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_THAT(res.body, HasSubstr("Spending <strong>rose</strong>."));
    EXPECT_THAT(res.body, HasSubstr("<code>ledger:coverage</code>"));
    EXPECT_THAT(res.body, Not(HasSubstr("transaction:999999")));
    EXPECT_THAT(res.body, HasSubstr("How is my spending?"));
}

TEST_F(AssistantPages, AQuestionWhileTheSlotIsHeldIsRefusedWith429) {
    const auto script = inject(true);
    auto client = profile_->client();
    client.get("/ask");
    // Kept until the test ends, so the last request also runs while the slot is taken.
    const shell::AIWorkLease held =
        shell::reserve_ai_work(profile_->app().service<shell::AIWorkSlot>());
    const auto res = client.post("/ask", {{"question", "Anything?"}});
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header("Retry-After"), "15");
    EXPECT_THAT(res.body, HasSubstr(BUSY));
    // The refusal must come before the engine is called, not after.
    EXPECT_TRUE(script->questions.empty());
    EXPECT_EQ(client.get("/ask").status, 200) << "a page never waits for the slot";
}

TEST_F(AssistantPages, ASecondPostWhileAnAnalysisRunsGetsTheLeaseRefusal) {
    const auto script = inject(false);
    // No lock is needed yet, since the thread that reads the flag has not been started.
    script->gated = true;
    auto first = profile_->client();
    // A second client is needed because the first is blocked inside its post until the engine is
    // released.
    auto second = profile_->client();
    first.get("/insights");
    second.get("/ask");
    // Written by the thread and read only after join, which makes the access safe without a lock.
    web::Response running;
    std::thread deep_dive([&] { running = first.post("/insights/analyze", {{"year", "2025"}}); });
    {
        std::unique_lock lock(script->mutex);
        // Waits until the engine has really been entered. Posting earlier could overtake the
        // analysis, and the second request would then meet no lease.
        script->changed.wait(lock, [&] { return script->entered; });
    }
    const auto refused = second.post("/ask", {{"question", "Meanwhile?"}});
    // 503 and not 429: the write lease refuses the request before the AI slot is considered.
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("Try again shortly."));
    {
        std::lock_guard lock(script->mutex);
        // Changed under the mutex so that the engine cannot miss it between testing the flag and
        // going to sleep.
        script->released = true;
    }
    script->changed.notify_all();
    // Must come before the results are read and before the clients and the response go out of
    // scope.
    deep_dive.join();
    EXPECT_EQ(running.status, 302);
    // The refused question did not disturb the running analysis, whose report is still saved.
    EXPECT_EQ(saved_count(), 1);
}

}  // namespace
