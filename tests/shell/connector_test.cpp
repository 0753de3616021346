/*
 * Checks the values start-up derives before serving: the connector's url and token from an
 * environment map and a JSON file, the default gateway from a route table file, and the signing
 * secret from the environment and a profile secret. Inputs are passed as arguments, so the
 * process's own environment stays untouched. A missing connector file or route table is tolerated
 * and gives empty results, while a bad connector file or a short secret must raise StartupError
 * with an exact sentence.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "shell/config.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

namespace {

// UNREADABLE is expected when the bytes can't be read or parsed as JSON, ILL_FORMED when they
// parse but have the wrong shape. The tests compare with EXPECT_STREQ, so a changed word or full
// stop breaks them.
const char* const UNREADABLE = "The private Cartwhistle connector configuration could not be read.";
const char* const ILL_FORMED =
    "The private Cartwhistle connector configuration must contain only url and token.";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test opens it. Binary mode keeps the bytes exactly as given.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::path routes(const char* name) { return fs::path(QUORVANTA_FIXTURES) / "shell/routes" / name; }

}  // namespace

TEST(Connector, EnvironmentPrefersCartwhistleEvenWhenEmpty) {
    TempDir dir;  // holds no connector file
    struct Case {
        Environment env;
        std::string url, token;
    };
    // Presence decides between the two prefixes, not content: in the last row an empty
    // FINANCE_CARTWHISTLE_URL still shuts out the FINANCE_PLOVEK_URL value. Chosen values are
    // trimmed, so " pt " becomes "pt".
    const Case cases[] = {
        {{}, "", ""},
        {{{"FINANCE_CARTWHISTLE_URL", " https://c.example "}, {"FINANCE_CARTWHISTLE_TOKEN", "t"}},
         "https://c.example",
         "t"},
        {{{"FINANCE_PLOVEK_URL", "https://p.example"}, {"FINANCE_PLOVEK_TOKEN", " pt "}},
         "https://p.example",
         "pt"},
        {{{"FINANCE_CARTWHISTLE_URL", "https://c.example"}, {"FINANCE_PLOVEK_URL", "https://p"}},
         "https://c.example",
         ""},
        {{{"FINANCE_CARTWHISTLE_URL", ""}, {"FINANCE_PLOVEK_URL", "https://p.example"}}, "", ""},
    };
    for (const auto& c : cases) {
        const ConnectorSettings s = read_connector_settings(c.env, dir.path());
        EXPECT_EQ(s.url, c.url) << "environment: " << nlohmann::json(c.env).dump();
        EXPECT_EQ(s.token, c.token) << "environment: " << nlohmann::json(c.env).dump();
        EXPECT_FALSE(s.file_read) << "environment: " << nlohmann::json(c.env).dump();
    }
}

TEST(Connector, EmptyCartwhistleUrlSuppressesPlovekAndIsFilledFromTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "cartwhistle-connector.json";
    write(file, R"({"url": " https://file.example ", "token": "file-token"})");
    // The empty url leaves a gap that the file fills, while the token is already given and so
    // "file-token" is ignored. One result can thus mix both sources.
    const Environment env = {{"FINANCE_CARTWHISTLE_URL", ""},
                             {"FINANCE_PLOVEK_URL", "https://plovek.example"},
                             {"FINANCE_CARTWHISTLE_TOKEN", "env-token"}};
    const ConnectorSettings s = read_connector_settings(env, dir.path());
    EXPECT_EQ(s.url, "https://file.example");
    EXPECT_EQ(s.token, "env-token") << "a value the environment gives is kept";
    // ASSERT ends the test here when no file was read, because the next line dereferences the
    // optional.
    ASSERT_TRUE(s.file_read);
    EXPECT_EQ(*s.file_read, file);
}

TEST(Connector, FileIsNotReadWhenTheEnvironmentGivesBoth) {
    TempDir dir;
    // Parsing this content would raise StartupError, so a normal return shows the file was left
    // alone. The url and the token come from different prefixes, which also proves that each is
    // looked up by itself.
    write(dir.path() / "cartwhistle-connector.json", "not json at all");
    const ConnectorSettings s = read_connector_settings(
        {{"FINANCE_CARTWHISTLE_URL", "https://c"}, {"FINANCE_PLOVEK_TOKEN", "p"}}, dir.path());
    EXPECT_EQ(s.url, "https://c");
    EXPECT_EQ(s.token, "p");
    EXPECT_FALSE(s.file_read);
}

TEST(Connector, ConfiguredFileExpandsTheHomeFolder) {
    TempDir dir;
    write(dir.path() / "mine.json", R"({"url": "https://u", "token": "t"})");
    // The tilde is expanded with HOME from the map that is passed in. The folder argument names a
    // path that was not created, so the values can only come from mine.json.
    const ConnectorSettings s = read_connector_settings(
        {{"HOME", dir.path().string()}, {"FINANCE_CARTWHISTLE_CONFIG_FILE", "~/mine.json"}},
        dir.path() / "unused");
    EXPECT_EQ(s.url, "https://u");
    EXPECT_EQ(s.token, "t");
}

TEST(Connector, MalformedFilesStopStartUpWithTheirSentence) {
    // The first six rows are valid JSON of the wrong shape: an extra key, an array, a bare string,
    // a missing key, a number and a null. The last three fail earlier, in parsing: a missing
    // brace, an empty file, and the byte 0xff, which is not valid UTF-8.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"url": "u", "token": "t", "extra": 1})", ILL_FORMED},
        {R"(["u", "t"])", ILL_FORMED},
        {R"("u")", ILL_FORMED},
        {R"({"url": "u"})", ILL_FORMED},
        {R"({"url": "u", "token": 5})", ILL_FORMED},
        {R"({"url": null, "token": "t"})", ILL_FORMED},
        {R"({"url": "u", "token": "t")", UNREADABLE},
        {"", UNREADABLE},
        {"{\"url\": \"\xff\", \"token\": \"t\"}", UNREADABLE},
    };
    for (const auto& [content, sentence] : cases) {
        TempDir dir;
        write(dir.path() / "cartwhistle-connector.json", content);
        try {
            read_connector_settings({}, dir.path());
            // Reached only when nothing was thrown. ADD_FAILURE is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted: " << content;
        } catch (const StartupError& e) {
            EXPECT_STREQ(e.what(), sentence) << "input: " << content;
        }
    }
}

TEST(Connector, FolderInPlaceOfTheFileStopsStartUp) {
    TempDir dir;
    // The path exists but holds no readable bytes. It must not be treated like a missing file,
    // which is no error.
    fs::create_directory(dir.path() / "cartwhistle-connector.json");
    try {
        read_connector_settings({}, dir.path());
        ADD_FAILURE() << "a folder was accepted as the connector file";
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(), UNREADABLE);
    }
}

TEST(Connector, FileWithoutReadPermissionStopsStartUp) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not stop the superuser";
    TempDir dir;
    const fs::path file = dir.path() / "cartwhistle-connector.json";
    write(file, R"({"url": "u", "token": "t"})");
    // Permissions are removed only after writing, since opening the file for writing needs them.
    fs::permissions(file, fs::perms::none);
    try {
        read_connector_settings({}, dir.path());
        ADD_FAILURE() << "an unreadable file was accepted";
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(), UNREADABLE);
    }
}

TEST(Gateway, ReadsTheFirstDefaultRouteWithTheGatewayFlag) {
    // Five of the seven rows expect an empty string, the missing file included, so finding no
    // gateway is a normal result and not an exception.
    const std::pair<const char*, const char*> cases[] = {
        {"default_after_direct_routes.txt", "192.168.2.1"},
        {"short_lines.txt", "192.168.0.10"},
        {"header_only.txt", ""},
        {"no_gateway_route.txt", ""},
        {"default_route_in_header_line.txt", ""},
        {"unreadable_flags.txt", ""},
        {"no-such-file.txt", ""},
    };
    for (const auto& [fixture, address] : cases) {
        EXPECT_EQ(default_ipv4_gateway(routes(fixture)), address) << "fixture: " << fixture;
    }
}

TEST(Gateway, MissingRouteTableGivesNoAddress) {
    TempDir dir;
    EXPECT_EQ(default_ipv4_gateway(dir.path() / "route"), "");
    // On Linux a folder can be opened for reading and only the read fails, so this takes another
    // path than a missing file.
    EXPECT_EQ(default_ipv4_gateway(dir.path()), "") << "a folder is not a route table";
}

TEST(SigningSecret, DeploymentSecretMustHaveThirtyTwoCharacters) {
    const std::string profile(64, 'a');
    // Trimming comes before counting: the second value has 35 characters with its spaces but 31
    // without. The third takes 62 bytes in UTF-8, so a count of bytes would wrongly accept it.
    const std::string too_short[] = {std::string(31, 'k'), "  " + std::string(31, 'k') + "  ",
                                     // 31 characters of two bytes each: characters count
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 31; ++i) s += "\u00e9";
                                         return s;
                                     }()};
    for (const std::string& secret : too_short) {
        try {
            derive_signing_secret({{"FINANCE_SECRET_KEY", secret}}, profile);
            ADD_FAILURE() << "accepted: " << secret;
        } catch (const StartupError& e) {
            EXPECT_STREQ(e.what(),
                         "FINANCE_SECRET_KEY must be at least 32 characters when configured.")
                << "input: " << secret;
        }
    }
}

TEST(SigningSecret, BindsTheDeploymentAndTheProfile) {
    const std::string profile(64, 'b');
    const std::string deployment(32, 'k');
    std::string material = deployment;
    // The zero byte marks where one secret ends and the next begins; without it "ab" + "c" and "a"
    // + "bc" would hash alike. It is pushed as a char because appending the literal "\0" would add
    // nothing.
    material.push_back('\0');
    material += profile;
    const std::string expected = crypto::sha256_hex(material);
    EXPECT_EQ(derive_signing_secret({{"FINANCE_SECRET_KEY", deployment}}, profile), expected);
    EXPECT_EQ(derive_signing_secret({{"FINANCE_SECRET_KEY", " " + deployment + "\n"}}, profile),
              expected);
    EXPECT_NE(derive_signing_secret({{"FINANCE_SECRET_KEY", deployment}}, std::string(64, 'c')),
              expected);
    EXPECT_NE(derive_signing_secret({{"FINANCE_SECRET_KEY", std::string(32, 'j')}}, profile),
              expected);
}

TEST(SigningSecret, WithoutADeploymentSecretTheProfileSecretSigns) {
    const std::string profile(64, 'd');
    EXPECT_EQ(derive_signing_secret({}, profile), profile);
    // Blank text counts as no secret at all, so it falls back to the profile secret, unhashed,
    // instead of failing the length rule.
    EXPECT_EQ(derive_signing_secret({{"FINANCE_SECRET_KEY", "  \t "}}, profile), profile);
}
