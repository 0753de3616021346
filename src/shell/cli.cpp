/*
 * Turns the command line into one of three runs: saving the household profile, importing a bank
 * file or, without a subcommand, running the application. Arguments are parsed before the
 * application is created, so help and usage errors end early. Both subcommands work on the
 * connection of an application context and commit after their last write. They turn a
 * ValidationError into a rollback and exit code 1; other exceptions pass up to run_command_line.
 */
#include "shell/cli.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/errors.hpp"
#include "ledger/import_engine.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/transfers.hpp"
#include "shell/app_factory.hpp"
#include "shell/profile.hpp"
#include "shell/profile_security.hpp"
#include "shell/server_entry.hpp"

namespace quorvanta::shell {

namespace {

// Saves the household profile from the command line; commits.
int configure_profile(web::App& app, const std::string& name, const std::string& owner,
                      const std::vector<std::string>& logins) {
    // The connection below is a reference obtained from this context, so the context has to stay
    // in scope while it is used.
    web::AppContext context(app);
    Db& db = context.db();
    try {
        // The logins are normalized before the save is entered, so a rejected login ends in the
        // handler below with nothing saved.
        const auto profile = save_household_profile(db, name, owner, normalize_tailscale_users(logins));
        db.commit();
        std::cout << "Configured " << profile.household_name << " (" << profile.profile_key.substr(0, 8)
                  << ") with " << profile.allowed_tailscale_users.size()
                  << " stored Tailscale user(s)." << std::endl;
        return 0;
    } catch (const ValidationError& e) {
        db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

constexpr std::size_t SHOWN_WARNINGS = 10;

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Streaming from rdbuf() does not change the state of the input stream, so this catches a file
    // that could not be opened. An empty file passes and gives an empty string.
    if (!in.good() && !in.eof()) throw std::runtime_error("Could not read " + path.string());
    return bytes.str();
}

// Parses a bank file and, unless `dry_run`, imports it and pairs transfers; commits once.
int import_file(web::App& app, const std::filesystem::path& path, bool dry_run,
                const std::string& institution, const std::string& account) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        std::string account_label = account;
        // The lookup runs only for an institution without an account; an explicit account is used
        // as given.
        if (!institution.empty() && account_label.empty()) {
            account_label = ledger::preferred_import_account_name(db, institution);
            if (account_label.empty()) {
                throw ValidationError(
                    "Quorvanta could not identify one unique account for that institution. Pass "
                    "--account with an existing account name.");
            }
        }
        const std::string file_name = path.filename().string();
        const ledger::ParseResult parsed =
            ledger::parse_file(file_name, read_bytes(path), institution, account_label);
        std::cout << "Parsed " << parsed.transactions.size() << " transactions; skipped "
                  << parsed.skipped << " placeholders/empty rows; found " << parsed.warnings.size()
                  << " warnings." << std::endl;
        for (std::size_t i = 0; i < parsed.warnings.size() && i < SHOWN_WARNINGS; ++i) {
            std::cout << "Warning: " << parsed.warnings[i] << std::endl;
        }
        // The test also keeps the unsigned subtraction from wrapping: 13 warnings report 3 more,
        // 10 print no such line.
        if (parsed.warnings.size() > SHOWN_WARNINGS) {
            std::cout << "...and " << parsed.warnings.size() - SHOWN_WARNINGS << " more warnings"
                      << std::endl;
        }
        if (dry_run) return 0;

        // Without its own commit, the import stays in the same transaction as the transfer
        // pairing, so a ValidationError from the pairing undoes the imported rows too.
        const ledger::ImportResult result =
            ledger::import_transactions(db, parsed.transactions, file_name, /*commit=*/false);
        const int resolved = ledger::auto_reconcile_transfers(db).resolved;
        db.commit();
        std::cout << "Imported " << result.imported << "; merged " << result.matched
                  << "; queued " << result.review << "; ignored " << result.duplicates
                  << " duplicates; automatically resolved " << resolved << " transfer side(s)."
                  << std::endl;
        return 0;
    } catch (const ValidationError& e) {
        // The error may come before any write, for example from the account check above, when no
        // transaction is open.
        if (db.in_transaction()) db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

// Supplies the values --institution accepts. Entries with an empty key are left out; import_file
// gets an empty institution when the option is omitted.
std::vector<std::string> import_institution_keys() {
    std::vector<std::string> keys;
    for (const auto& institution : ledger::INSTITUTIONS) {
        if (!institution.key.empty()) keys.emplace_back(institution.key);
    }
    return keys;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    CLI::App cli{"Quorvanta household finance"};
    cli.require_subcommand(0, 1);

    auto* configure = cli.add_subcommand("configure-profile", "Set the household identity.");
    std::string name, owner;
    std::vector<std::string> logins;
    configure->add_option("--name", name, "Household/profile name.")->required();
    configure->add_option("--owner", owner, "Profile owner's display name.")->required();
    // Each use takes one value and take_all keeps them all, so giving the option twice yields two
    // logins.
    configure->add_option("--allow-tailscale", logins,
                          "Tailscale LoginName to authorize; repeat for more than one.")
        ->take_all()
        ->expected(1);

    auto* import = cli.add_subcommand("import-file", "Import one bank export file.");
    std::string import_path, institution, account;
    bool dry_run = false;
    import->add_option("PATH", import_path)->required()->check(CLI::ExistingFile);
    import->add_flag("--dry-run", dry_run, "Parse and report without writing to the database.");
    import->add_option("--institution", institution,
                       "Attach a known institution to the imported rows.")
        ->check(CLI::IsMember(import_institution_keys()));
    import->add_option("--account", account, "Override the Quorvanta account name.");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help requests also arrive as a ParseError; exit prints the text and returns 0 for them,
        // nonzero for real errors.
        return cli.exit(e);
    }

    try {
        const Environment env = process_environment();
        auto app = create_app(std::nullopt, env);
        if (configure->parsed()) return configure_profile(*app, name, owner, logins);
        if (import->parsed()) return import_file(*app, import_path, dry_run, institution, account);
        run(*app, env);
        return 0;
    } catch (const std::exception& e) {
        // Also reports what the subcommands do not catch, such as the runtime_error from
        // read_bytes.
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace quorvanta::shell
