#pragma once
/// Tests of the AI tool runs: a private home folder, a folder for fake programs, a scratch root,
/// and secrets in this process's environment that no child may ever see.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/cli_tools.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::ai_test {

namespace fs = std::filesystem;

// Values of the server's environment that must never reach a tool.
inline const std::vector<std::pair<const char*, const char*>> CANARIES = {
    {"OPENAI_API_KEY", "canary-openai-key"},
    {"ANTHROPIC_API_KEY", "canary-anthropic-key"},
    {"OLLAMA_API_KEY", "canary-ollama-key"},
    {"FINANCE_SECRET_KEY", "canary-session-secret"},
    {"GITHUB_TOKEN", "canary-github-token"},
    {"FINANCE_CARTWHISTLE_TOKEN", "canary-connector-token"},
};

class AiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.path() / "user";
        bin_ = dir_.path() / "bin";
        scratch_ = dir_.path() / "scratch";
        fs::create_directories(home_);
        fs::create_directories(bin_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        ::setenv("USER", "owner", 1);
        for (const char* name : {"CODEX_HOME", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
                                 "TZ", "TERM", "LOGNAME", "SYSTEMROOT", "WINDIR", "TEMP", "TMP"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : CANARIES) ::setenv(name, value, 1);
    }

    ai::RunFolders folders() const { return {.root = scratch_}; }

    // Every entry left in the scratch root: a finished run leaves none.
    std::vector<std::string> scratch_leftovers() const {
        std::vector<std::string> left;
        if (!fs::exists(scratch_)) return left;
        for (const auto& entry : fs::directory_iterator(scratch_)) {
            left.push_back(entry.path().filename().string());
        }
        return left;
    }

    // No canary value in anything a fake was given.
    static void expect_no_secret(const std::vector<ToolCall>& calls) {
        for (const ToolCall& call : calls) {
            std::string seen = call.input + call.working_folder;
            for (const auto& arg : call.argv) seen += arg + "\n";
            for (const auto& [name, value] : call.environment) seen += name + "=" + value + "\n";
            for (const auto& [name, value] : CANARIES) {
                EXPECT_EQ(seen.find(value), std::string::npos) << name << " reached a tool";
            }
        }
    }

    TempDir dir_;
    fs::path home_, bin_, scratch_;
};

}  // namespace quorvanta::ai_test
