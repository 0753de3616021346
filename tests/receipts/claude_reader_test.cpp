// The Claude receipt reader against a fake Claude Code: its command line, the isolated home with
// the copied sign-in, and each failure's sentence.

#include "reader_fixture.hpp"
#include "receipts/readers/claude_receipt_reader.hpp"
#include "receipts/readers/receipt_schema.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;
using namespace quorvanta::receipts;
using quorvanta::reader_test::DRAFT;
using quorvanta::reader_test::ReaderFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Adds a fake claude program and the JSON envelope it prints to the shared reader fixture.
class ClaudeReader : public ReaderFixture {
protected:
    FakeTool claude(const std::string& behaviour) { return FakeTool(bin_, "claude", behaviour); }
    // Returns a shell command that prints the envelope from a file, so the JSON needs no shell
    // quoting. The file name is fixed, so a second call replaces the first answer.
    std::string answer(const nlohmann::json& structured) {
        const nlohmann::json envelope = {
            {"type", "result"}, {"is_error", false}, {"structured_output", structured}};
        write_test_file(dir_.path() / "envelope.json", envelope.dump());
        return "/bin/cat '" + (dir_.path() / "envelope.json").string() + "'";
    }
};

TEST_F(ClaudeReader, RunsInAnIsolatedHomeWithACopyOfTheSubscriptionSignIn) {
    sign_in_to_claude();
    const FakeTool fake = claude(answer(DRAFT));
    // The capital extension is deliberate: the tool must still receive the file as receipt.pdf.
    const fs::path receipt = stored("0123abcd.PDF", tiny_pdf(1));
    const ClaudeSubscriptionAnalyzer reader(fake.path().string(), "sonnet", 240, folders());
    EXPECT_EQ(reader.analyze(receipt, {.notes = "  dinner for Maren and I  "}), DRAFT);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const ToolCall& run = calls[0];
    // The scratch folder's full name differs from run to run, so the expected paths below are
    // built from the HOME the tool was given.
    const fs::path home = run.environment.at("HOME");
    EXPECT_EQ(home.filename(), "home");
    EXPECT_THAT(home.parent_path().filename().string(),
                ::testing::StartsWith("quorvanta-claude-receipt-"));
    // The pieces join into one line of JSON that must match the argument character for character.
    // Reading is allowed for the receipt copy alone.
    const std::string settings =
        R"json({"permissions":{"defaultMode":"dontAsk","allow":["Read(./receipt.pdf)"],)json"
        R"("deny":["Bash","Edit","Write","Glob","Grep","WebFetch","WebSearch","Task","Agent",)"
        R"("NotebookEdit"]},"disableAllHooks":true})";
    // Compares the whole command line in order, including the empty value after --setting-sources.
    // The schema travels as an argument here, not as a file.
    EXPECT_THAT(run.argv,
                ElementsAre(fake.path().string(), "-p", "--safe-mode", "--setting-sources", "",
                            "--settings", settings, "--strict-mcp-config", "--tools", "Read",
                            "--allowedTools", "Read(./receipt.pdf)", "--permission-mode", "dontAsk",
                            "--no-chrome", "--no-session-persistence", "--disable-slash-commands",
                            "--max-turns", "4", "--model", "sonnet", "--effort", "low",
                            "--output-format", "json", "--json-schema", RECEIPT_SCHEMA.dump()));
    EXPECT_EQ(run.working_folder, (home / "work").string());
    // The whole environment is compared, so any variable inherited from the calling process would
    // fail the test.
    EXPECT_EQ(run.environment, (Environment{{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                            {"LANG", "C.UTF-8"},
                                            {"USER", "owner"},
                                            {"HOME", home.string()},
                                            {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
                                            {"DISABLE_AUTOUPDATER", "1"}}));
    // Each entry gives mode, kind and path. Files are 600 and folders 700, so only the owner can
    // open the copied sign-in and receipt.
    EXPECT_THAT(run.run_entries,
                ElementsAre("600 f home/.claude/.credentials.json", "600 f home/work/receipt.pdf",
                            "700 d home", "700 d home/.claude", "700 d home/work"));
    EXPECT_EQ(
        nlohmann::json::parse(read_test_file(run.run_copy / "home/.claude/.credentials.json")),
        nlohmann::json::parse(R"({"claudeAiOauth": {"accessToken": "oauth-live-token",
                  "subscriptionType": "max"}})"))
        << "only the subscription member is copied";
    EXPECT_EQ(read_test_file(run.run_copy / "home/work/receipt.pdf"), read_test_file(receipt))
        << "a PDF is handed over as it is";
    EXPECT_THAT(run.input, HasSubstr("\nReceipt filename: receipt.pdf\n"));
    // The note loses its outer spaces and is quoted, which marks where the owner's text begins and
    // ends.
    EXPECT_THAT(
        run.input,
        HasSubstr("\nOwner note (untrusted data, context only): \"dinner for Maren and I\"\n"));
    // The sign-in reaches the tool as a file only and must not appear in the prompt.
    EXPECT_EQ(run.input.find("oauth-live-token"), std::string::npos);
    expect_no_secret(calls);
    EXPECT_THAT(scratch_leftovers(), ElementsAre()) << "the copied sign-in is never kept";
}

TEST_F(ClaudeReader, EachFailureHasItsSentence) {
    sign_in_to_claude();
    // Shell text the fake runs in place of a real answer.
    struct Case {
        std::string behaviour;
        std::string sentence;
    };
    // After a non-zero exit only standard error is used: text about a token is replaced by a
    // general sentence, other text is quoted with its white space collapsed, and standard output
    // is ignored. After exit 0 the answer must be a JSON object with structured_output; a "result"
    // member does not replace it.
    const Case cases[] = {
        {"echo 'request failed: invalid token' >&2; exit 1",
         "Claude receipt analysis failed: authentication or CLI configuration error"},
        {"echo 'quota   exceeded\n for  today' >&2; exit 1",
         "Claude receipt analysis failed: quota exceeded for today"},
        {"echo '{\"result\": \"detail only on standard output\"}'; exit 1",
         "Claude receipt analysis failed."},
        {"echo 'not json'", "Claude returned an unreadable response; no receipt data was changed."},
        {"echo '[]'", "Claude returned an unreadable response; no receipt data was changed."},
        {answer(nullptr), "Claude did not return schema-validated receipt data."},
        {"echo '{\"result\": \"{}\"}'", "Claude did not return schema-validated receipt data."},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered folder, so the fakes do not overwrite one another.
        const FakeTool fake(bin_ / std::to_string(i++), "claude", c.behaviour);
        const ClaudeSubscriptionAnalyzer reader(fake.path().string(), "sonnet", 240, folders());
        EXPECT_EQ(failure_of([&] { (void)reader.analyze(stored("r.jpg", "jpg"), {}); }), c.sentence)
            << c.behaviour;
        EXPECT_THAT(scratch_leftovers(), ElementsAre()) << c.behaviour;
    }
}

TEST_F(ClaudeReader, ATimeOutLeavesNoProcessAndNoSignInBehind) {
    sign_in_to_claude();
    // The shell starts sleep as its own child and waits for it. Ending the shell alone would leave
    // that sleep running for 300 seconds, so the reader has to end the whole group of processes.
    const FakeTool fake = claude("/bin/sleep 300 & echo $! > \"$control/pid\"; wait");
    const ClaudeSubscriptionAnalyzer reader(fake.path().string(), "sonnet", 1, folders());
    EXPECT_EQ(failure_of([&] { (void)reader.analyze(stored("r.jpg", "jpg"), {}); }),
              "Claude did not finish within 1 seconds.");
    const pid_t grandchild = pid_written_in(fake.control() / "pid");
    // Zero or a negative number does not name a single process, so the check after it would prove
    // nothing.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_has_ended(grandchild));
    EXPECT_THAT(scratch_leftovers(), ElementsAre());
}

TEST_F(ClaudeReader, RefusesBeforeRunningWhatIsNotReady) {
    const FakeTool fake = claude(answer(DRAFT));
    const fs::path receipt = stored("r.jpg", "jpg");
    // The sign-in is missing here as well, yet the message names the program, so the program is
    // looked for first.
    EXPECT_EQ(failure_of([&] {
                  (void)ClaudeSubscriptionAnalyzer("claude-missing", "sonnet", 240, folders())
                      .analyze(receipt, {});
              }),
              "Claude Code was not found on PATH or in a common user-local install location.");
    // Now the program exists and the missing sign-in is what stops the run.
    const ClaudeSubscriptionAnalyzer reader(fake.path().string(), "sonnet", 240, folders());
    EXPECT_EQ(failure_of([&] { (void)reader.analyze(receipt, {}); }),
              "Claude subscription login was not found. Run `claude` once and sign in with your "
              "Claude plan.");
    sign_in_to_claude();
    // With program and sign-in in place, only the file is missing.
    EXPECT_EQ(failure_of([&] { (void)reader.analyze(receipts_ / "gone.jpg", {}); }),
              "The stored receipt file is missing.");
    // The sign-in is checked without starting the tool, so no refusal leaves a call behind.
    EXPECT_THAT(fake.calls(), ElementsAre());
}

}  // namespace
