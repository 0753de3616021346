#include "shell/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "shell/profile/profile_security.hpp"
#include "shell/version_file.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> get(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::string get_or(const Environment& env, const std::string& name, std::string fallback) {
    auto value = get(env, name);
    return value ? *value : std::move(fallback);
}

bool exists_quietly(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Whole numbers are decimal integers with an optional sign; blanks around them are allowed.
std::int64_t parse_whole_number(const std::string& variable, const std::string& raw) {
    std::string digits = text::trim(raw);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.erase(0, 1);
    const bool all_digits =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (negative) digits.insert(0, 1, '-');
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!all_digits || error != std::errc{} || end != digits.data() + digits.size()) {
        throw StartupError(variable + " must be a whole number.");
    }
    return value;
}

// Decimals are finite decimal floating-point numbers; blanks around them are allowed. Infinity
// and NaN are refused: no interval or age can be either, and the record could not hold them.
double parse_decimal(const std::string& variable, const std::string& raw) {
    std::string number = text::trim(raw);
    if (!number.empty() && number.front() == '+') number.erase(0, 1);
    double value = 0.0;
    const char* first = number.data();
    const char* last = number.data() + number.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (number.empty() || number.front() == '+' || error != std::errc{} || end != last ||
        !std::isfinite(value)) {
        throw StartupError(variable + " must be a decimal number.");
    }
    return value;
}

std::int64_t whole_number(const Environment& env, const std::string& variable,
                          std::int64_t fallback) {
    const auto value = get(env, variable);
    return value ? parse_whole_number(variable, *value) : fallback;
}

double decimal(const Environment& env, const std::string& variable, double fallback) {
    const auto value = get(env, variable);
    return value ? parse_decimal(variable, *value) : fallback;
}

// A switch is off when absent unless the key says absence means on.
bool switch_value(const Environment& env, const std::string& variable, bool when_unset = false) {
    const auto value = get(env, variable);
    return value ? is_switch_on(*value) : when_unset;
}

std::string trimmed(const Environment& env, const std::string& variable, std::string fallback) {
    return text::trim(get_or(env, variable, std::move(fallback)));
}

std::string path_text(const fs::path& path) { return path.string(); }

// The name of a folder, ignoring trailing separators ("/home/bob/" is "bob").
std::string folder_name(const fs::path& folder) {
    std::string s = folder.string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return fs::path(s).filename().string();
}

std::vector<std::string> trusted_hosts(const Environment& env) {
    std::vector<std::string> hosts = {"localhost", ".localhost", "127.0.0.1", "[::1]"};
    for (const std::string& entry : text::split(get_or(env, "FINANCE_TRUSTED_HOSTS", ""), ',')) {
        std::string host = text::trim(entry);
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    return hosts;
}

// The installed backup script leaves these files at fixed places in the data folder; their
// presence means the owner uses it, whatever the configured locations say.
bool backup_status_default(const Environment& env, const fs::path& data) {
    if (const auto value = get(env, "FINANCE_SHOW_BACKUP_STATUS")) return is_switch_on(*value);
    return exists_quietly(data / "backups" / "status.json") ||
           exists_quietly(data / "backups" / "quorvanta-backup.log") ||
           exists_quietly(data / "backup-sftp-password.dpapi");
}

// The current secret file wins as soon as it exists; the legacy name is kept only for profiles
// that have never had the current one.
fs::path session_secret_path(const fs::path& data) {
    const fs::path current = data / ".quorvanta-session-secret";
    const fs::path legacy = data / ".tovrel-session-secret";
    return !exists_quietly(current) && exists_quietly(legacy) ? legacy : current;
}

std::vector<std::string> configured_tailscale_users(const Environment& env) {
    try {
        return normalize_tailscale_users({get_or(env, "FINANCE_TAILSCALE_ALLOWED_USERS", "")});
    } catch (const ValidationError& e) {
        throw StartupError(e.what());
    }
}

std::uint32_t parse_hex32(const std::string& s) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    if (s.empty() || error != std::errc{} || end != s.data() + s.size()) {
        throw std::invalid_argument("not hexadecimal: " + s);
    }
    return value;
}

}  // namespace

HostPlatform current_platform() {
    HostPlatform platform;
#ifdef _WIN32
    platform.windows = true;
#endif
    return platform;
}

bool is_switch_on(std::string_view value) { return text::is_truthy(value); }

/*
** Reads USERPROFILE (Windows) or HOME from `env`, falling back to the account database on
** POSIX. Trailing separators are dropped. Returns "" when nothing names a home folder.
*/
fs::path home_folder(const Environment& env, const HostPlatform& platform) {
    if (platform.windows) return get_or(env, "USERPROFILE", "");
    if (const auto home = get(env, "HOME")) return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

/*
** Expands "~" and "~/..." with the home folder; "~name" and every other value stay as given.
*/
fs::path expand_user(const std::string& value, const Environment& env,
                     const HostPlatform& platform) {
    const bool separator_follows =
        value.size() > 1 && (value[1] == '/' || (platform.windows && value[1] == '\\'));
    if (value.empty() || value[0] != '~' || (value.size() > 1 && !separator_follows)) {
        return value;
    }
    std::string home = home_folder(env, platform).string();
    while (!home.empty() && (home.back() == '/' || (platform.windows && home.back() == '\\'))) {
        home.pop_back();
    }
    const std::string expanded = home + value.substr(1);
    return expanded.empty() ? fs::path("/") : fs::path(expanded);
}

/*
** Reads FINANCE_DATA_DIR (used as given when set, even empty, after "~" expansion).
*/
fs::path resolve_data_dir(const Environment& env, const fs::path& project_root,
                          const HostPlatform& platform) {
    if (const auto value = get(env, "FINANCE_DATA_DIR")) return expand_user(*value, env, platform);
    return project_root / "var";
}

/*
** For URL and TOKEN alike: FINANCE_CARTWHISTLE_<name> when present, even empty, else
** FINANCE_PLOVEK_<name>, else empty; trimmed. Reads no file.
*/
ConnectorSettings connector_settings_from_environment(const Environment& env) {
    const auto pick = [&](const std::string& name) {
        if (const auto value = get(env, "FINANCE_CARTWHISTLE_" + name)) return text::trim(*value);
        return text::trim(get_or(env, "FINANCE_PLOVEK_" + name, ""));
    };
    ConnectorSettings settings;
    settings.url = pick("URL");
    settings.token = pick("TOKEN");
    return settings;
}

/*
** The environment's values, and, when the connector file (FINANCE_CARTWHISTLE_CONFIG_FILE with
** "~" expanded, by default `<data_dir>/cartwhistle-connector.json`) exists and the URL or the
** token is still empty, the file's trimmed values for the empty ones. The file must be a UTF-8
** JSON object with exactly the string members `url` and `token`. Writes nothing: when
** `file_read` is set, the caller makes that file owner-only.
** Throws StartupError "The private Cartwhistle connector configuration could not be read." or
** "The private Cartwhistle connector configuration must contain only url and token."
*/
ConnectorSettings read_connector_settings(const Environment& env, const fs::path& data_dir) {
    ConnectorSettings settings = connector_settings_from_environment(env);
    if (!settings.url.empty() && !settings.token.empty()) return settings;

    const HostPlatform platform = current_platform();
    const fs::path file = expand_user(get_or(env, "FINANCE_CARTWHISTLE_CONFIG_FILE",
                                             path_text(data_dir / "cartwhistle-connector.json")),
                                      env, platform);
    if (file.empty() || !exists_quietly(file)) return settings;

    nlohmann::json data;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read");
        const std::string content = bytes.str();
        if (!text::is_valid_utf8(content)) throw std::runtime_error("not UTF-8");
        data = nlohmann::json::parse(content);
    } catch (const std::exception&) {
        throw StartupError("The private Cartwhistle connector configuration could not be read.");
    }
    const bool well_formed = data.is_object() && data.size() == 2 && data.contains("url") &&
                             data.contains("token") && data["url"].is_string() &&
                             data["token"].is_string();
    if (!well_formed) {
        throw StartupError(
            "The private Cartwhistle connector configuration must contain only url and token.");
    }
    if (settings.url.empty()) settings.url = text::trim(data["url"].get<std::string>());
    if (settings.token.empty()) settings.token = text::trim(data["token"].get<std::string>());
    settings.file_read = file;
    return settings;
}

/*
** Reads the route table without running any command. The first line is the header; the answer
** is the gateway of the first default route ("00000000") whose flags carry the gateway bit,
** written as a dotted address from the little-endian hexadecimal field. An unreadable file, a
** field that does not parse or no such route gives "".
*/
std::string default_ipv4_gateway(const fs::path& route_file) {
    std::ifstream in(route_file);
    if (!in) return {};
    std::string line;
    if (!std::getline(in, line)) return {};
    try {
        while (std::getline(in, line)) {
            const std::vector<std::string> fields = text::split_whitespace(line);
            if (fields.size() < 4 || fields[1] != "00000000") continue;
            if ((parse_hex32(fields[3]) & 2u) == 0) continue;
            if (fields[2].size() != 8) return {};
            const std::uint32_t gateway = parse_hex32(fields[2]);
            return std::to_string(gateway & 0xffu) + "." + std::to_string((gateway >> 8) & 0xffu) +
                   "." + std::to_string((gateway >> 16) & 0xffu) + "." +
                   std::to_string((gateway >> 24) & 0xffu);
        }
    } catch (const std::invalid_argument&) {
        return {};
    }
    return {};
}

/*
** Firefox under ProgramFiles, then ProgramFiles(x86) on Windows; under the WSL mount of the
** Windows drive elsewhere. The first candidate that is a file wins, else the first candidate.
*/
std::string default_native_browser_executable(const Environment& env,
                                              const HostPlatform& platform) {
    std::vector<fs::path> candidates;
    if (platform.windows) {
        for (const auto& [variable, fallback] :
             {std::pair<std::string, std::string>{"ProgramFiles", "C:\\Program Files"},
              {"ProgramFiles(x86)", "C:\\Program Files (x86)"}}) {
            candidates.push_back(fs::path(get_or(env, variable, fallback)) / "Mozilla Firefox" /
                                 "firefox.exe");
        }
    } else {
        for (const char* folder : {"Program Files", "Program Files (x86)"}) {
            candidates.push_back(platform.wsl_drive / folder / "Mozilla Firefox" / "firefox.exe");
        }
    }
    for (const fs::path& candidate : candidates) {
        std::error_code ignored;
        if (fs::is_regular_file(candidate, ignored)) return path_text(candidate);
    }
    return path_text(candidates.front());
}

/*
** On Windows `Downloads` in the home folder. Elsewhere the Downloads folder of the Windows user
** whose folder name matches the local home folder's name without regard to case (first in name
** order that holds a Downloads folder), else `Users/<home name>/Downloads` on the WSL drive.
*/
std::string default_native_download_dir(const Environment& env, const HostPlatform& platform) {
    const fs::path home = home_folder(env, platform);
    if (platform.windows) return path_text(home / "Downloads");

    const std::string name = folder_name(home);
    const fs::path users = platform.wsl_drive / "Users";
    std::vector<fs::path> matches;
    std::error_code error;
    for (fs::directory_iterator it(users, error), end; !error && it != end; it.increment(error)) {
        if (text::casefold(it->path().filename().string()) == text::casefold(name)) {
            matches.push_back(it->path());
        }
    }
    std::sort(matches.begin(), matches.end());
    for (const fs::path& match : matches) {
        std::error_code ignored;
        if (fs::is_directory(match / "Downloads", ignored)) return path_text(match / "Downloads");
    }
    return path_text(users / name / "Downloads");
}

namespace {

// The version text of the installation's version file.
std::string installed_version(const fs::path& project_root) {
    const shell::VersionFileRead read =
        shell::read_version_file(project_root / shell::VERSION_FILENAME);
    switch (read.outcome) {
        case shell::VersionFileRead::Outcome::ok:
            return read.version;
        case shell::VersionFileRead::Outcome::invalid:
            throw StartupError("The installed Quorvanta version file is invalid.");
        case shell::VersionFileRead::Outcome::unreadable:
            break;
    }
    throw StartupError("The installed Quorvanta version file could not be read.");
}

}  // namespace

/*
** Fills every key that the environment determines, in the documented order, from `env`, the
** connector values already worked out and the files that decide defaults (the session secret
** names and the backup script's files in the data folder, the Firefox program, the Downloads
** folder, the route table when Tailscale Serve is trusted without a proxy address). SECRET_KEY
** is left for the caller to derive. Writes nothing.
** The running version is the installation's version file, `quorvanta_version` in `project_root`.
** Throws StartupError "<VARIABLE> must be a whole number." / "... must be a decimal number."
** for a value that does not parse, and with the login sentences for an invalid
** FINANCE_TAILSCALE_ALLOWED_USERS, and with the version file's sentences when it cannot be read
** or is not of its form.
*/
Config load_configuration(const Environment& env, const fs::path& project_root,
                          const ConnectorSettings& connector, const HostPlatform& platform) {
    Config c;
    const fs::path data = resolve_data_dir(env, project_root, platform);
    const auto at_data = [&](const fs::path& relative) { return path_text(data / relative); };
    const auto location = [&](const std::string& variable, const fs::path& relative) {
        return get_or(env, variable, at_data(relative));
    };

    c.set("APPLICATION_VERSION", installed_version(project_root));
    c.set("DATA_DIR", path_text(data));
    c.set("LOG_DIR", location("FINANCE_LOG_DIR", "logs"));
    c.set("SESSION_SECRET_PATH", path_text(session_secret_path(data)));
    c.set("DATABASE", location("FINANCE_DATABASE", "finance.db"));
    c.set("PROFILE_NAME", get_or(env, "FINANCE_PROFILE_NAME", "My household"));
    c.set("RECEIPT_DIR", location("FINANCE_RECEIPT_DIR", "receipts"));
    c.set("CODEX_BINARY", get_or(env, "FINANCE_CODEX_BINARY", "codex"));
    c.set("CLAUDE_BINARY", get_or(env, "FINANCE_CLAUDE_BINARY", "claude"));
    c.set("CLAUDE_MODEL", get_or(env, "FINANCE_CLAUDE_MODEL", "sonnet"));
    c.set("CLAUDE_TIMEOUT_SECONDS", whole_number(env, "FINANCE_CLAUDE_TIMEOUT_SECONDS", 240));
    {
        // Receipt readers share the Claude time-out unless they have their own.
        const bool own = get(env, "FINANCE_RECEIPT_TIMEOUT_SECONDS").has_value();
        const std::string variable =
            own ? "FINANCE_RECEIPT_TIMEOUT_SECONDS" : "FINANCE_CLAUDE_TIMEOUT_SECONDS";
        c.set("RECEIPT_TIMEOUT_SECONDS", whole_number(env, variable, 240));
    }
    c.set("INSIGHT_CLAUDE_MODEL", get_or(env, "FINANCE_INSIGHT_CLAUDE_MODEL", "opus"));
    c.set("INSIGHT_TIMEOUT_SECONDS", whole_number(env, "FINANCE_INSIGHT_TIMEOUT_SECONDS", 900));
    c.set("OLLAMA_BINARY", get_or(env, "FINANCE_OLLAMA_BINARY", ""));
    c.set("OLLAMA_TIMEOUT_SECONDS", whole_number(env, "FINANCE_OLLAMA_TIMEOUT_SECONDS", 240));
    c.set("CARTWHISTLE_URL", connector.url);
    c.set("CARTWHISTLE_TOKEN", connector.token);
    c.set("CARTWHISTLE_CONFIG_PATH",
          location("FINANCE_CARTWHISTLE_CONFIG_FILE", "cartwhistle-connector.json"));
    c.set("CARTWHISTLE_SYNC_INTERVAL_SECONDS",
          whole_number(env, "FINANCE_CARTWHISTLE_SYNC_INTERVAL_SECONDS", 900));
    c.set("CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS",
          whole_number(env, "FINANCE_CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS", 60));
    c.set("BANK_SYNC_PROFILE_DIR", location("FINANCE_BANK_SYNC_PROFILE_DIR", "browser-profile"));
    c.set("BANK_SYNC_DOWNLOAD_DIR", location("FINANCE_BANK_SYNC_DOWNLOAD_DIR", "bank-downloads"));
    c.set("BANK_SYNC_TIMEOUT_SECONDS",
          whole_number(env, "FINANCE_BANK_SYNC_TIMEOUT_SECONDS", 1200));
    {
        const std::string browser = get_or(env, "FINANCE_BANK_SYNC_NATIVE_BROWSER_EXECUTABLE", "");
        c.set("BANK_SYNC_NATIVE_BROWSER_EXECUTABLE",
              browser.empty() ? default_native_browser_executable(env, platform) : browser);
    }
    c.set("BANK_SYNC_NATIVE_BROWSER_NAME",
          get_or(env, "FINANCE_BANK_SYNC_NATIVE_BROWSER_NAME", "Firefox"));
    {
        const std::string downloads = get_or(env, "FINANCE_BANK_SYNC_NATIVE_DOWNLOAD_DIR", "");
        c.set("BANK_SYNC_NATIVE_DOWNLOAD_DIR",
              downloads.empty() ? default_native_download_dir(env, platform) : downloads);
    }
    c.set("SIMPLEFIN_CREDENTIAL_KEY_PATH",
          location("FINANCE_SIMPLEFIN_CREDENTIAL_KEY_PATH", "simplefin/credential.key"));
    c.set("SIMPLEFIN_SYNC_INTERVAL_HOURS",
          whole_number(env, "FINANCE_SIMPLEFIN_SYNC_INTERVAL_HOURS", 6));
    c.set("SIMPLEFIN_INITIAL_LOOKBACK_DAYS",
          whole_number(env, "FINANCE_SIMPLEFIN_INITIAL_LOOKBACK_DAYS", 45));
    c.set("SIMPLEFIN_TIMEOUT_SECONDS", whole_number(env, "FINANCE_SIMPLEFIN_TIMEOUT_SECONDS", 30));
    c.set("BACKUP_STATUS_PATH", location("FINANCE_BACKUP_STATUS_PATH", "backups/status.json"));
    c.set("BACKUP_LOG_PATH", location("FINANCE_BACKUP_LOG_PATH", "backups/quorvanta-backup.log"));
    c.set("BACKUP_VERIFIED_LOCAL_DIR",
          location("FINANCE_BACKUP_VERIFIED_LOCAL_DIR", "backups/verified-local"));
    c.set("BACKUP_PENDING_DIR", location("FINANCE_BACKUP_PENDING_DIR", "backups/scheduled"));
    c.set("BACKUP_RESTORE_INBOX_DIR",
          location("FINANCE_BACKUP_RESTORE_INBOX_DIR", "backups/restore-inbox"));
    c.set("BACKUP_REMOTE_VERIFICATION_DIR",
          location("FINANCE_BACKUP_REMOTE_VERIFICATION_DIR", "backups/remote-verification"));
    c.set("RESTORE_REQUEST_PATH",
          location("FINANCE_RESTORE_REQUEST_PATH", "backups/pending-restore.json"));
    c.set("RESTORE_STATUS_PATH",
          location("FINANCE_RESTORE_STATUS_PATH", "backups/restore-status.json"));
    c.set("RESTORE_SAFETY_DIR", location("FINANCE_RESTORE_SAFETY_DIR", "backups/pre-restore"));
    c.set("RESTORE_WORK_DIR", location("FINANCE_RESTORE_WORK_DIR", "backups/restore-work"));
    c.set("RESTORE_QUEUED_DIR", location("FINANCE_RESTORE_QUEUED_DIR", "backups/queued-restore"));
    c.set("PORTABLE_IMPORT_DIR",
          location("FINANCE_PORTABLE_IMPORT_DIR", "backups/portable-imports"));
    c.set("BACKUP_STALE_HOURS", decimal(env, "FINANCE_BACKUP_STALE_HOURS", 26.0));
    c.set("BACKUP_STATUS_DEFAULT_ENABLED", backup_status_default(env, data));
    c.set("MAX_CONTENT_LENGTH", std::int64_t{12582912});
    c.set("PORTABLE_PROFILE_MAX_BYTES",
          whole_number(env, "FINANCE_PORTABLE_PROFILE_MAX_BYTES", 2147483648));
    c.set("SESSION_COOKIE_HTTPONLY", true);
    c.set("SESSION_COOKIE_NAME", "quorvanta_session");
    c.set("SESSION_COOKIE_SAMESITE", "Strict");
    c.set("SESSION_COOKIE_SECURE", switch_value(env, "FINANCE_COOKIE_SECURE"));
    c.set("TRUSTED_HOSTS", trusted_hosts(env));
    const bool tailscale = switch_value(env, "FINANCE_TRUST_TAILSCALE_SERVE");
    c.set("TAILSCALE_SERVE_ENABLED", tailscale);
    {
        std::string proxy = trimmed(env, "FINANCE_TRUSTED_PROXY_IP", "");
        if (proxy.empty() && tailscale) proxy = default_ipv4_gateway(platform.route_table);
        c.set("TAILSCALE_TRUSTED_PROXY_IP", proxy);
    }
    c.set("TAILSCALE_ALLOWED_USERS", configured_tailscale_users(env));
    c.set("STARTUP_CHECKOUT_ID", trimmed(env, "FINANCE_STARTUP_CHECKOUT_ID", ""));
    c.set("UPDATE_CHECK_ENABLED", switch_value(env, "FINANCE_AUTO_UPDATE", true));
    c.set("PACKAGED_INSTALL", switch_value(env, "FINANCE_PACKAGED_INSTALL"));
    c.set("PACKAGED_UPDATE_MANIFEST_URL",
          trimmed(env, "FINANCE_PACKAGED_UPDATE_MANIFEST_URL",
                  std::string(DEFAULT_PACKAGED_UPDATE_MANIFEST_URL)));
    c.set("PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES",
          whole_number(env, "FINANCE_PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES", 786432000));
    c.set("UPDATE_REPOSITORY",
          trimmed(env, "FINANCE_UPDATE_REPOSITORY", "ostrevin/quorvanta-releases"));
    c.set("UPDATE_GITHUB_TOKEN", trimmed(env, "FINANCE_UPDATE_GITHUB_TOKEN", ""));
    c.set("UPDATE_GITHUB_TOKEN_FILE",
          location("FINANCE_UPDATE_GITHUB_TOKEN_FILE", ".github-update-token"));
    c.set("UPDATE_GITHUB_API_VERSION",
          trimmed(env, "FINANCE_UPDATE_GITHUB_API_VERSION", "2026-03-10"));
    c.set("UPDATE_REQUIRE_IMMUTABLE", switch_value(env, "FINANCE_UPDATE_REQUIRE_IMMUTABLE", true));
    c.set("UPDATE_DIR", location("FINANCE_UPDATE_DIR", "updates"));
    c.set("MAINTENANCE_LOCK_PATH", location("FINANCE_MAINTENANCE_LOCK_PATH", "maintenance.lock"));
    c.set("PROFILE_ERASURE_REQUEST_PATH",
          location("FINANCE_PROFILE_ERASURE_REQUEST_PATH", "pending-profile-erasure.json"));
    c.set("MANAGED_SCRATCH_DIR", location("FINANCE_MANAGED_SCRATCH_DIR", "scratch"));
    c.set("UPDATE_PUBLIC_KEY_PATH", get_or(env, "FINANCE_UPDATE_PUBLIC_KEY_PATH",
                                           path_text(project_root / "release-public-key.pem")));
    c.set("UPDATE_TIMEOUT_SECONDS", whole_number(env, "FINANCE_UPDATE_TIMEOUT_SECONDS", 30));
    c.set("UPDATE_CHECK_INTERVAL_HOURS", decimal(env, "FINANCE_UPDATE_CHECK_INTERVAL_HOURS", 24.0));
    c.set("UPDATE_INITIAL_DELAY_SECONDS",
          decimal(env, "FINANCE_UPDATE_INITIAL_DELAY_SECONDS", 30.0));
    c.set("UPDATE_MAX_DOWNLOAD_BYTES",
          whole_number(env, "FINANCE_UPDATE_MAX_DOWNLOAD_BYTES", 67108864));
    c.set("UPDATE_MAX_UNPACKED_BYTES",
          whole_number(env, "FINANCE_UPDATE_MAX_UNPACKED_BYTES", 268435456));
    return c;
}

/*
** With a non-empty object, its members replace the configuration's; then every location that
** depends on the profile's folder and that the overrides do not give is derived again from
** `DATABASE` and `DATA_DIR`, so a second application booted on a copy never shares the live
** profile's lock, requests or secret. An empty record changes nothing. Throws
** std::invalid_argument when `overrides` is not an object.
*/
void apply_overrides(Config& config, const nlohmann::json& overrides) {
    if (!overrides.is_object()) throw std::invalid_argument("overrides must be an object");
    if (overrides.empty()) return;
    for (const auto& [key, value] : overrides.items()) config.set(key, value);

    const auto given = [&](const char* key) { return overrides.contains(key); };
    const auto database_folder = [&] {
        const fs::path folder = config.path("DATABASE").parent_path();
        return folder.empty() ? fs::path(".") : folder;
    };
    if (!given("DATA_DIR")) config.set("DATA_DIR", path_text(database_folder()));
    const fs::path data = config.path("DATA_DIR");
    const std::pair<const char*, const char*> below_data[] = {
        {"SESSION_SECRET_PATH", ".quorvanta-session-secret"},
        {"LOG_DIR", "logs"},
        {"BACKUP_REMOTE_VERIFICATION_DIR", "backups/remote-verification"},
        {"CARTWHISTLE_CONFIG_PATH", "cartwhistle-connector.json"},
        {"UPDATE_GITHUB_TOKEN_FILE", ".github-update-token"},
        {"PROFILE_ERASURE_REQUEST_PATH", "pending-profile-erasure.json"},
        {"MANAGED_SCRATCH_DIR", "scratch"},
    };
    for (const auto& [key, relative] : below_data) {
        if (!given(key)) config.set(key, path_text(data / relative));
    }
    if (!given("MAINTENANCE_LOCK_PATH")) {
        config.set("MAINTENANCE_LOCK_PATH", path_text(database_folder() / "maintenance.lock"));
    }
}

/*
** Reads FINANCE_SECRET_KEY, trimmed. Empty or unset: the profile secret itself. Otherwise the
** lowercase hexadecimal SHA-256 of the deployment secret, one NUL character and the profile
** secret. Throws StartupError "FINANCE_SECRET_KEY must be at least 32 characters when
** configured." when it is set but shorter than 32 characters.
*/
std::string derive_signing_secret(const Environment& env, const std::string& profile_secret) {
    const std::string deployment = text::trim(get_or(env, "FINANCE_SECRET_KEY", ""));
    if (deployment.empty()) return profile_secret;
    if (text::length(deployment) < 32) {
        throw StartupError("FINANCE_SECRET_KEY must be at least 32 characters when configured.");
    }
    std::string material = deployment;
    material.push_back('\0');
    material += profile_secret;
    return crypto::sha256_hex(material);
}

}  // namespace quorvanta
