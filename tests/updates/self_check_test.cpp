/*
 * Runs two checks on small release trees: self_check on the version file, manifest and templates,
 * and check_dependencies on the lock list. Each case builds its tree in a temporary folder of its
 * own and compares the returned status, 0 for a pass and 1 for a failure. The text written to the
 * error stream is shown only when a comparison fails.
 */
#include "app/self_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(SelfCheck, AReleaseTreeMustNameItsManifestsVersionAndParseEveryTemplate) {
    struct Case {
        const char* name;
        const char* version_file;
        const char* manifest;  // nullptr: an installed tree without one
        const char* templ;
        int status;
    };
    // A leading v does not make the versions differ, so v0.1.2 matches 0.1.2, while a bare 0.1.2
    // without its assignment fails.
    const Case cases[] = {
        {"installed tree", "APPLICATION_VERSION = \"0.1.2\"\n", nullptr, "<p>{{x}}</p>", 0},
        {"staged tree", "APPLICATION_VERSION = \"0.1.2\"\n", R"({"version": "v0.1.2"})",
         "<p>{{x}}</p>", 0},
        {"another version", "APPLICATION_VERSION = \"0.1.1\"\n", R"({"version": "0.1.2"})",
         "<p>{{x}}</p>", 1},
        {"bare version file", "0.1.2\n", nullptr, "<p>{{x}}</p>", 1},
        {"pre-release", "APPLICATION_VERSION = \"0.2.0rc1\"\n", nullptr, "<p>{{x}}</p>", 1},
        {"broken template", "APPLICATION_VERSION = \"0.1.2\"\n", nullptr, "{{#open}}<p>", 1},
    };
    for (const Case& c : cases) {
        TempDir root;
        write(root.path() / "quorvanta_version", c.version_file);
        if (c.manifest) write(root.path() / "quorvanta-update.json", c.manifest);
        write(root.path() / "quorvanta_app/templates/page.html", c.templ);
        std::ostringstream errors;
        EXPECT_EQ(self_check(root.path(), errors), c.status) << c.name << ": " << errors.str();
    }
}

TEST(SelfCheck, LockedDependenciesMustBeLoadedAtTheirMajorVersion) {
    // For sqlite3, 3.99.0 passes and 4.0.0 fails, as only the major number counts. An unknown name
    // or a missing version fails too.
    const std::pair<const char*, int> cases[] = {
        {"sqlite3 3.99.0\nlibzip 1.0\nopenssl 3.1.0\n\n", 0},
        {"sqlite3 4.0.0\n", 1},
        {"leftpad 1.0.0\n", 1},
        {"sqlite3\n", 1},
    };
    for (const auto& [lock, status] : cases) {
        TempDir root;
        write(root.path() / "dependencies.lock", lock);
        std::ostringstream errors;
        EXPECT_EQ(check_dependencies(root.path(), errors), status) << lock << errors.str();
    }
    // A tree without a lock file fails; it does not count as having no dependencies.
    TempDir empty;
    std::ostringstream errors;
    EXPECT_EQ(check_dependencies(empty.path(), errors), 1);
}

}  // namespace
}  // namespace quorvanta::app
