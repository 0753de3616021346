// What may be shown of a tool's error text, the JSON object inside a model's answer, the Windows
// form of a path, and the argument vectors of the assistant runs.

#include "ai/model_output.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "ai/claude_code.hpp"
#include "ai/codex_subscription.hpp"
#include "ai/ollama_local.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/text.hpp"
#include "support/ai_fixture.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;
using namespace quorvanta::ai;
using quorvanta::ai_test::AiFixture;
using ::testing::ElementsAre;

namespace {

TEST(SafeCliError, KeepsTheGistAndHidesAnythingAboutSecrets) {
    // Each pair is a raw error text and what may be shown of it. Blank text gives an empty string,
    // a word about secrets in either case replaces the whole text with one fixed sentence, and
    // runs of white space become one space. The row of 150 e's and 200 x's shows that the cut at
    // 300 keeps the start of the text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \n\t ", ""},
        {"request failed: invalid token", "authentication or CLI configuration error"},
        {"Missing AUTHORIZATION header", "authentication or CLI configuration error"},
        {"bad Credentials\nfile", "authentication or CLI configuration error"},
        {"client_secret rejected", "authentication or CLI configuration error"},
        {"  model   not\n\nfound  ", "model not found"},
        {std::string(310, 'x'), std::string(300, 'x')},
        {std::string(150, 'e') + std::string(200, 'x'),
         std::string(150, 'e') + std::string(150, 'x')},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(_safe_cli_error(text), shown) << "text: " << text;
    }
    // The input is 301 characters but 304 bytes, as é takes two bytes and € three. Cutting at 300
    // bytes would split é in half; cutting at 300 characters keeps it and drops only the euro
    // sign.
    EXPECT_EQ(text::length(_safe_cli_error(std::string(299, 'a') + "é€")), 300u)
        << "the cut counts characters, not bytes";
}

TEST(JsonObject, FindsTheOneObjectInAModelsAnswer) {
    // A fenced block, a fence whose language tag is in capitals, and an object between two
    // sentences must all parse. The nested object in the last one shows that the match runs to the
    // outer closing brace, not to the first one met.
    EXPECT_EQ(_json_object("```json\n{\"merchant\": \"Co-op\"}\n```"),
              nlohmann::json({{"merchant", "Co-op"}}));
    EXPECT_EQ(_json_object("```JSON {\"a\": 1} ```"), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(_json_object("Here it is: {\"a\": {\"b\": [1, 2]}} Done."),
              nlohmann::json({{"a", {{"b", {1, 2}}}}}));

    // The first sentence is for answers with no opening brace followed by a closing one, which is
    // why "} before {" belongs there. The second is for a braced span that does not parse: from
    // the first to the last brace, two objects with "and" between them are not one JSON value. The
    // 200 nested arrays are balanced, valid JSON, so that row pins a limit on nesting depth.
    const std::pair<std::string, std::string> refused[] = {
        {"[1, 2]", "The local model did not return a JSON receipt draft."},
        {"", "The local model did not return a JSON receipt draft."},
        {"} before {", "The local model did not return a JSON receipt draft."},
        {"{oops}", "The local model returned unreadable JSON."},
        {"{\"a\": 1} and {\"b\": 2}", "The local model returned unreadable JSON."},
        {"{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}",
         "The local model returned unreadable JSON."},
    };
    for (const auto& [text, sentence] : refused) {
        try {
            (void)_json_object(text);
            // Records the failure without leaving the test, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ReceiptAnalysisError& e) {
            EXPECT_EQ(e.what(), sentence) << "text: " << text;
        }
    }
}

using WindowsPath = AiFixture;

TEST_F(WindowsPath, IsWhatWslpathPrintsOrThePathUnchanged) {
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    const fs::path image = "/home/owner/scratch/receipt.png";
    // Runs before the fake tool below is created, since bin_ comes first on the PATH.
    EXPECT_EQ(_windows_path(image), image.string()) << "no wslpath at all";

    // The shell's printf turns each doubled backslash into one and adds blanks around the path, so
    // the expected value also proves that the output is trimmed.
    FakeTool wslpath(bin_, "wslpath", R"(printf '  C:\\Users\\owner\\receipt.png  \n')");
    EXPECT_EQ(_windows_path(image), R"(C:\Users\owner\receipt.png)");
    ASSERT_EQ(wslpath.calls().size(), 1u);
    EXPECT_THAT(wslpath.calls()[0].argv, ElementsAre(wslpath.path().string(), "-w", image));
    expect_no_secret(wslpath.calls());

    // Three runs that yield no usable path: text printed but a non-zero exit, white space only,
    // and a run that does not end by itself. The last starts a background sleep and stores its
    // process id, so that ending the shell alone would leave a process behind.
    const std::pair<const char*, const char*> unchanged[] = {
        {"failing", "echo 'C:\\x'; exit 1"},
        {"silent", "printf ' \\n'"},
        {"hanging", "/bin/sleep 300 & echo $! > \"$control/pid\"; wait"},
    };
    for (const auto& [name, behaviour] : unchanged) {
        // Each fake has its own folder, and the PATH is pointed at that folder instead of bin_, so
        // the working wslpath made earlier cannot answer for it.
        const FakeTool replaced(bin_ / name, "wslpath", behaviour);
        ::setenv("PATH", ((bin_ / name).string() + ":/usr/bin:/bin").c_str(), 1);
        EXPECT_EQ(_windows_path(image), image.string()) << name;
    }
    const pid_t sleeper = pid_written_in(bin_ / "hanging" / "wslpath.control" / "pid");
    // Without a real process id the check below would prove nothing, so the test stops here.
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(process_has_ended(sleeper)) << "the time-out leaves no process of the run";
}

TEST(AssistantRuns, CodexAndClaudeArgumentsFollowTheToolContracts) {
    const std::vector<std::string> disabled = {
        "--disable", "shell_tool",   "--disable", "unified_exec", "--disable", "view_image",
        "--disable", "apps",         "--disable", "plugins",      "--disable", "browser_use",
        "--disable", "computer_use", "--disable", "multi_agent",  "--disable", "image_generation",
    };
    // The vectors are compared element by element, so order counts. The quotes inside values such
    // as approval_policy="never" belong to the argument, because no shell strips them.
    std::vector<std::string> insight = {"exec",
                                        "--cd",
                                        "/run/work",
                                        "--skip-git-repo-check",
                                        "--ephemeral",
                                        "--ignore-user-config",
                                        "--ignore-rules",
                                        "--sandbox",
                                        "read-only",
                                        "--config",
                                        "approval_policy=\"never\"",
                                        "--config",
                                        "web_search=\"disabled\"",
                                        "--config",
                                        "model_reasoning_effort=\"high\"",
                                        "--config",
                                        "shell_environment_policy.inherit=\"none\""};
    insight.insert(insight.end(), disabled.begin(), disabled.end());
    // The closing "-" stands where a prompt would, and has codex read it from standard input.
    insight.insert(insight.end(),
                   {"--output-schema", "/run/answer_schema.json", "--output-last-message",
                    "/run/answer.json", "--color", "never", "-"});
    EXPECT_EQ(codex_exec_arguments({.reasoning_effort = "high",
                                    .work = "/run/work",
                                    .output_schema = "/run/answer_schema.json",
                                    .output_last_message = "/run/answer.json"}),
              insight);

    // The json delimiter on the first piece is needed because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string. The pieces join into one line
    // without spaces, and the comparison is of text, so key order matters too.
    const std::string settings =
        R"json({"permissions":{"defaultMode":"dontAsk","allow":["Read(./financial_context.json)"],)json"
        R"("deny":["Bash","Edit","Write","Glob","Grep","WebFetch","WebSearch","Task","Agent",)"
        R"("NotebookEdit"]},"disableAllHooks":true})";
    // The file name must appear twice, in the allow rule of the settings and after --allowedTools.
    // The empty string after --setting-sources is an argument of its own; dropping it would make
    // --settings its value.
    EXPECT_THAT(claude_print_arguments({.file_name = "financial_context.json",
                                        .max_turns = 5,
                                        .model = "opus",
                                        .effort = "high",
                                        .json_schema = R"({"type":"object"})"}),
                ElementsAre("-p", "--safe-mode", "--setting-sources", "", "--settings", settings,
                            "--strict-mcp-config", "--tools", "Read", "--allowedTools",
                            "Read(./financial_context.json)", "--permission-mode", "dontAsk",
                            "--no-chrome", "--no-session-persistence", "--disable-slash-commands",
                            "--max-turns", "5", "--model", "opus", "--effort", "high",
                            "--output-format", "json", "--json-schema", R"({"type":"object"})"));
}

}  // namespace
