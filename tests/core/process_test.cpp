/*
 * Runs real system programs to pin what process::run and process::launch promise. run feeds input,
 * collects both outputs, applies the time, output and memory limits, and returns the exit status
 * once the program ends. launch returns a pid straight away, leaving the program in its own
 * session with its output in a file. A program that cannot be started raises ProcessError in both,
 * while one that starts and then fails is reported through its exit code. Programs, folders and
 * pid files live in a fresh TempDir for each test that needs them.
 */
#include "core/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

process::Command shell(const std::string& script) {
    return {.program = "/bin/sh", .args = {"-c", script}};
}

}  // namespace

TEST(Process, ArgumentsAndEnvironmentAreExactlyWhatTheCallerGave) {
    TempDir dir;
    const fs::path planted = dir.path() / "planted";
    // printf repeats its format for each argument, so every bar closes one argument as it arrived,
    // the empty last one included. A shell in between would have run the touch and split at the
    // semicolon.
    const auto printed =
        process::run({.program = "printf",
                      .args = {"%s|", "a b", "$(touch " + planted.string() + ")", ";", ""}});
    EXPECT_EQ(printed.exit_code, 0) << printed.errors;
    EXPECT_EQ(printed.output, "a b|$(touch " + planted.string() + ")|;||");
    EXPECT_FALSE(fs::exists(planted)) << "an argument reached a shell";

    ::setenv("QUORVANTA_TEST_KEPT", "kept", 1);
    ::setenv("QUORVANTA_TEST_SECRET", "s3cret", 1);
    ::setenv("QUORVANTA_TEST_REPLACED", "old", 1);
    // Variables reach the program only when inherited by name or given in env, and env wins when
    // both name one. QUORVANTA_TEST_SECRET is set in this process but not listed, so it must be
    // absent, and a listed name that is not set adds nothing.
    const auto env = process::run(
        {.program = "/usr/bin/env",
         .inherit = {"QUORVANTA_TEST_KEPT", "QUORVANTA_TEST_REPLACED", "QUORVANTA_TEST_NEVER_SET"},
         .env = {{"QUORVANTA_TEST_REPLACED", "new"}, {"EXTRA", "1"}}});
    EXPECT_THAT(lines_of(env.output),
                ElementsAre("EXTRA=1", "QUORVANTA_TEST_KEPT=kept", "QUORVANTA_TEST_REPLACED=new"));
}

TEST(Process, InputAndBothOutputsTravelTogether) {
    // More than a pipe holds in each direction, so a runner that wrote all input before reading
    // any output would never finish.
    std::string input;
    for (int i = 0; input.size() < 1'000'000; ++i) input += "line " + std::to_string(i) + "\n";
    // The octal escape emits the single byte 0xFF, which is not valid UTF-8 and comes back as
    // U+FFFD.
    process::Command echo = shell("cat; cat /dev/null; printf 'err\\377or' >&2");
    echo.input = input;
    const auto run = process::run(echo);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.size(), input.size());
    EXPECT_TRUE(run.output == input);
    EXPECT_EQ(run.errors, "err\uFFFDor") << "output is UTF-8 with bad bytes replaced";
    EXPECT_GT(run.peak_memory_kib, 0);

    // A program that never reads its input does not stall or end the caller.
    process::Command deaf = shell("exec 0<&-; echo done");
    // The shell closes its input at once, so writing the large text can fail with EPIPE. That must
    // neither raise a fatal SIGPIPE here nor lose the output.
    deaf.input = input;
    EXPECT_EQ(process::run(deaf).output, "done\n");
}

TEST(Process, ExitStatusesSignalsAndStartFailures) {
    EXPECT_EQ(process::run(shell("exit 3")).exit_code, 3);
    // A program ended by a signal has no exit code of its own, so it is reported as 128 plus the
    // signal number, as shells do.
    EXPECT_EQ(process::run(shell("kill -TERM $$")).exit_code, 128 + SIGTERM);
    EXPECT_THROW(process::run({.program = "/nonexistent/program"}), process::ProcessError);
    // A bare name found nowhere on the PATH is a start failure too, not an exit code of 127.
    EXPECT_THROW(process::run({.program = "quorvanta-no-such-program"}), process::ProcessError);
}

TEST(Process, ATimeOutKillsTheWholeProcessGroup) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild";
    // The background sleep inherits the output pipe and would outlive a kill aimed at the shell
    // alone. The shell waits for it, so only the time-out can end this run early.
    process::Command hang =
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait");
    hang.timeout = std::chrono::milliseconds(300);
    const auto run = process::run(hang);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, 128 + SIGKILL);
    // Output written before the kill is still returned.
    EXPECT_EQ(run.output, "started\n");
    const pid_t grandchild = pid_written_in(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_has_ended(grandchild)) << "the grandchild outlived the time-out";
}

TEST(Process, AnExitIsNotHeldUpByDescendantsThatKeepTheOutputOpen) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "descendant";
    // The shell exits at once while sleep still holds the output open. A run that waited for end
    // of file would take the full 30 seconds, so the program's exit has to end it.
    const auto run = process::run(
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo opened; exit 0"));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "opened\n");
    const pid_t descendant = pid_written_in(pid_file);
    ASSERT_GT(descendant, 0);
    // The bound lies well below the 30 second sleep yet leaves room for a slow machine.
    EXPECT_LT(run.elapsed, std::chrono::seconds(20)) << "the run waited for the descendant";
    // Signal 0 delivers nothing and only tests that the process still exists.
    EXPECT_EQ(::kill(descendant, 0), 0) << "a descendant that outlives the program is left alone";
    ::kill(descendant, SIGKILL);
}

TEST(Process, ABareNameIsFoundOnThePathTheProgramIsGiven) {
    TempDir dir;
    const fs::path tools = dir.path() / "tools";
    fs::create_directories(tools);
    {
        std::ofstream tool(tools / "quorvanta-test-tool");
        tool << "#!/bin/sh\necho \"found $PATH\"\n";
    }
    // Without the execute bit this tool would be passed over just like the one in the blocked
    // folder.
    fs::permissions(tools / "quorvanta-test-tool", fs::perms::owner_all);
    // A folder without the program, and one holding it under the same name but not runnable,
    // come first and are passed over.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    std::ofstream(blocked / "quorvanta-test-tool") << "#!/bin/sh\necho wrong\n";
    // The "empty" folder is never created, so a PATH entry that does not exist must not end the
    // search.
    const std::string path =
        (dir.path() / "empty").string() + ":" + blocked.string() + ":" + tools.string();
    const auto found = process::run({.program = "quorvanta-test-tool", .env = {{"PATH", path}}});
    EXPECT_EQ(found.exit_code, 0) << found.errors;
    EXPECT_EQ(found.output, "found " + path + "\n");
    // This process's own PATH does not hold the program.
    EXPECT_THROW(process::run({.program = "quorvanta-test-tool"}), process::ProcessError);
}

TEST(Process, WorkingFolderOutputLimitAndMemoryLimit) {
    TempDir dir;
    process::Command where = {.program = "/bin/pwd", .working_directory = dir.path()};
    // The temporary folder may be reached through a symbolic link, and pwd prints the resolved
    // path, so the expected path is resolved as well.
    EXPECT_EQ(process::run(where).output, fs::canonical(dir.path()).string() + "\n");
    where.working_directory = dir.path() / "missing";
    EXPECT_THROW(process::run(where), process::ProcessError);

    // A flood is cut at the limit and its writer killed rather than read for ever.
    process::Command flood = {.program = "/usr/bin/yes", .output_limit = 100'000};
    // yes never stops by itself, so reaching the output limit must end the run. The flags tell
    // this apart from a time-out, since both give 128 + SIGKILL.
    const auto flooded = process::run(flood);
    EXPECT_TRUE(flooded.output_exceeded);
    EXPECT_FALSE(flooded.timed_out);
    EXPECT_EQ(flooded.exit_code, 128 + SIGKILL);
    EXPECT_EQ(flooded.output.size(), 100'000u);
    process::Command small = shell("echo short");
    // "short" and its line feed are exactly 6 bytes: reaching the limit is allowed, and only going
    // past it counts as exceeded.
    small.output_limit = 6;
    const auto within = process::run(small);
    EXPECT_FALSE(within.output_exceeded);
    EXPECT_EQ(within.output, "short\n");

    // The program starts under its memory limit.
    process::Command limits = {
        .program = "/bin/cat", .args = {"/proc/self/limits"}, .memory_limit = 64ull << 20};
    // 64 << 20 is 67108864 bytes. It appears twice because the soft and the hard limit are both
    // set, so the program cannot raise its own limit.
    EXPECT_THAT(process::run(limits).output,
                ::testing::ContainsRegex("Max address space +67108864 +67108864 +bytes"));
}

TEST(Process, ALaunchedProgramRunsOnInASessionOfItsOwn) {
    TempDir dir;
    const fs::path log = dir.path() / "log";
    ::setenv("QUORVANTA_TEST_SECRET", "s3cret", 1);
    // The script prints its folder, then fields 6 and 5 of its stat entry, the session and the
    // process group, and then its environment. The checks below rely on that order. Reading a line
    // shows that input is at end of file, and the last echo shows that errors go to the same log.
    const pid_t pid = process::launch(
        {.program = "/bin/sh",
         .args = {"-c",
                  "pwd; cut -d' ' -f6 /proc/$$/stat; cut -d' ' -f5 /proc/$$/stat; env; "
                  "read line || echo eof; "
                  "echo err >&2"},
         .env = {{"PATH", "/usr/bin:/bin"}},
         .working_directory = dir.path(),
         .output_file = log});
    ASSERT_GT(pid, 0);
    int status = 0;
    // The launched program is still a child of this process, so the test can wait for it, and must
    // do so before the log is complete.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto lines = lines_of(text);
    // This has to stop the test when the log is too short, because the lines below are read by
    // index.
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], fs::canonical(dir.path()).string());
    EXPECT_EQ(std::stoi(lines[1]), pid) << "the program leads a session of its own";
    EXPECT_EQ(std::stoi(lines[2]), pid);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
    EXPECT_THAT(text, ::testing::HasSubstr("\neof\nerr\n")) << "input is /dev/null";

    // A program that cannot start is reported by launch itself, so the caller does not get a pid
    // for it.
    EXPECT_THROW(process::launch({.program = "/nonexistent/program"}), process::ProcessError);
}
