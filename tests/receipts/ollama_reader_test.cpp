// The local Ollama reader against a fake Ollama: the model check, its command line with the whole
// prompt as one argument, the Windows form of the image path, and each failure's sentence.

#include "core/errors.hpp"
#include "reader_fixture.hpp"
#include "receipts/readers/ollama_receipt_reader.hpp"
#include "receipts/readers/receipt_schema.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;
using namespace quorvanta::receipts;
using quorvanta::reader_test::DRAFT;
using quorvanta::reader_test::ReaderFixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// Each fake Ollama here answers the list command itself and leaves other commands to the
// behaviour, so in a successful analysis call 0 is the model check and call 1 is the run.
class OllamaReader : public ReaderFixture {
protected:
    // An Ollama with llava:latest installed whose runs do `behaviour`.
    FakeTool ollama(const std::string& behaviour, const std::string& name = "ollama") {
        // The exit 0 inside the branch keeps the behaviour from running during the model check, so
        // a behaviour that fails or sleeps affects the run alone.
        return FakeTool(bin_, name,
                        "if [ \"$1\" = list ]; then printf 'NAME ID SIZE\\nllava:latest 1 2\\n'; "
                        "exit 0; fi\n" +
                            behaviour);
    }
};

TEST_F(OllamaReader, RunsTheInstalledModelOverTheStoredFileWithThePromptAsOneArgument) {
    // The draft sits in a code fence with chatter around it, so the analysis equals DRAFT only if
    // the reader picks the JSON object out of the text.
    const std::string fenced = "```json\n" + DRAFT.dump() + "\n```";
    // Printing the answer from a file keeps its quotes and backticks away from the shell.
    write_test_file(dir_.path() / "answer.txt", "Sure! " + fenced + "\nDone.");
    const FakeTool fake = ollama("/bin/cat '" + (dir_.path() / "answer.txt").string() + "'");
    const fs::path receipt = stored("0123abcd.JPG", "jpg");
    const LocalOllamaAnalyzer reader(fake.path().string(), " llava:latest ", 240, folders());
    EXPECT_EQ(reader.model(), "llava:latest");
    // Two spaces and 2500 letters: the first 2000 characters are the two spaces and 1998 letters.
    // Trimming before the cut would leave 2000 letters and fail the check below.
    const std::string note = "  " + std::string(2500, 'n');
    EXPECT_EQ(reader.analyze(receipt, {.notes = note}), DRAFT);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    const ToolCall& run = calls[1];
    ASSERT_EQ(run.argv.size(), 5u);
    // The fifth argument is the long prompt, so it is left out here and checked in pieces.
    EXPECT_THAT(std::vector<std::string>(run.argv.begin(), run.argv.begin() + 4),
                ElementsAre(fake.path().string(), "run", "llava:latest", receipt.string()));
    const std::string& prompt = run.argv[4];
    EXPECT_THAT(prompt, HasSubstr("\nReceipt filename: 0123abcd.JPG\n"));
    EXPECT_THAT(prompt, HasSubstr("\nOwner note (untrusted data, context only): \"" +
                                  note.substr(0, 2000) + "\"\n"))
        << "the Ollama reader cuts the note without trimming it";
    EXPECT_THAT(prompt, EndsWith("\n\nReturn only one JSON object matching this schema:\n" +
                                 receipt_schema_text()));
    EXPECT_EQ(run.input, "");
    EXPECT_EQ(run.working_folder, fs::current_path().string());
    // The whole environment is compared, so a variable inherited from the test process fails here
    // just as a changed host would.
    EXPECT_EQ(run.environment, (Environment{{"PATH", "/usr/bin:/bin"},
                                            {"LANG", "C.UTF-8"},
                                            {"OLLAMA_HOST", "http://127.0.0.1:11434"}}));
    expect_no_secret(calls);
}

TEST_F(OllamaReader, AWindowsOllamaGetsTheWindowsFormOfTheRenderedPage) {
    // The shell's printf turns each doubled backslash into one and adds a newline, which the
    // reader has to strip before it uses the path.
    const FakeTool wslpath(bin_, "wslpath", R"(printf 'C:\\scratch\\receipt.png\n')");
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // The upper-case ending must still mark a Windows program, or the image path would be passed
    // on unconverted.
    const FakeTool fake =
        ollama("/bin/cat '" + (dir_.path() / "draft.json").string() + "'", "ollama.EXE");
    const LocalOllamaAnalyzer reader(fake.path().string(), "llava:latest", 240, folders());
    EXPECT_EQ(reader.analyze(stored("r.pdf", tiny_pdf(1)), {}), DRAFT);
    const ToolCall run = fake.calls().at(1);
    EXPECT_EQ(run.argv.at(3), R"(C:\scratch\receipt.png)");
    // The prompt names the rendered page, not the r.pdf it came from.
    EXPECT_THAT(run.argv.at(4), HasSubstr("\nReceipt filename: receipt.png\n"));
    const fs::path rendered = wslpath.calls().at(0).argv.at(2);
    EXPECT_EQ(rendered.filename(), "receipt.png");
    EXPECT_THAT(scratch_leftovers(), ElementsAre()) << "the rendered page is removed";
}

TEST_F(OllamaReader, EachFailureHasItsSentence) {
    struct Case {
        std::string behaviour;
        std::string sentence;
    };
    const std::string long_error(400, 'e');
    // Spaces and line breaks in the error fold into single spaces, and the text is cut at 300
    // characters. Only standard error supplies detail. When the run succeeds the answer decides:
    // one with no JSON object and one with braces that do not parse get different sentences.
    const Case cases[] = {
        {"echo 'model   runner\n  crashed' >&2; exit 1",
         "Local Ollama receipt analysis failed: model runner crashed"},
        {"echo '" + long_error + "' >&2; exit 1",
         "Local Ollama receipt analysis failed: " + long_error.substr(0, 300)},
        {"echo 'on standard output only'; exit 1", "Local Ollama receipt analysis failed."},
        {"echo 'I cannot read this receipt.'",
         "The local model did not return a JSON receipt draft."},
        {"echo '{merchant: Co-op}'", "The local model returned unreadable JSON."},
    };
    // Each case has its own folder (0, 1 and so on), because every fake has the same file name.
    int i = 0;
    for (const Case& c : cases) {
        const FakeTool fake(bin_ / std::to_string(i++), "ollama",
                            "if [ \"$1\" = list ]; then printf 'NAME\\nllava:latest\\n'; exit 0; "
                            "fi\n" +
                                c.behaviour);
        const LocalOllamaAnalyzer reader(fake.path().string(), "llava:latest", 240, folders());
        EXPECT_EQ(failure_of([&] { (void)reader.analyze(stored("r.png", "png"), {}); }), c.sentence)
            << c.behaviour;
    }
}

TEST_F(OllamaReader, ATimeOutStopsTheModelAndWhatItStarted) {
    // The shell records the id of a background sleep and then waits, so stopping the shell alone
    // would leave the sleep running.
    const FakeTool fake = ollama("/bin/sleep 300 & echo $! > \"$control/pid\"; wait");
    const LocalOllamaAnalyzer reader(fake.path().string(), "llava:latest", 1, folders());
    EXPECT_EQ(failure_of([&] { (void)reader.analyze(stored("r.pdf", tiny_pdf(1)), {}); }),
              "The local model did not finish within 1 seconds.");
    const pid_t grandchild = pid_written_in(fake.control() / "pid");
    // Without a real id the next check would say nothing about the sleep.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_has_ended(grandchild));
    EXPECT_THAT(scratch_leftovers(), ElementsAre());
}

TEST_F(OllamaReader, RefusesAModelThatIsNotInstalledOrNotLocal) {
    EXPECT_THROW(LocalOllamaAnalyzer("", "Gpt-OSS:20B-Cloud"), ValidationError);
    const FakeTool fake = ollama("exit 0");
    // The name without a tag does not match the installed llava:latest.
    const LocalOllamaAnalyzer reader(fake.path().string(), "llava", 240, folders());
    EXPECT_EQ(failure_of([&] { (void)reader.analyze(stored("r.png", "png"), {}); }),
              "Ollama model llava is not installed locally. Quorvanta will not download it "
              "automatically.");
    // This name passes the model check, so the failure comes from the PDF with no pages, before a
    // run starts.
    const LocalOllamaAnalyzer installed(fake.path().string(), "llava:latest", 240, folders());
    EXPECT_EQ(failure_of([&] { (void)installed.analyze(stored("empty.pdf", tiny_pdf(0)), {}); }),
              "The receipt PDF has no pages.");
    EXPECT_EQ(fake.calls().size(), 2u) << "only the model lists ran";
}

}  // namespace
