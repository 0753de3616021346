/*
 * Reads one bank export file, parses it into transactions and, unless this is a dry run, stores
 * them and pairs transfers. Parsing and its summary come first, so a file the parser refuses is
 * reported before any row is imported. The import and the pairing share one commit at the end, and
 * a ValidationError before it undoes both. The option struct is shared between the parser, which
 * fills it, and the action, which reads it.
 */
#include "app/commands/import_file.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/transfers/transfers.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

namespace {

constexpr std::size_t SHOWN_WARNINGS = 10;

struct Options {
    std::string path;
    bool dry_run = false;
    std::string institution;
    std::string account;
};

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that could not be opened leaves the stream failed without end-of-file, so it throws
    // here; an empty file yields an empty string. The runtime_error is not a ValidationError, so
    // it passes import_file's handler and run_command_line prints it without the "Error: " prefix.
    if (!in.good() && !in.eof()) throw std::runtime_error("Could not read " + path.string());
    return bytes.str();
}

// Parses a bank file and, unless `dry_run`, imports it and pairs transfers; commits once.
int import_file(web::App& app, const Options& options) {
    web::AppContext context(app);
    Db& db = context.db();
    const std::filesystem::path path = options.path;
    try {
        std::string account_label = options.account;
        // An explicit --account wins, and with neither option the label stays empty. Only an
        // institution on its own needs the lookup, and an empty answer is refused rather than
        // guessed at.
        if (!options.institution.empty() && account_label.empty()) {
            account_label = ledger::preferred_import_account_name(db, options.institution);
            if (account_label.empty()) {
                throw ValidationError(
                    "Quorvanta could not identify one unique account for that institution. Pass "
                    "--account with an existing account name.");
            }
        }
        const std::string file_name = path.filename().string();
        const ledger::ParseResult parsed =
            ledger::parse_file(file_name, read_bytes(path), options.institution, account_label);
        std::cout << "Parsed " << parsed.transactions.size() << " transactions; skipped "
                  << parsed.skipped << " placeholders/empty rows; found " << parsed.warnings.size()
                  << " warnings." << std::endl;
        for (std::size_t i = 0; i < parsed.warnings.size() && i < SHOWN_WARNINGS; ++i) {
            std::cout << "Warning: " << parsed.warnings[i] << std::endl;
        }
        // With 13 warnings, ten are printed and this line reports 3 more.
        if (parsed.warnings.size() > SHOWN_WARNINGS) {
            std::cout << "...and " << parsed.warnings.size() - SHOWN_WARNINGS << " more warnings"
                      << std::endl;
        }
        if (options.dry_run) return 0;

        // Left uncommitted so that the pairing below joins the same transaction; a refusal during
        // pairing then undoes the imported rows too.
        const ledger::ImportResult result =
            ledger::import_transactions(db, parsed.transactions, file_name, /*commit=*/false);
        const int resolved = ledger::auto_reconcile_transfers(db).resolved;
        db.commit();
        std::cout << "Imported " << result.imported << "; merged " << result.matched << "; queued "
                  << result.review << "; ignored " << result.duplicates
                  << " duplicates; automatically resolved " << resolved << " transfer side(s)."
                  << std::endl;
        return 0;
    } catch (const ValidationError& e) {
        // The refusal may come from the account lookup or the parser, before any transaction has
        // begun.
        if (db.in_transaction()) db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

std::vector<std::string> import_institution_keys() {
    std::vector<std::string> keys;
    for (const auto& institution : ledger::INSTITUTIONS) {
        // An entry without a key is left out, so the list of accepted --institution values holds
        // no empty one.
        if (!institution.key.empty()) keys.emplace_back(institution.key);
    }
    return keys;
}

}  // namespace

CommandAction declare_import_file(CLI::App& command) {
    auto options = std::make_shared<Options>();
    command.add_option("PATH", options->path)->required()->check(CLI::ExistingFile);
    command.add_flag("--dry-run", options->dry_run,
                     "Parse and report without writing to the database.");
    command
        .add_option("--institution", options->institution,
                    "Attach a known institution to the imported rows.")
        ->check(CLI::IsMember(import_institution_keys()));
    command.add_option("--account", options->account, "Override the Quorvanta account name.");
    return [options](web::App& app) { return import_file(app, *options); };
}

}  // namespace quorvanta::app
