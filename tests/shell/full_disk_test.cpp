#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/app_factory.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Every POST takes the write lease, which rewrites the lock evidence first. On a full disk that
// write fails: the POST gets the failure page, and neither a later POST nor a later start of the
// profile is harmed by what the failed write left behind.
TEST(FullDisk, APostThatCannotWriteTheLockEvidenceFailsAloneAndLeavesNoHarm) {
    TestProfile profile;
    const fs::path lock = profile.app().config().path("MAINTENANCE_LOCK_PATH");
    auto client = profile.client();
    client.get("/settings");
    ASSERT_EQ(client.post("/settings").status, 302);
    ASSERT_THAT(read_file(lock), HasSubstr("interactive request"));

    {
        const FileSizeLimit full_disk(20);
        // The failure page itself, or its recovery fallback when the profile cannot be read
        // either: both answer 500.
        EXPECT_EQ(client.post("/settings").status, 500);
    }
    EXPECT_EQ(read_file(lock), "");

    const auto again = client.post("/settings");
    EXPECT_EQ(again.status, 302);
    EXPECT_THAT(client.follow(again).body, HasSubstr("Profile preferences saved."));
    EXPECT_THAT(read_file(lock), StartsWith(R"({"acquired_at": ")"));
    EXPECT_THAT(read_file(lock), EndsWith("\"pid\": " + std::to_string(::getpid()) + "}\n"));

    {
        const FileSizeLimit full_disk(20);
        EXPECT_EQ(client.post("/settings").status, 500);
    }
    auto restarted = app::create_app(
        nlohmann::json{{"TESTING", true},
                       {"DATABASE", profile.app().config().path("DATABASE").string()}},
        {{"FINANCE_DATA_DIR", profile.data_dir().string()}}, app::default_project_root());
    TestClient after_start(*restarted);
    after_start.get("/settings");
    EXPECT_EQ(after_start.post("/settings").status, 302);
}
