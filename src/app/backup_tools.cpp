/*
 * Turns two command lines into backup work and exit statuses: 0 for success or help, 1 for a
 * failed backup, 2 for options that cannot be read. Both tools pass argv through `parse`, check
 * the required options, make the paths absolute and call the backup functions, whose exceptions
 * end as a message on `err`. The bundle tool also needs `bundle_services`, which supplies the
 * storage platform and a way to build a throwaway application, and it can hold the maintenance
 * lease while the bundle is made.
 */
#include "app/backup_tools.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/app_factory.hpp"
#include "backup/bundle_create.hpp"
#include "backup/bundle_format.hpp"
#include "backup/bundle_verify.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/errors.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* BACKUP_SQLITE_USAGE =
    "usage: backup_sqlite [-h] --source SOURCE --output OUTPUT\n";
constexpr const char* BACKUP_SQLITE_HELP =
    "\nCreate and verify a consistent online SQLite backup.\n\n"
    "options:\n"
    "  -h, --help         show this help message and exit\n"
    "  --source SOURCE\n"
    "  --output OUTPUT\n";

// The option names stand here, in the help text and in the sets given to `parse`; a new option has
// to be added to all three, since `parse` rejects a name that its sets lack.
constexpr const char* BUNDLE_USAGE =
    "usage: create_backup_bundle [-h] --output OUTPUT [--source SOURCE] [--receipts RECEIPTS]\n"
    "                            [--verify-only] [--restore-smoke]\n"
    "                            [--maintenance-lock MAINTENANCE_LOCK]\n"
    "                            [--erasure-marker ERASURE_MARKER]\n"
    "                            [--scratch-root SCRATCH_ROOT]\n";
constexpr const char* BUNDLE_HELP =
    "\nCreate or verify a Quorvanta backup bundle with receipt originals.\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --output OUTPUT\n"
    "  --source SOURCE\n"
    "  --receipts RECEIPTS\n"
    "  --verify-only\n"
    "  --restore-smoke\n"
    "  --maintenance-lock MAINTENANCE_LOCK\n"
    "  --erasure-marker ERASURE_MARKER\n"
    "  --scratch-root SCRATCH_ROOT\n"
    "                        Owner-private directory for transient plaintext backup work.\n";

/// A command line that the tool's options cannot read; `what()` is the message after "error: ".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options given as "--name VALUE" or "--name=VALUE", and flags; "-h"/"--help" asks for help.
struct Arguments {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;
};

// Walks argv once from index 1 and throws UsageError at the first word it cannot place. Asking for
// help does not stop the walk, so "-h --bogus" is still a usage error. Required options are left
// to the callers, because they differ by tool and mode.
Arguments parse(int argc, const char* const* argv, const std::set<std::string>& value_options,
                const std::set<std::string>& flag_options) {
    Arguments parsed;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Splits at the first equals sign only: "--output=a=b" becomes the name "--output" with
        // the value "a=b".
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (flag_options.contains(arg) && !inline_value) {
            parsed.flags.insert(arg);
        } else if (value_options.contains(arg)) {
            if (!inline_value && i + 1 >= argc) {
                throw UsageError("argument " + arg + ": expected one argument");
            }
            // Without an inline value the next word is taken as it stands, even if it begins with
            // dashes, and `++i` keeps the loop from reading it again as an option. The check above
            // guarantees that the word exists.
            parsed.values[arg] = inline_value ? *inline_value : argv[++i];
        } else {
            throw UsageError("unrecognized arguments: " + std::string(argv[i]));
        }
    }
    return parsed;
}

// Tells an option that was not given (nullopt) from one given with an empty value, as in
// "--source=".
std::optional<std::string> value(const Arguments& args, const std::string& name) {
    const auto found = args.values.find(name);
    if (found == args.values.end()) return std::nullopt;
    return found->second;
}

// The installation that holds a tool: the folder above scripts/ when it holds the templates.
fs::path tool_project_root() {
    std::error_code ec;
    // For a tool at /opt/q/scripts/tool the two parent steps give /opt/q. The error code keeps a
    // failed lookup from throwing, so that the default root is used instead.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installation = self.parent_path().parent_path();
        if (fs::is_directory(installation / "quorvanta_app" / "templates", ec)) return installation;
    }
    return default_project_root();
}

std::string json_line(const fs::path& output, const nlohmann::json& manifest) {
    const auto text = [](const nlohmann::json& value) { return value.dump(-1, ' ', true); };
    // Joined by hand to keep the order output, files, created_at; a default nlohmann::json object
    // would sort its keys. The third argument of `dump` escapes non-ASCII characters, so the line
    // is plain ASCII.
    return "{\"output\": " + text(output.string()) +
           ", \"files\": " + std::to_string(manifest["files"].size()) +
           ", \"created_at\": " + text(manifest["created_at"]) + "}";
}

nlohmann::json create_bundle(const Arguments& args, const backup::BundleServices& services,
                             const fs::path& output, const std::optional<fs::path>& scratch_root) {
    // Both values are present here, since run_create_backup_bundle refuses to create a bundle
    // without them; a new caller has to check the same before this dereference.
    const fs::path source = fs::absolute(*value(args, "--source"));
    const fs::path receipts = fs::absolute(*value(args, "--receipts"));
    const auto lock_path = value(args, "--maintenance-lock");
    if (!lock_path) {
        return backup::create_verified_bundle(services, source, receipts, output, scratch_root);
    }
    // Waits for the lease if another holder has it. The named local lives until the function
    // returns, so the marker check and the whole bundle creation happen under it.
    const shell::MaintenanceLease lease =
        shell::exclusive_maintenance(*lock_path, "scheduled backup", /*blocking=*/true);
    // Looked at only once the lease is held, so a marker written during the wait is still noticed.
    // Its presence makes the run fail with status 1 instead of copying a profile that is due for
    // erasure.
    if (const auto marker = value(args, "--erasure-marker")) {
        std::error_code ec;
        if (fs::exists(*marker, ec)) {
            throw backup::BackupError(
                "Profile erasure is awaiting restart; scheduled backup was deferred.");
        }
    }
    return backup::create_verified_bundle(services, source, receipts, output, scratch_root);
}

}  // namespace

backup::BundleServices bundle_services(std::shared_ptr<shell::PrivateStoragePlatform> platform,
                                       const fs::path& project_root) {
    // The project root is captured by value because the callback may run after the caller's path
    // is gone.
    return {std::move(platform), [project_root](const nlohmann::json& overrides) {
                // The instance's configuration comes from its overrides alone: nothing of the
                // live process's environment (its secrets, hosts or folders) reaches it.
                return create_app(overrides, Environment{}, project_root);
            }};
}

int run_backup_sqlite(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Arguments args;
    try {
        args = parse(argc, argv, {"--source", "--output"}, {});
        if (args.help) {
            out << BACKUP_SQLITE_USAGE << BACKUP_SQLITE_HELP;
            return 0;
        }
        if (!value(args, "--source") || !value(args, "--output")) {
            throw UsageError("the following arguments are required: --source, --output");
        }
    } catch (const UsageError& e) {
        err << BACKUP_SQLITE_USAGE << "backup_sqlite: error: " << e.what() << "\n";
        return 2;
    }
    const fs::path output = fs::absolute(*value(args, "--output"));
    try {
        backup::create_verified_backup(fs::absolute(*value(args, "--source")), output);
    } catch (const std::exception& e) {
        std::error_code ignored;
        // Removes the partial file and leaves the output path itself alone. The error code is
        // ignored so that a failed removal cannot hide the backup's own error.
        fs::remove(backup::partial_path(output), ignored);
        err << e.what() << "\n";
        return 1;
    }
    out << output.string() << "\n";
    return 0;
}

int run_create_backup_bundle(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    Arguments args;
    try {
        args = parse(argc, argv,
                     {"--output", "--source", "--receipts", "--maintenance-lock",
                      "--erasure-marker", "--scratch-root"},
                     {"--verify-only", "--restore-smoke"});
        if (args.help) {
            out << BUNDLE_USAGE << BUNDLE_HELP;
            return 0;
        }
        if (!value(args, "--output")) {
            throw UsageError("the following arguments are required: --output");
        }
        if (!args.flags.contains("--verify-only") &&
            (!value(args, "--source") || !value(args, "--receipts"))) {
            throw UsageError("--source and --receipts are required when creating a bundle");
        }
    } catch (const UsageError& e) {
        err << BUNDLE_USAGE << "create_backup_bundle: error: " << e.what() << "\n";
        return 2;
    }
    const fs::path output = fs::absolute(*value(args, "--output"));
    std::optional<fs::path> scratch_root;
    if (const auto root = value(args, "--scratch-root")) scratch_root = fs::absolute(*root);
    try {
        const backup::BundleServices services =
            bundle_services(std::make_shared<shell::PosixStoragePlatform>(), tool_project_root());
        nlohmann::json manifest;
        if (args.flags.contains("--verify-only")) {
            manifest = backup::verify_backup_bundle(*services.platform, output, scratch_root);
            if (args.flags.contains("--restore-smoke")) {
                // Uses the manifest that verification has just returned, so it runs only after a
                // verification that did not throw.
                backup::restore_smoke_test_verified(services, output, manifest, scratch_root);
            }
        } else {
            manifest = create_bundle(args, services, output, scratch_root);
        }
        out << json_line(output, manifest) << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
}

}  // namespace quorvanta::app
