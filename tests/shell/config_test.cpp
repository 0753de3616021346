/*
 * Checks how load_configuration turns environment variables, the project root, connector settings
 * and the host platform into a Config, and how apply_overrides then changes one. A Sandbox
 * supplies all four inputs from one temporary folder through load(), and the tests read the result
 * through the typed getters. Tables of inputs and expected values cover number, switch, list and
 * path parsing; bad values must end in a StartupError, whose text startup_error returns. The
 * defaults for the native browser and download folder are also called directly, and the last test
 * reads the real process environment.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <set>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders too, so that a test can put a file anywhere in a sandbox that has just
// its base folders.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A home folder, a project root and an empty WSL drive inside one temporary folder, so that
// no default depends on the machine running the tests.
struct Sandbox {
    // Must stay the first member: the paths below are computed from it in declaration order.
    TempDir dir;
    // The last part, Robin, is also the name looked up among the Windows user folders.
    fs::path home = dir.path() / "home" / "Robin";
    fs::path root = dir.path() / "install";
    // The default data folder is var under the project root. It is not created here, so a fresh
    // sandbox has no data files.
    fs::path data = root / "var";
    // The values are the windows flag, the WSL drive and the route table. The last names a file
    // that does not exist, so no gateway is found unless a test sets another table.
    HostPlatform platform{false, dir.path() / "drive", dir.path() / "no-route-table"};

    Sandbox() {
        fs::create_directories(home);
        fs::create_directories(platform.wsl_drive);
        fs::create_directories(root);
        // Supplies the version that the defaults test expects as APPLICATION_VERSION.
        std::ofstream(root / "quorvanta_version") << "APPLICATION_VERSION = \"0.1.1\"\n";
    }
    Environment env(Environment extra = {}) const {
        // emplace does not overwrite, so a HOME given in extra wins over the sandbox's.
        extra.emplace("HOME", home.string());
        return extra;
    }
    Config load(const Environment& extra = {}, const ConnectorSettings& connector = {}) const {
        return load_configuration(env(extra), root, connector, platform);
    }
};

// Returns the message of the StartupError that work throws. If nothing is thrown, the fixed text
// makes the comparison fail with a readable difference; exceptions of other types pass through and
// fail the test.
std::string startup_error(const std::function<void()>& work) {
    try {
        work();
    } catch (const StartupError& e) {
        return e.what();
    }
    return "(no StartupError)";
}

// Variables read as integers. A new one belongs here so that its refusal of a word and the name in
// its message are checked.
const char* const WHOLE_NUMBER_VARIABLES[] = {
    "FINANCE_CLAUDE_TIMEOUT_SECONDS",
    "FINANCE_RECEIPT_TIMEOUT_SECONDS",
    "FINANCE_INSIGHT_TIMEOUT_SECONDS",
    "FINANCE_OLLAMA_TIMEOUT_SECONDS",
    "FINANCE_CARTWHISTLE_SYNC_INTERVAL_SECONDS",
    "FINANCE_CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS",
    "FINANCE_BANK_SYNC_TIMEOUT_SECONDS",
    "FINANCE_SIMPLEFIN_SYNC_INTERVAL_HOURS",
    "FINANCE_SIMPLEFIN_INITIAL_LOOKBACK_DAYS",
    "FINANCE_SIMPLEFIN_TIMEOUT_SECONDS",
    "FINANCE_PORTABLE_PROFILE_MAX_BYTES",
    "FINANCE_PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES",
    "FINANCE_UPDATE_TIMEOUT_SECONDS",
    "FINANCE_UPDATE_MAX_DOWNLOAD_BYTES",
    "FINANCE_UPDATE_MAX_UNPACKED_BYTES",
};

const char* const DECIMAL_VARIABLES[] = {
    "FINANCE_BACKUP_STALE_HOURS",
    "FINANCE_UPDATE_CHECK_INTERVAL_HOURS",
    "FINANCE_UPDATE_INITIAL_DELAY_SECONDS",
};

}  // namespace

TEST(Configuration, FillsEveryKeyButTheSigningSecret) {
    Sandbox box;
    const Config config = box.load();
    // SECRET_KEY is left out because load_configuration does not set it. Comparing whole sets
    // catches both a key that was not filled and one that is missing from CONFIGURATION_KEYS.
    std::set<std::string> expected;
    for (std::string_view key : CONFIGURATION_KEYS) {
        if (key != "SECRET_KEY") expected.emplace(key);
    }
    std::set<std::string> actual;
    for (const auto& [key, value] : config.values().items()) actual.insert(key);
    EXPECT_EQ(actual, expected);
    // Repeated names would collapse in the set, so 76 counts the distinct ones, SECRET_KEY
    // included; the defaults table below holds the other 75.
    EXPECT_EQ(
        std::set<std::string_view>(CONFIGURATION_KEYS.begin(), CONFIGURATION_KEYS.end()).size(),
        76u);
}

TEST(Configuration, DefaultsWithoutAnyVariable) {
    Sandbox box;
    const Config config = box.load();
    const std::string data = box.data.string();
    // The inner pairs make this a JSON object, while the four host names, not being pairs, become
    // an array. The form of each number matters, since types are compared too: 26.0 is a
    // floating-point value and 240 an integer.
    const nlohmann::json expected = {
        {"APPLICATION_VERSION", "0.1.1"},
        {"DATA_DIR", data},
        {"LOG_DIR", data + "/logs"},
        {"SESSION_SECRET_PATH", data + "/.quorvanta-session-secret"},
        {"DATABASE", data + "/finance.db"},
        {"PROFILE_NAME", "My household"},
        {"RECEIPT_DIR", data + "/receipts"},
        {"CODEX_BINARY", "codex"},
        {"CLAUDE_BINARY", "claude"},
        {"CLAUDE_MODEL", "sonnet"},
        {"CLAUDE_TIMEOUT_SECONDS", 240},
        {"RECEIPT_TIMEOUT_SECONDS", 240},
        {"INSIGHT_CLAUDE_MODEL", "opus"},
        {"INSIGHT_TIMEOUT_SECONDS", 900},
        {"OLLAMA_BINARY", ""},
        {"OLLAMA_TIMEOUT_SECONDS", 240},
        {"CARTWHISTLE_URL", ""},
        {"CARTWHISTLE_TOKEN", ""},
        {"CARTWHISTLE_CONFIG_PATH", data + "/cartwhistle-connector.json"},
        {"CARTWHISTLE_SYNC_INTERVAL_SECONDS", 900},
        {"CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS", 60},
        {"BANK_SYNC_PROFILE_DIR", data + "/browser-profile"},
        {"BANK_SYNC_DOWNLOAD_DIR", data + "/bank-downloads"},
        {"BANK_SYNC_TIMEOUT_SECONDS", 1200},
        {"BANK_SYNC_NATIVE_BROWSER_EXECUTABLE",
         (box.platform.wsl_drive / "Program Files/Mozilla Firefox/firefox.exe").string()},
        {"BANK_SYNC_NATIVE_BROWSER_NAME", "Firefox"},
        {"BANK_SYNC_NATIVE_DOWNLOAD_DIR",
         (box.platform.wsl_drive / "Users/Robin/Downloads").string()},
        {"SIMPLEFIN_CREDENTIAL_KEY_PATH", data + "/simplefin/credential.key"},
        {"SIMPLEFIN_SYNC_INTERVAL_HOURS", 6},
        {"SIMPLEFIN_INITIAL_LOOKBACK_DAYS", 45},
        {"SIMPLEFIN_TIMEOUT_SECONDS", 30},
        {"BACKUP_STATUS_PATH", data + "/backups/status.json"},
        {"BACKUP_LOG_PATH", data + "/backups/quorvanta-backup.log"},
        {"BACKUP_VERIFIED_LOCAL_DIR", data + "/backups/verified-local"},
        {"BACKUP_PENDING_DIR", data + "/backups/scheduled"},
        {"BACKUP_RESTORE_INBOX_DIR", data + "/backups/restore-inbox"},
        {"BACKUP_REMOTE_VERIFICATION_DIR", data + "/backups/remote-verification"},
        {"RESTORE_REQUEST_PATH", data + "/backups/pending-restore.json"},
        {"RESTORE_STATUS_PATH", data + "/backups/restore-status.json"},
        {"RESTORE_SAFETY_DIR", data + "/backups/pre-restore"},
        {"RESTORE_WORK_DIR", data + "/backups/restore-work"},
        {"RESTORE_QUEUED_DIR", data + "/backups/queued-restore"},
        {"PORTABLE_IMPORT_DIR", data + "/backups/portable-imports"},
        {"BACKUP_STALE_HOURS", 26.0},
        {"BACKUP_STATUS_DEFAULT_ENABLED", false},
        {"MAX_CONTENT_LENGTH", 12582912},
        {"PORTABLE_PROFILE_MAX_BYTES", 2147483648},
        {"SESSION_COOKIE_HTTPONLY", true},
        {"SESSION_COOKIE_NAME", "quorvanta_session"},
        {"SESSION_COOKIE_SAMESITE", "Strict"},
        {"SESSION_COOKIE_SECURE", false},
        {"TRUSTED_HOSTS", {"localhost", ".localhost", "127.0.0.1", "[::1]"}},
        {"TAILSCALE_SERVE_ENABLED", false},
        {"TAILSCALE_TRUSTED_PROXY_IP", ""},
        {"TAILSCALE_ALLOWED_USERS", nlohmann::json::array()},
        {"STARTUP_CHECKOUT_ID", ""},
        {"UPDATE_CHECK_ENABLED", true},
        {"PACKAGED_INSTALL", false},
        {"PACKAGED_UPDATE_MANIFEST_URL", "https://quorvanta.app/quorvanta/releases/latest.json"},
        {"PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES", 786432000},
        {"UPDATE_REPOSITORY", "ostrevin/quorvanta-releases"},
        {"UPDATE_GITHUB_TOKEN", ""},
        {"UPDATE_GITHUB_TOKEN_FILE", data + "/.github-update-token"},
        {"UPDATE_GITHUB_API_VERSION", "2026-03-10"},
        {"UPDATE_REQUIRE_IMMUTABLE", true},
        {"UPDATE_DIR", data + "/updates"},
        {"MAINTENANCE_LOCK_PATH", data + "/maintenance.lock"},
        {"PROFILE_ERASURE_REQUEST_PATH", data + "/pending-profile-erasure.json"},
        {"MANAGED_SCRATCH_DIR", data + "/scratch"},
        {"UPDATE_PUBLIC_KEY_PATH", (box.root / "release-public-key.pem").string()},
        {"UPDATE_TIMEOUT_SECONDS", 30},
        {"UPDATE_CHECK_INTERVAL_HOURS", 24.0},
        {"UPDATE_INITIAL_DELAY_SECONDS", 30.0},
        {"UPDATE_MAX_DOWNLOAD_BYTES", 67108864},
        {"UPDATE_MAX_UNPACKED_BYTES", 268435456},
    };
    for (const auto& [key, value] : expected.items()) {
        // ASSERT ends the test at a missing key, before at() is called for it.
        ASSERT_TRUE(config.has(key)) << "key: " << key;
        // The JSON library compares numbers by value, so 26 would equal 26.0 here; the type check
        // that follows tells them apart.
        EXPECT_EQ(config.at(key), value) << "key: " << key;
        // Whole numbers stay integers and decimals stay floating point for the typed readers.
        EXPECT_EQ(config.at(key).type(), value.type()) << "key: " << key;
    }
}

TEST(Configuration, DataFolderExpandsTheHomeFolderAndCarriesTheDerivedLocations) {
    Sandbox box;
    // The tilde stands for HOME as given in the environment, not for the home of the user running
    // the tests. The database and the lock then follow the expanded folder.
    const Config config = box.load({{"FINANCE_DATA_DIR", "~/finance"}});
    const std::string data = (box.home / "finance").string();
    EXPECT_EQ(config.str("DATA_DIR"), data);
    EXPECT_EQ(config.str("DATABASE"), data + "/finance.db");
    EXPECT_EQ(config.str("MAINTENANCE_LOCK_PATH"), data + "/maintenance.lock");
    // Other path variables are taken as given.
    const Config given = box.load({{"FINANCE_LOG_DIR", "~/logs"}});
    EXPECT_EQ(given.str("LOG_DIR"), "~/logs");
}

TEST(Configuration, PathAndTextVariablesReplaceTheirDefaults) {
    Sandbox box;
    const std::pair<const char*, const char*> cases[] = {
        {"FINANCE_DATABASE", "DATABASE"},
        {"FINANCE_RECEIPT_DIR", "RECEIPT_DIR"},
        {"FINANCE_PROFILE_NAME", "PROFILE_NAME"},
        {"FINANCE_CARTWHISTLE_CONFIG_FILE", "CARTWHISTLE_CONFIG_PATH"},
        {"FINANCE_BACKUP_STATUS_PATH", "BACKUP_STATUS_PATH"},
        {"FINANCE_MAINTENANCE_LOCK_PATH", "MAINTENANCE_LOCK_PATH"},
        {"FINANCE_UPDATE_PUBLIC_KEY_PATH", "UPDATE_PUBLIC_KEY_PATH"},
        {"FINANCE_OLLAMA_BINARY", "OLLAMA_BINARY"},
    };
    for (const auto& [variable, key] : cases) {
        EXPECT_EQ(box.load({{variable, "/elsewhere/x y"}}).str(key), "/elsewhere/x y")
            << "variable: " << variable;
    }
    // These lose the blanks and line ends around the value. The proxy address is stored even
    // though the Tailscale switch is off here.
    const std::pair<const char*, const char*> trimmed[] = {
        {"FINANCE_UPDATE_REPOSITORY", "UPDATE_REPOSITORY"},
        {"FINANCE_UPDATE_GITHUB_TOKEN", "UPDATE_GITHUB_TOKEN"},
        {"FINANCE_UPDATE_GITHUB_API_VERSION", "UPDATE_GITHUB_API_VERSION"},
        {"FINANCE_PACKAGED_UPDATE_MANIFEST_URL", "PACKAGED_UPDATE_MANIFEST_URL"},
        {"FINANCE_STARTUP_CHECKOUT_ID", "STARTUP_CHECKOUT_ID"},
        {"FINANCE_TRUSTED_PROXY_IP", "TAILSCALE_TRUSTED_PROXY_IP"},
    };
    for (const auto& [variable, key] : trimmed) {
        EXPECT_EQ(box.load({{variable, "  value-1 \n"}}).str(key), "value-1")
            << "variable: " << variable;
    }
}

TEST(Configuration, ConnectorValuesComeFromTheCaller) {
    Sandbox box;
    // The environment holds just HOME here, so both values can come from the connector argument
    // alone.
    const Config config = box.load({}, {"https://share.example", "tok", std::nullopt});
    EXPECT_EQ(config.str("CARTWHISTLE_URL"), "https://share.example");
    EXPECT_EQ(config.str("CARTWHISTLE_TOKEN"), "tok");
}

TEST(Configuration, WholeNumbersAndDecimalsAllowBlanksAndSigns) {
    Sandbox box;
    // Surrounding whitespace and one sign are allowed, leading zeros do not mean octal (007 is 7),
    // and zero and negative values pass through unchanged.
    const std::pair<const char*, std::int64_t> whole[] = {
        {" 42 ", 42}, {"+7", 7}, {"-3", -3}, {"\t0\n", 0}, {"007", 7}};
    for (const auto& [text, value] : whole) {
        EXPECT_EQ(
            box.load({{"FINANCE_UPDATE_TIMEOUT_SECONDS", text}}).integer("UPDATE_TIMEOUT_SECONDS"),
            value)
            << "input: " << text;
    }
    // An exponent or a missing leading digit is accepted here: 2e1 gives 20.0 and +.25 gives 0.25.
    // A plain 12 needs no decimal point.
    const std::pair<const char*, double> decimals[] = {
        {" 1.5 ", 1.5}, {"2e1", 20.0}, {"+.25", 0.25}, {"-4", -4.0}, {"12", 12.0}};
    for (const auto& [text, value] : decimals) {
        EXPECT_DOUBLE_EQ(
            box.load({{"FINANCE_BACKUP_STALE_HOURS", text}}).number("BACKUP_STALE_HOURS"), value)
            << "input: " << text;
    }
}

TEST(Configuration, EveryWholeNumberVariableRefusesAWordAndNamesItself) {
    Sandbox box;
    // One bad word per variable is enough to show that it is parsed as a number and named in its
    // own message; the odd spellings are tried on one variable of each kind in the next test.
    for (const char* variable : WHOLE_NUMBER_VARIABLES) {
        EXPECT_EQ(startup_error([&] {
                      box.load({{variable, "twelve"}});
                  }),
                  std::string(variable) + " must be a whole number.")
            << "variable: " << variable;
    }
    for (const char* variable : DECIMAL_VARIABLES) {
        EXPECT_EQ(startup_error([&] {
                      box.load({{variable, "twelve"}});
                  }),
                  std::string(variable) + " must be a decimal number.")
            << "variable: " << variable;
    }
}

TEST(Configuration, MalformedNumbersStopStartUp) {
    Sandbox box;
    // A variable that is set but blank is an error, not a request for the default. The last text
    // has 20 digits and exceeds the 64-bit range, so it must be refused and not wrapped or
    // clamped.
    for (const char* text :
         {"", "  ", "4.5", "1 2", "0x10", "1e3", "--1", "+-1", "+", "99999999999999999999"}) {
        EXPECT_EQ(startup_error([&] {
                      box.load({{"FINANCE_UPDATE_TIMEOUT_SECONDS", text}});
                  }),
                  "FINANCE_UPDATE_TIMEOUT_SECONDS must be a whole number.")
            << "input: " << text;
    }
    // Hexadecimal and non-finite forms are refused although C's strtod accepts them, and 1e999 is
    // refused because it is beyond the range of a double.
    for (const char* text : {"", "1,5", "1.5h", "0x1p3", "++1", "inf", "nan", "1e999"}) {
        EXPECT_EQ(startup_error([&] {
                      box.load({{"FINANCE_BACKUP_STALE_HOURS", text}});
                  }),
                  "FINANCE_BACKUP_STALE_HOURS must be a decimal number.")
            << "input: " << text;
    }
}

TEST(Configuration, ReceiptTimeoutFallsBackToTheClaudeTimeout) {
    Sandbox box;
    // The variable for receipts is unset, so the 100 given for Claude is used instead of the
    // default 240.
    EXPECT_EQ(
        box.load({{"FINANCE_CLAUDE_TIMEOUT_SECONDS", "100"}}).integer("RECEIPT_TIMEOUT_SECONDS"),
        100);
    EXPECT_EQ(box.load({{"FINANCE_CLAUDE_TIMEOUT_SECONDS", "100"},
                        {"FINANCE_RECEIPT_TIMEOUT_SECONDS", "50"}})
                  .integer("RECEIPT_TIMEOUT_SECONDS"),
              50);
    // An empty variable counts as set, so it falls back neither to 100 nor to 240.
    EXPECT_EQ(startup_error([&] {
                  box.load({{"FINANCE_CLAUDE_TIMEOUT_SECONDS", "100"},
                            {"FINANCE_RECEIPT_TIMEOUT_SECONDS", ""}});
              }),
              "FINANCE_RECEIPT_TIMEOUT_SECONDS must be a whole number.");
}

TEST(Configuration, SwitchesAcceptOnlyTheFourOnWords) {
    Sandbox box;
    // The words 1, on, yes and true switch on, after trimming and without regard to case. The
    // other texts, such as y or 1.0, mean off and raise no error, unlike a malformed number.
    const std::pair<const char*, bool> cases[] = {
        {"1", true},           {" ON ", true}, {"yes", true},      {"True", true},
        {"\ttRUE\n", true},    {"", false},    {"0", false},       {"no", false},
        {"off", false},        {"y", false},   {"enabled", false}, {"1.0", false},
        {"yes please", false},
    };
    for (const auto& [text, on] : cases) {
        EXPECT_EQ(box.load({{"FINANCE_COOKIE_SECURE", text}}).flag("SESSION_COOKIE_SECURE"), on)
            << "input: " << text;
    }
}

TEST(Configuration, SwitchesThatAreOnWhenUnset) {
    Sandbox box;
    // The default of on applies when the variable is absent. Once it is set, the value decides, so
    // an empty string turns the switch off.
    const std::pair<const char*, const char*> keys[] = {
        {"FINANCE_AUTO_UPDATE", "UPDATE_CHECK_ENABLED"},
        {"FINANCE_UPDATE_REQUIRE_IMMUTABLE", "UPDATE_REQUIRE_IMMUTABLE"},
    };
    for (const auto& [variable, key] : keys) {
        EXPECT_TRUE(box.load().flag(key)) << "unset: " << variable;
        EXPECT_FALSE(box.load({{variable, "no"}}).flag(key)) << "variable: " << variable;
        EXPECT_FALSE(box.load({{variable, ""}}).flag(key)) << "empty: " << variable;
        EXPECT_TRUE(box.load({{variable, "Yes"}}).flag(key)) << "variable: " << variable;
    }
    EXPECT_FALSE(box.load().flag("PACKAGED_INSTALL"));
    EXPECT_TRUE(box.load({{"FINANCE_PACKAGED_INSTALL", "on"}}).flag("PACKAGED_INSTALL"));
}

TEST(Configuration, TrustedHostsAddTheTrimmedNonEmptyEntries) {
    Sandbox box;
    // The variable adds to the four built-in hosts and does not replace them. The first text
    // appends two names, and the blank piece between its commas is dropped.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {" alpha.example , ,beta.example ", {"alpha.example", "beta.example"}},
        {",,", {}},
        {"", {}},
        {"one", {"one"}},
    };
    for (const auto& [text, added] : cases) {
        std::vector<std::string> expected = {"localhost", ".localhost", "127.0.0.1", "[::1]"};
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(box.load({{"FINANCE_TRUSTED_HOSTS", text}}).list("TRUSTED_HOSTS"), expected)
            << "input: " << text;
    }
}

TEST(Configuration, LegacySessionSecretIsUsedOnlyWhileItAloneExists) {
    Sandbox box;
    const fs::path current = box.data / ".quorvanta-session-secret";
    const fs::path legacy = box.data / ".tovrel-session-secret";
    // The steps build on each other, and each load looks at the files again. With neither present
    // the current name is chosen, so that is where a new secret belongs.
    EXPECT_EQ(box.load().path("SESSION_SECRET_PATH"), current) << "neither file";
    touch(legacy);
    EXPECT_EQ(box.load().path("SESSION_SECRET_PATH"), legacy) << "legacy only";
    touch(current);
    EXPECT_EQ(box.load().path("SESSION_SECRET_PATH"), current) << "both files";
    fs::remove(legacy);
    EXPECT_EQ(box.load().path("SESSION_SECRET_PATH"), current) << "current only";
}

TEST(Configuration, BackupStatusDefaultFollowsTheBackupScriptsFixedFiles) {
    for (const char* file :
         {"backups/status.json", "backups/quorvanta-backup.log", "backup-sftp-password.dpapi"}) {
        // A new sandbox for each file makes sure that one alone turns the default on.
        Sandbox box;
        touch(box.data / file);
        EXPECT_TRUE(box.load().flag("BACKUP_STATUS_DEFAULT_ENABLED")) << "file: " << file;
        // A variable that is set overrules the detection; the last check of this test shows the
        // same in the other direction, on without any of the files.
        EXPECT_FALSE(
            box.load({{"FINANCE_SHOW_BACKUP_STATUS", "no"}}).flag("BACKUP_STATUS_DEFAULT_ENABLED"))
            << "file: " << file;
    }
    Sandbox box;
    // A configured status file elsewhere does not count: only the fixed places do.
    const fs::path elsewhere = box.dir.path() / "other" / "status.json";
    touch(elsewhere);
    EXPECT_FALSE(box.load({{"FINANCE_BACKUP_STATUS_PATH", elsewhere.string()}})
                     .flag("BACKUP_STATUS_DEFAULT_ENABLED"));
    EXPECT_TRUE(
        box.load({{"FINANCE_SHOW_BACKUP_STATUS", "1"}}).flag("BACKUP_STATUS_DEFAULT_ENABLED"));
}

TEST(Configuration, TailscaleProxyFallsBackToTheDefaultGatewayOnlyWhenServeIsTrusted) {
    Sandbox box;
    box.platform.route_table =
        fs::path(QUORVANTA_FIXTURES) / "shell/routes" / "default_after_direct_routes.txt";
    const Environment serve = {{"FINANCE_TRUST_TAILSCALE_SERVE", "yes"}};
    EXPECT_EQ(box.load(serve).str("TAILSCALE_TRUSTED_PROXY_IP"), "192.168.2.1");
    // Without the trust switch the gateway is not used, even though the route table has one.
    EXPECT_EQ(box.load().str("TAILSCALE_TRUSTED_PROXY_IP"), "");
    Environment configured = serve;
    configured["FINANCE_TRUSTED_PROXY_IP"] = " 100.100.1.1 ";
    EXPECT_EQ(box.load(configured).str("TAILSCALE_TRUSTED_PROXY_IP"), "100.100.1.1");
    // Trimmed to nothing, the variable counts as not given and the gateway is used again.
    configured["FINANCE_TRUSTED_PROXY_IP"] = "   ";
    EXPECT_EQ(box.load(configured).str("TAILSCALE_TRUSTED_PROXY_IP"), "192.168.2.1");

    // With no route table to read, the address stays empty, but start-up goes on and the switch
    // remains on.
    box.platform.route_table = box.dir.path() / "missing";
    EXPECT_EQ(box.load(serve).str("TAILSCALE_TRUSTED_PROXY_IP"), "");
    EXPECT_TRUE(box.load(serve).flag("TAILSCALE_SERVE_ENABLED"));
}

TEST(Configuration, AllowedTailscaleUsersAreNormalisedOrStopStartUp) {
    Sandbox box;
    // Commas and line ends both separate entries, the empty pieces between them vanish, and logins
    // are put in lower case.
    EXPECT_EQ(box.load({{"FINANCE_TAILSCALE_ALLOWED_USERS", "Ann@Example.com,\nbob@x.org\r\n"}})
                  .list("TAILSCALE_ALLOWED_USERS"),
              (std::vector<std::string>{"ann@example.com", "bob@x.org"}));
    // The blank inside the login is the error. One bad entry stops start-up, and the message does
    // not repeat it.
    EXPECT_EQ(startup_error([&] {
                  box.load({{"FINANCE_TAILSCALE_ALLOWED_USERS", "a b@x.org"}});
              }),
              "Each Tailscale login must be 3–200 characters without spaces or control "
              "characters.");
}

TEST(Configuration, NativeBrowserPrefersTheFirstFirefoxThatExists) {
    Sandbox box;
    const fs::path first = box.platform.wsl_drive / "Program Files/Mozilla Firefox/firefox.exe";
    const fs::path second =
        box.platform.wsl_drive / "Program Files (x86)/Mozilla Firefox/firefox.exe";
    // With no Firefox installed the first candidate is still returned, so the setting is not left
    // empty.
    EXPECT_EQ(default_native_browser_executable(box.env(), box.platform), first.string());
    // The second location wins just while the first has no file; once both exist, their order
    // decides.
    touch(second);
    EXPECT_EQ(default_native_browser_executable(box.env(), box.platform), second.string());
    touch(first);
    EXPECT_EQ(default_native_browser_executable(box.env(), box.platform), first.string());

    EXPECT_EQ(box.load({{"FINANCE_BANK_SYNC_NATIVE_BROWSER_EXECUTABLE", "/opt/ff"}})
                  .str("BANK_SYNC_NATIVE_BROWSER_EXECUTABLE"),
              "/opt/ff");
    EXPECT_EQ(box.load({{"FINANCE_BANK_SYNC_NATIVE_BROWSER_EXECUTABLE", ""}})
                  .str("BANK_SYNC_NATIVE_BROWSER_EXECUTABLE"),
              first.string())
        << "an empty variable means the default";
}

TEST(Configuration, NativeBrowserOnWindowsLooksUnderTheProgramFolders) {
    Sandbox box;
    // Switches the lookup from the WSL drive to the folders in ProgramFiles and ProgramFiles(x86),
    // without needing a Windows host.
    box.platform.windows = true;
    const fs::path x86 = box.dir.path() / "pf86";
    const Environment env = {{"ProgramFiles", (box.dir.path() / "pf").string()},
                             {"ProgramFiles(x86)", x86.string()}};
    EXPECT_EQ(default_native_browser_executable(env, box.platform),
              (box.dir.path() / "pf" / "Mozilla Firefox" / "firefox.exe").string());
    touch(x86 / "Mozilla Firefox" / "firefox.exe");
    EXPECT_EQ(default_native_browser_executable(env, box.platform),
              (x86 / "Mozilla Firefox" / "firefox.exe").string());
    // An empty environment falls back to the usual folder on C:. The expected path is joined with
    // fs::path so that its separators match those of the host running the test.
    EXPECT_EQ(default_native_browser_executable({}, box.platform),
              (fs::path("C:\\Program Files") / "Mozilla Firefox" / "firefox.exe").string());
}

TEST(Configuration, NativeDownloadsFolderMatchesTheWindowsUserWithoutRegardToCase) {
    Sandbox box;
    const fs::path users = box.platform.wsl_drive / "Users";
    // Nothing exists under Users yet, so the name is taken from HOME as written.
    EXPECT_EQ(default_native_download_dir(box.env(), box.platform),
              (users / "Robin" / "Downloads").string())
        << "no Windows users at all";
    // A match does not count without its Downloads folder, so the spelling from HOME is returned,
    // not robin.
    fs::create_directories(users / "robin");
    EXPECT_EQ(default_native_download_dir(box.env(), box.platform),
              (users / "Robin" / "Downloads").string())
        << "a matching user without a Downloads folder";
    // Now the folder on disk gives the spelling. On a case-sensitive file system robin still
    // exists beside it, so the lookup must pass over a match without Downloads and go on.
    fs::create_directories(users / "ROBIN" / "Downloads");
    EXPECT_EQ(default_native_download_dir(box.env(), box.platform),
              (users / "ROBIN" / "Downloads").string());
    // fs::path gives an empty file name for a path ending in a separator, so the user name cannot
    // be read from HOME without allowing for that.
    EXPECT_EQ(default_native_download_dir({{"HOME", box.home.string() + "/"}}, box.platform),
              (users / "ROBIN" / "Downloads").string())
        << "a home folder written with a trailing separator";

    box.platform.windows = true;
    // On Windows the profile folder is used directly, with no search under Users, and the result
    // need not exist.
    EXPECT_EQ(default_native_download_dir({{"USERPROFILE", "C:\\Users\\Robin"}}, box.platform),
              (fs::path("C:\\Users\\Robin") / "Downloads").string());

    EXPECT_EQ(box.load({{"FINANCE_BANK_SYNC_NATIVE_DOWNLOAD_DIR", "/srv/dl"}})
                  .str("BANK_SYNC_NATIVE_DOWNLOAD_DIR"),
              "/srv/dl");
}

TEST(ConfigurationOverrides, AnEmptyRecordChangesNothing) {
    Sandbox box;
    // The database lies outside the data folder, so if an empty record still derived locations,
    // DATA_DIR would move to /elsewhere and the comparison would fail.
    const Config before = box.load({{"FINANCE_DATABASE", "/elsewhere/finance.db"}});
    Config after = before;
    apply_overrides(after, nlohmann::json::object());
    EXPECT_EQ(after.values(), before.values());
}

TEST(ConfigurationOverrides, ADatabaseElsewhereMovesEveryDerivedLocation) {
    Sandbox box;
    Config config = box.load();
    const std::string copy = (box.dir.path() / "copy").string();
    // DATA_DIR is not given, so it becomes the database's folder and the listed locations follow.
    // TESTING is not among the loaded keys, yet it is added as given.
    apply_overrides(config, {{"DATABASE", copy + "/finance.db"}, {"TESTING", true}});
    const std::pair<const char*, std::string> derived[] = {
        {"DATA_DIR", copy},
        {"SESSION_SECRET_PATH", copy + "/.quorvanta-session-secret"},
        {"LOG_DIR", copy + "/logs"},
        {"BACKUP_REMOTE_VERIFICATION_DIR", copy + "/backups/remote-verification"},
        {"CARTWHISTLE_CONFIG_PATH", copy + "/cartwhistle-connector.json"},
        {"UPDATE_GITHUB_TOKEN_FILE", copy + "/.github-update-token"},
        {"MAINTENANCE_LOCK_PATH", copy + "/maintenance.lock"},
        {"PROFILE_ERASURE_REQUEST_PATH", copy + "/pending-profile-erasure.json"},
        {"MANAGED_SCRATCH_DIR", copy + "/scratch"},
    };
    for (const auto& [key, value] : derived) EXPECT_EQ(config.str(key), value) << "key: " << key;
    EXPECT_TRUE(config.flag("TESTING"));
    // Locations outside the list keep the environment's value.
    EXPECT_EQ(config.str("RECEIPT_DIR"), (box.data / "receipts").string());
}

TEST(ConfigurationOverrides, GivenLocationsAreKeptAndTheLockFollowsTheDatabase) {
    Sandbox box;
    Config config = box.load();
    const std::string db_folder = (box.dir.path() / "db").string();
    const std::string data = (box.dir.path() / "data").string();
    // DATA_DIR is given here, so logs and scratch go under it and not next to the database. The
    // lock is the exception and lies beside the database file.
    apply_overrides(config, {{"DATABASE", db_folder + "/finance.db"},
                             {"DATA_DIR", data},
                             {"SESSION_SECRET_PATH", "/given/secret"}});
    EXPECT_EQ(config.str("DATA_DIR"), data);
    EXPECT_EQ(config.str("SESSION_SECRET_PATH"), "/given/secret");
    EXPECT_EQ(config.str("LOG_DIR"), data + "/logs");
    EXPECT_EQ(config.str("MANAGED_SCRATCH_DIR"), data + "/scratch");
    EXPECT_EQ(config.str("MAINTENANCE_LOCK_PATH"), db_folder + "/maintenance.lock");
}

TEST(ConfigurationEnvironment, ProcessEnvironmentIsCopiedWithValuesHoldingEqualsSigns) {
    // The entry reads NAME=a=b with a blank at the end, so it must be split at the first equals
    // sign and the value left untrimmed.
    ASSERT_EQ(setenv("QUORVANTA_TEST_VARIABLE", "a=b ", 1), 0);
    const Environment env = process_environment();
    // Removed before the first check on env, so that a failing ASSERT cannot leave it set for
    // later tests. env is a copy and still holds the value, while the last call reads the
    // environment afresh.
    unsetenv("QUORVANTA_TEST_VARIABLE");
    ASSERT_TRUE(env.contains("QUORVANTA_TEST_VARIABLE"));
    EXPECT_EQ(env.at("QUORVANTA_TEST_VARIABLE"), "a=b ");
    EXPECT_FALSE(process_environment().contains("QUORVANTA_TEST_VARIABLE"));
}
