// Finding the Codex, Claude Code and Ollama programs, and the environments their children get.

#include <gmock/gmock.h>

#include "ai/claude_code.hpp"
#include "ai/codex_subscription.hpp"
#include "ai/ollama_local.hpp"
#include "support/ai_fixture.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;
using namespace quorvanta::ai;
using quorvanta::ai_test::AiFixture;
using ::testing::Optional;

namespace {

class ProgramLookup : public AiFixture {
protected:
    // Writes a stub that these tests only look up and do not run, so its place and its executable
    // bit are what count. Returning the path lets a test keep it as the expected value.
    fs::path program(const fs::path& path, bool executable = true) {
        write_test_file(path, "#!/bin/sh\n", executable);
        return path;
    }
    void search_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
};

// All three installs exist at the start. Removing the winner each time reveals the next, which
// gives the order .local, .volta, then the PATH.
TEST_F(ProgramLookup, CodexPrefersUserLocalInstallsButAConfiguredProgramIsFinal) {
    const fs::path on_path = program(bin_ / "codex");
    const fs::path volta = program(home_ / ".volta/bin/codex");
    const fs::path local = program(home_ / ".local/bin/codex");
    const fs::path not_executable = program(dir_.path() / "other/codex-cli", false);
    search_path(bin_.string() + ":/usr/bin:/bin");

    EXPECT_THAT(resolve_codex_binary("codex"), Optional(local));
    EXPECT_THAT(resolve_codex_binary("  "), Optional(local)) << "blank counts as codex";
    // Three usable codex programs exist at this point, yet a configured path that cannot be
    // executed yields nothing instead of falling back to one of them.
    EXPECT_EQ(resolve_codex_binary(not_executable.string()), std::nullopt);
    EXPECT_EQ(resolve_codex_binary("codex-missing"), std::nullopt);
    fs::remove(local);
    EXPECT_THAT(resolve_codex_binary(), Optional(volta));
    fs::remove(volta);
    EXPECT_THAT(resolve_codex_binary(), Optional(on_path));
}

TEST_F(ProgramLookup, ClaudeSearchesThePathFirstAndTheHomeOnlyForItsOwnName) {
    const fs::path local = program(home_ / ".local/bin/claude");
    EXPECT_THAT(_resolve_claude_binary("claude"), Optional(local));
    // The copy in the home folder serves the plain name claude only; another name does not reach
    // it.
    EXPECT_EQ(_resolve_claude_binary("claude-code"), std::nullopt);
    // The home copy is still there, so this result shows that the PATH wins.
    const fs::path on_path = program(bin_ / "claude");
    search_path(bin_.string() + ":/usr/bin");
    EXPECT_THAT(_resolve_claude_binary("claude"), Optional(on_path));
}

TEST_F(ProgramLookup, ClaudeTakesTheNvmVersionWhosePathSortsLast) {
    // The newest version is neither the first nor the last one created, so creation order cannot
    // give the right answer by luck. As text v9.0.0 sorts after v22.1.0, but its bin folder holds
    // no claude and must not be chosen.
    program(home_ / ".nvm/versions/node/v18.20.0/bin/claude");
    const fs::path newest = program(home_ / ".nvm/versions/node/v22.1.0/bin/claude");
    program(home_ / ".nvm/versions/node/v20.11.1/bin/claude");
    fs::create_directories(home_ / ".nvm/versions/node/v9.0.0/bin");
    EXPECT_THAT(_resolve_claude_binary("claude"), Optional(newest));
}

TEST_F(ProgramLookup, OllamaTakesAConfiguredFileWithoutTheExecutableBit) {
    // Unlike codex, a configured Ollama file is accepted without the executable bit. The leading ~
    // stands for the home folder.
    const fs::path plain = program(home_ / "tools/ollama", false);
    EXPECT_THAT(resolve_ollama_binary("~/tools/ollama"), Optional(plain));
    EXPECT_EQ(resolve_ollama_binary("~/tools/missing"), std::nullopt);
    // An empty setting also searches places outside the test's folders, so the rest can only be
    // checked on a computer without Ollama there. The configured paths above do not depend on that
    // and are checked first.
    if (fs::exists("/mnt/c/Users") || fs::exists("/usr/local/bin/ollama") ||
        fs::exists("/usr/bin/ollama")) {
        GTEST_SKIP() << "this computer has an Ollama installation of its own";
    }
    EXPECT_EQ(resolve_ollama_binary(""), std::nullopt);
    // With both home folders filled, .local/bin must win over bin.
    program(home_ / "bin/ollama");
    const fs::path local = program(home_ / ".local/bin/ollama");
    EXPECT_THAT(resolve_ollama_binary(""), Optional(local));
}

TEST_F(ProgramLookup, ChildrenGetExactlyTheirAllowListedEnvironment) {
    // This PATH has an empty entry, a repeated /usr/bin, and the program's folder last. For the
    // children of codex it becomes bin_, /usr/bin, /bin: the program's folder moves to the front,
    // and the empty and repeated entries go.
    search_path("/usr/bin::/bin:/usr/bin:" + bin_.string());
    ::setenv("TZ", "Europe/Oslo", 1);
    ::setenv("TERM", "", 1);
    ::setenv("CODEX_HOME", " ~/codex-state ", 1);
    ::setenv("TEMP", dir_.path().c_str(), 1);
    const fs::path codex = bin_ / "codex";
    const std::string path_of_children = bin_.string() + ":/usr/bin:/bin";

    // TERM is set but empty, so it is left out, and TEMP is not passed to codex. CODEX_HOME loses
    // its blanks and has its ~ expanded.
    EXPECT_EQ(codex_environment(codex, "/run/home"),
              (Environment{{"PATH", path_of_children},
                           {"LANG", "C.UTF-8"},
                           {"TZ", "Europe/Oslo"},
                           {"HOME", "/run/home"},
                           {"CODEX_HOME", (home_ / "codex-state").string()},
                           {"NO_COLOR", "1"}}));
    EXPECT_EQ(_minimal_environment("/run/home", codex),
              (Environment{{"PATH", path_of_children},
                           {"LANG", "C.UTF-8"},
                           {"TZ", "Europe/Oslo"},
                           {"USER", "owner"},
                           {"HOME", "/run/home"},
                           {"CLAUDE_CONFIG_DIR", "/run/home/.claude"},
                           {"DISABLE_AUTOUPDATER", "1"}}));
    // Without a program no folder moves to the front; only the empty and repeated entries are
    // dropped.
    EXPECT_EQ(_minimal_environment("/h").at("PATH"), "/usr/bin:/bin:" + bin_.string());
    // Here the PATH passes through untouched, TEMP is kept, and there is no HOME.
    EXPECT_EQ(_ollama_environment(),
              (Environment{{"PATH", "/usr/bin::/bin:/usr/bin:" + bin_.string()},
                           {"LANG", "C.UTF-8"},
                           {"TZ", "Europe/Oslo"},
                           {"TEMP", dir_.path().string()},
                           {"OLLAMA_HOST", "http://127.0.0.1:11434"}}));
    ::unsetenv("CODEX_HOME");
    // With the variable unset, the folder falls back to .codex in the home folder.
    EXPECT_EQ(codex_home(), home_ / ".codex");
}

}  // namespace
