/*
 * Checks which version file texts are accepted and how startup uses them. The first test hands
 * texts straight to the parser; the second writes files into a temporary installation root and
 * loads the configuration from it, so it sees the same rule through the refusal messages.
 */
#include "shell/version_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "shell/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::shell {
namespace {

TEST(VersionFile, OnlyCommentsAndOneQuotedAssignment) {
    const std::pair<const char*, const char*> cases[] = {
        // content, version (empty: refused)
        {"APPLICATION_VERSION = \"0.1.1\"\n", "0.1.1"},
        {"# The installed version.\n\nAPPLICATION_VERSION=\"2.0.post1\"", "2.0.post1"},
        {"  APPLICATION_VERSION   =   \"1.2\"  \r\n\n", "1.2"},
        {"0.1.1\n", ""},
        {"APPLICATION_VERSION = 0.1.1\n", ""},
        {"APPLICATION_VERSION = '0.1.1'\n", ""},
        {"APPLICATION_VERSION = \"0.1 .1\"\n", ""},
        {"APPLICATION_VERSION = \"\"\n", ""},
        {"APPLICATION_VERSION = \"0.1.1\"\n# after\n", ""},
        {"APPLICATION_VERSION = \"0.1.1\"\nAPPLICATION_VERSION = \"0.1.2\"\n", ""},
        {"VERSION = \"0.1.1\"\n", ""},
        {"# only a comment\n", ""},
        {"", ""},
    };
    for (const auto& [content, version] : cases) {
        // A refusal becomes empty text here, so one expected column covers both outcomes: 0.1.1 in
        // single quotes expects "", in double quotes 0.1.1.
        const auto parsed = parse_version_file(content);
        EXPECT_EQ(parsed.value_or(""), version) << content;
    }
}

TEST(VersionFile, TheRunningVersionIsTheInstallationsFile) {
    TempDir root;
    const Environment env = {{"FINANCE_DATA_DIR", (root.path() / "var").string()}};
    // Turns both outcomes into text, so an unwanted start fails the comparison as "(started)".
    const auto refusal = [&]() -> std::string {
        try {
            load_configuration(env, root.path(), {});
        } catch (const StartupError& e) {
            return e.what();
        }
        return "(started)";
    };
    EXPECT_EQ(refusal(), "The installed Quorvanta version file could not be read.");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load. A bare 0.1.1 can be read but is no assignment.
    std::ofstream(root.path() / VERSION_FILENAME) << "0.1.1\n";
    EXPECT_EQ(refusal(), "The installed Quorvanta version file is invalid.");
    std::ofstream(root.path() / VERSION_FILENAME) << version_file_text("7.3.1");
    EXPECT_EQ(load_configuration(env, root.path(), {}).str("APPLICATION_VERSION"), "7.3.1");
}

}  // namespace
}  // namespace quorvanta::shell
