// The sign-in checks: Codex's status command, Claude's subscription sign-in file, and the exact
// Ollama model match.

#include <gmock/gmock.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/claude_code.hpp"
#include "ai/codex_subscription.hpp"
#include "ai/ollama_local.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/errors.hpp"
#include "support/ai_fixture.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;
using namespace quorvanta::ai;
using quorvanta::ai_test::AiFixture;
using ::testing::ElementsAre;

namespace {

// Turns a refusal into its sentence so that it can be compared as text. Another type of exception
// passes through and fails the test, and work that succeeds gives a marker that equals none of the
// expected sentences.
template <class Work>
std::string failure_of(Work&& work) {
    try {
        work();
    } catch (const ReceiptAnalysisError& e) {
        return e.what();
    }
    return "(no failure)";
}

using SignInCheck = AiFixture;

TEST_F(SignInCheck, CodexCountsOnlyAChatGptSignInThatExitsZero) {
    struct Case {
        const char* behaviour;
        bool signed_in;
    };
    // The sentence counts in either case and on either stream, but only with exit status 0: the
    // fourth row prints the right words and still fails.
    const Case cases[] = {
        {"echo 'Logged in using ChatGPT'", true},
        {"echo 'logged in using CHATGPT' >&2", true},
        {"echo 'Logged in using an API key - sk-proj-***'", false},
        {"echo 'Logged in using ChatGPT'; exit 1", false},
        {"exit 0", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A folder of its own for each case keeps one fake from replacing another.
        const FakeTool codex(dir_.path() / std::to_string(i++), "codex", c.behaviour);
        EXPECT_EQ(codex_login_uses_chatgpt(codex.path(), folders()), c.signed_in) << c.behaviour;
        EXPECT_THAT(scratch_leftovers(), ElementsAre()) << c.behaviour;
    }
    // A program that cannot be started counts as not signed in and raises nothing.
    EXPECT_FALSE(codex_login_uses_chatgpt(dir_.path() / "missing-codex", folders()));
}

TEST_F(SignInCheck, CodexStatusRunsInAnEmptyPrivateHomeWithTheOwnersCodexHome) {
    const FakeTool codex(bin_, "codex", "echo 'Logged in using ChatGPT'");
    ASSERT_TRUE(codex_subscription_available(codex.path().string(), folders()));
    const auto calls = codex.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].argv, ElementsAre(codex.path().string(), "login", "status"));
    EXPECT_EQ(calls[0].working_folder, fs::current_path().string());
    // The run folder holds one entry, a directory that only its owner can open.
    EXPECT_THAT(calls[0].run_entries, ElementsAre("700 d home"));
    const std::string home = calls[0].environment.at("HOME");
    EXPECT_THAT(fs::path(home).parent_path().filename().string(),
                ::testing::StartsWith("quorvanta-codex-status-"));
    // HOME points into the scratch folder while CODEX_HOME still names the owner's own folder,
    // where the sign-in is looked up.
    EXPECT_EQ(calls[0].environment.at("CODEX_HOME"), (home_ / ".codex").string());
    EXPECT_EQ(calls[0].input, "");
    expect_no_secret(calls);
    EXPECT_THAT(scratch_leftovers(), ElementsAre());
}

TEST_F(SignInCheck, ClaudeReadsOnlyASubscriptionSignIn) {
    const std::string missing =
        "Claude subscription login was not found. Run `claude` once and sign in with your "
        "Claude plan.";
    const std::string api_key =
        "Claude is not authenticated with a subscription; refusing to use an API-key fallback.";
    struct Case {
        const char* file;  // nullptr: no file
        std::string sentence;
    };
    // No file and unreadable JSON both count as a missing sign-in. Readable JSON without a
    // complete subscription gets the other sentence: the token and a non-empty subscription type
    // must both be there, and an array or a string in place of an object is refused the same way.
    const Case cases[] = {
        {nullptr, missing},
        {"{not json", missing},
        {"[]", api_key},
        {R"({"primaryApiKey": "sk-ant"})", api_key},
        {R"({"claudeAiOauth": {"accessToken": "t", "subscriptionType": ""}})", api_key},
        {R"({"claudeAiOauth": {"subscriptionType": "max"}})", api_key},
        {R"({"claudeAiOauth": "t"})", api_key},
    };
    const fs::path file = home_ / ".claude/.credentials.json";
    for (const Case& c : cases) {
        // Clears the file of the previous row, so that the nullptr row really runs without one.
        // Removing a file that is not there is no error.
        fs::remove(file);
        if (c.file != nullptr) write_test_file(file, c.file);
        EXPECT_EQ(failure_of([] { (void)_load_subscription_oauth(); }), c.sentence)
            << (c.file ? c.file : "(no file)");
    }
    // Only the claudeAiOauth object may come back. The token of the other server, stored beside
    // it, must not be part of the result.
    write_test_file(file, R"({"claudeAiOauth": {"accessToken": "live", "subscriptionType": "pro",
        "refreshToken": "r"}, "mcpOAuth": {"server": "other-secret"}})");
    EXPECT_EQ(_load_subscription_oauth(),
              nlohmann::json::parse(
                  R"({"accessToken": "live", "subscriptionType": "pro", "refreshToken": "r"})"));
    // The sign-in file is valid by now and no claude program has been made yet, so only the
    // missing program can cause this answer.
    EXPECT_FALSE(claude_subscription_available("claude"))
        << "no program: not ready, whatever the sign-in";
    const FakeTool claude(bin_, "claude", "exit 0");
    EXPECT_TRUE(claude_subscription_available(claude.path().string()));
    EXPECT_THAT(claude.calls(), ElementsAre()) << "the readiness check runs nothing";
}

TEST_F(SignInCheck, OllamaModelsMatchExactlyWithTheirTag) {
    // The quoted LIST marker makes the shell print the table as it stands, with its header and a
    // blank line, neither of which may count as a model.
    const FakeTool ollama(bin_, "ollama", R"(cat <<'LIST'
NAME              ID            SIZE      MODIFIED
llava:latest      8dd30f6b0cb1  4.7 GB    3 weeks ago
Qwen2.5vl:7B      5ced39dfa4ba  6.0 GB    2 days ago

LIST)");
    // Case is ignored in both directions: the request has capitals that the list lacks here, and
    // the reverse in the next check.
    EXPECT_EQ(require_local_ollama_model(ollama.path().string(), "LLaVA:Latest"), ollama.path());
    EXPECT_EQ(require_local_ollama_model(ollama.path().string(), "qwen2.5vl:7b"), ollama.path());
    // A bare llava is not completed to llava:latest, although that model is listed.
    EXPECT_EQ(
        failure_of([&] { (void)require_local_ollama_model(ollama.path().string(), "llava"); }),
        "Ollama model llava is not installed locally. Quorvanta will not download it "
        "automatically.");
    EXPECT_EQ(failure_of([&] { (void)require_local_ollama_model(ollama.path().string(), "NAME"); }),
              "Ollama model NAME is not installed locally. Quorvanta will not download it "
              "automatically.")
        << "the header line is no model";
    const auto calls = ollama.calls();
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls[0].argv, ElementsAre(ollama.path().string(), "list"));
    EXPECT_EQ(calls[0].environment.at("OLLAMA_HOST"), "http://127.0.0.1:11434");
    expect_no_secret(calls);
}

TEST_F(SignInCheck, OllamaThatIsMissingOrFailingIsNamedAsSuch) {
    EXPECT_EQ(failure_of([&] {
                  (void)require_local_ollama_model((bin_ / "none").string(), "llava:latest");
              }),
              "Ollama is not installed on this computer.");
    // This program exists but exits with 1, so the refusal must speak of the service and not of a
    // missing installation.
    const FakeTool failing(bin_, "ollama", "echo 'could not connect to ollama app' >&2; exit 1");
    EXPECT_EQ(failure_of([&] {
                  (void)require_local_ollama_model(failing.path().string(), "llava:latest");
              }),
              "The local Ollama service is not available.");
}

TEST_F(SignInCheck, ModelNamesAreCheckedBeforeAnyRun) {
    struct Case {
        std::string value;
        std::string outcome;  // the normalised name, or the refusal
    };
    const std::string unsupported = "The Ollama model name contains unsupported characters.";
    const std::string cloud = "Choose a local Ollama model; cloud models are not allowed.";
    // Blanks around a name are trimmed and its case is kept. One colon may introduce a tag, which
    // can be neither empty nor contain a slash, and a leading dash is refused, so a name cannot
    // pass for an option. The word cloud is refused in the tag or the model's own name, as in
    // 20B-Cloud and org/Cloud-model, but allowed before the slash, as in Cloud/model.
    const Case cases[] = {
        {"  Qwen2.5VL:7b ", "Qwen2.5VL:7b"},
        {"library/llava-phi3:3.8b-mini_q4", "library/llava-phi3:3.8b-mini_q4"},
        {" ", "Enter the name of an installed Ollama vision model."},
        {"my model", unsupported},
        {"-llava", unsupported},
        {"--help", unsupported},
        {"llava:", unsupported},
        {"llava:7b:q4", unsupported},
        {"llava:7b/x", unsupported},
        {"llavä", unsupported},
        {std::string(101, 'a'), unsupported},
        {"Gpt-OSS:20B-Cloud", cloud},
        {"kimi:CLOUD", cloud},
        {"Cloud/model", "Cloud/model"},
        {"org/Cloud-model", cloud},
    };
    // The longest accepted name; the table holds the refused one of 101 characters.
    EXPECT_EQ(normalize_ollama_model(std::string(100, 'a')), std::string(100, 'a'));
    for (const Case& c : cases) {
        std::string outcome;
        try {
            outcome = normalize_ollama_model(c.value);
        } catch (const ValidationError& e) {
            // The refusal takes the place of the name, so one comparison serves both kinds of row.
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << "value: " << c.value;
    }
}

}  // namespace
