#include "core/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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

pid_t pid_in(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Gone, or dead and waiting for its new parent to collect it.
bool has_ended(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        if (!in || close == std::string::npos || all.substr(close + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

process::Command shell(const std::string& script) {
    return {.program = "/bin/sh", .args = {"-c", script}};
}

}  // namespace

TEST(Process, ArgumentsAndEnvironmentAreExactlyWhatTheCallerGave) {
    TempDir dir;
    const fs::path planted = dir.path() / "planted";
    const auto printed =
        process::run({.program = "printf",
                      .args = {"%s|", "a b", "$(touch " + planted.string() + ")", ";", ""}});
    EXPECT_EQ(printed.exit_code, 0) << printed.errors;
    EXPECT_EQ(printed.output, "a b|$(touch " + planted.string() + ")|;||");
    EXPECT_FALSE(fs::exists(planted)) << "an argument reached a shell";

    ::setenv("QUORVANTA_TEST_KEPT", "kept", 1);
    ::setenv("QUORVANTA_TEST_SECRET", "s3cret", 1);
    ::setenv("QUORVANTA_TEST_REPLACED", "old", 1);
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
    deaf.input = input;
    EXPECT_EQ(process::run(deaf).output, "done\n");
}

TEST(Process, ExitStatusesSignalsAndStartFailures) {
    EXPECT_EQ(process::run(shell("exit 3")).exit_code, 3);
    EXPECT_EQ(process::run(shell("kill -TERM $$")).exit_code, 128 + SIGTERM);
    EXPECT_THROW(process::run({.program = "/nonexistent/program"}), process::ProcessError);
    EXPECT_THROW(process::run({.program = "quorvanta-no-such-program"}), process::ProcessError);
}

TEST(Process, ATimeOutKillsTheWholeProcessGroup) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild";
    process::Command hang =
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait");
    hang.timeout = std::chrono::milliseconds(300);
    const auto run = process::run(hang);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, 128 + SIGKILL);
    EXPECT_EQ(run.output, "started\n");
    const pid_t grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(has_ended(grandchild)) << "the grandchild outlived the time-out";
}

TEST(Process, AnExitIsNotHeldUpByDescendantsThatKeepTheOutputOpen) {
    TempDir dir;
    const fs::path pid_file = dir.path() / "descendant";
    const auto run = process::run(
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo opened; exit 0"));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "opened\n");
    const pid_t descendant = pid_in(pid_file);
    ASSERT_GT(descendant, 0);
    EXPECT_LT(run.elapsed, std::chrono::seconds(20)) << "the run waited for the descendant";
    EXPECT_EQ(::kill(descendant, 0), 0) << "a descendant that outlives the program is left alone";
    ::kill(descendant, SIGKILL);
}
