/*
 * Runs the platform's open_browser against a fake xdg-open script and reads back what the script
 * received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "app/launcher.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// The opener is found on PATH, gets the address as its one argument and only the desktop's
// variables: never the server's settings or secrets.
TEST(BrowserOpener, HandsTheAddressAsOneArgumentWithTheDesktopEnvironmentOnly) {
    TempDir dir;
    const fs::path record = dir.path() / "record";
    const fs::path opener = dir.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" \"$1\" > '"
                          << record.string()
                          << "'\n"
                             "env >> '"
                          << record.string() << "'\n";
    // The script must be executable to be run. The PATH set below keeps the system folders because
    // the script calls env.
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("FINANCE_SECRET_KEY", "s3cret", 1);

    // A shell would split this at the semicolon and the blank and run the $( ) part; passed
    // directly, it stays one argument.
    const std::string address = "http://127.0.0.1:7337/?a=1;b=$(touch x) c";
    app::system_launcher_platform(dir.path()).open_browser(address);

    // The record is read at once, so open_browser must not return before the script has finished.
    const auto lines = lines_of(record);
    ASSERT_GE(lines.size(), 2u) << "the opener did not run";
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], address);
    EXPECT_THAT(lines, Contains("DISPLAY=:7"));
    EXPECT_THAT(lines, Not(Contains("FINANCE_SECRET_KEY=s3cret")));
}
