/*
 * Checks a release tree from within its own program and answers with an exit status, writing the
 * reasons to a stream. One check reads the version file, compares it with the manifest and loads
 * the templates, and stops at the first failure. The other compares the locked dependency list
 * with a table of the libraries' own version reports, and goes through the whole list before it
 * answers.
 */
#include "app/self_check.hpp"

// Must come before `pcre2.h`, which uses it to choose the 8-bit functions that the plain `pcre2_`
// names stand for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <unicode/uversion.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "shell/version_file.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "web/render.hpp"

namespace quorvanta::app {

namespace {

namespace fs = std::filesystem;

std::string icu_version() {
    UVersionInfo info;
    u_getVersion(info);
    char text[U_MAX_VERSION_STRING_LENGTH] = {};
    u_versionToString(info, text);
    return text;
}

// The library's text holds a release date after the number, as in "10.42" and a date. That does no
// harm, because `major_of` cuts at the first dot.
std::string pcre2_version() {
    char text[64] = {};
    pcre2_config(PCRE2_CONFIG_VERSION, text);
    return text;
}

// The version of each library this program uses, as loaded (header-only ones as compiled).
std::map<std::string, std::string> loaded_versions() {
    // Both ICU entries take the same number. The pugixml macro is one integer that is split here:
    // 1140 gives 1140 / 1000 = 1 and 140 / 10 = 14, so "1.14".
    return {
        {"sqlite3", sqlite3_libversion()},
        {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)},
        {"libcurl", curl_version_info(CURLVERSION_NOW)->version},
        {"cpp-httplib", CPPHTTPLIB_VERSION},
        {"icu-uc", icu_version()},
        {"icu-i18n", icu_version()},
        {"libpcre2-8", pcre2_version()},
        {"libzip", zip_libzip_version()},
        {"pugixml", std::to_string(PUGIXML_VERSION / 1000) + "." +
                        std::to_string(PUGIXML_VERSION % 1000 / 10)},
    };
}

// Text without a dot is returned whole, because `find` then gives `npos`: "3.45.1" becomes "3" and
// "74" stays "74".
std::string major_of(const std::string& version) { return version.substr(0, version.find('.')); }

}  // namespace

// Follows the link that Linux keeps for the running process; if it cannot be read, the path
// returned is empty.
fs::path program_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

int self_check(const fs::path& root, std::ostream& errors) {
    const shell::VersionFileRead read = shell::read_version_file(root / shell::VERSION_FILENAME);
    if (read.outcome != shell::VersionFileRead::Outcome::ok) {
        errors << "The version file " << (root / shell::VERSION_FILENAME).string()
               << " is missing or invalid.\n";
        return 1;
    }
    try {
        const updates::ReleaseVersion version = updates::parse_version(read.version);
        const fs::path manifest_path = root / updates::MANIFEST_NAME;
        std::error_code ec;
        if (fs::exists(manifest_path, ec)) {
            std::ifstream in(manifest_path, std::ios::binary);
            // With exceptions turned off, bad JSON gives a discarded value, which fails the
            // `is_object` test below.
            const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
            // The order of these tests matters: on a const object `[]` needs a key that exists,
            // and `get` throws on a value that is not a string.
            if (!manifest.is_object() || !manifest.contains("version") ||
                !manifest["version"].is_string() ||
                !(updates::parse_version(manifest["version"].get<std::string>()) == version)) {
                errors << "The version file does not name the version of the release manifest.\n";
                return 1;
            }
        }
        const fs::path templates = root / "quorvanta_app" / "templates";
        if (!fs::is_directory(templates, ec)) {
            errors << "The templates folder " << templates.string() << " is missing.\n";
            return 1;
        }
        // Constructing the renderer is itself the template check; a failure arrives as an
        // exception and is reported below.
        const web::Renderer renderer(templates);
    } catch (const std::exception& e) {
        errors << e.what() << "\n";
        return 1;
    }
    return 0;
}

int check_dependencies(const fs::path& root, std::ostream& errors) {
    const fs::path lock = root / "dependencies.lock";
    std::ifstream in(lock);
    if (!in) {
        errors << "The locked dependency list " << lock.string() << " cannot be read.\n";
        return 1;
    }
    const std::map<std::string, std::string> loaded = loaded_versions();
    std::string line;
    int status = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, version, rest;
        // Blank lines are skipped.
        if (!(fields >> name)) continue;
        if (!(fields >> version) || (fields >> rest)) {
            errors << "The locked dependency line \"" << line << "\" is not \"name version\".\n";
            status = 1;
            // A bad line sets the status but does not end the loop, so one run reports every line
            // that fails.
            continue;
        }
        const auto found = loaded.find(name);
        if (found == loaded.end()) {
            errors << "The locked dependency " << name << " is not a library of this program.\n";
            // Only the major version counts: a locked 3.45.1 accepts a loaded 3.46.0 but not
            // 4.0.0.
            status = 1;
        } else if (major_of(found->second) != major_of(version)) {
            errors << "The locked dependency " << name << " " << version << " is loaded as "
                   << found->second << ".\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace quorvanta::app
