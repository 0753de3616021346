/*
 * Reads the command line with CLI11, builds the application and then either runs one maintenance
 * command or starts the server. Options are parsed before the application exists, so a wrong
 * option or --help ends the process without any start-up work. Each command opens its own context,
 * decides when to commit and returns the exit status. Validation errors are answered inside the
 * commands that catch them, while database and other errors travel up to run_command_line, which
 * prints a message and returns 1.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "core/errors.hpp"
#include "ledger/categories/categorizer.hpp"
#include "ledger/dedupe/dedupe.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/matching/matching.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/transfers/transfers.hpp"
#include "app/app_factory.hpp"
#include "shell/filters.hpp"
#include "shell/profile.hpp"
#include "shell/profile_security.hpp"
#include "app/server_entry.hpp"

namespace quorvanta::app {

namespace {

// Saves the household profile from the command line; commits.
int configure_profile(web::App& app, const std::string& name, const std::string& owner,
                      const std::vector<std::string>& logins) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        // The logins are normalised inside the try, so a ValidationError from that step also ends
        // in the rollback and status 1.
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

// With 13 warnings, import_file prints the first 10 and then "...and 3 more warnings".
constexpr std::size_t SHOWN_WARNINGS = 10;

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that cannot be opened sets failbit without eofbit and throws here. An empty file
    // leaves `in` good and gives an empty string. The runtime_error passes import_file's
    // ValidationError handler and is reported by run_command_line.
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
        // An account given by the user wins without a lookup. With an institution alone the ledger
        // must name one account, and an empty answer stops the import before the file is read.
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
        if (parsed.warnings.size() > SHOWN_WARNINGS) {
            std::cout << "...and " << parsed.warnings.size() - SHOWN_WARNINGS << " more warnings"
                      << std::endl;
        }
        // Leaves before the import and the transfer pairing, so a dry run reports parsing only,
        // not how many rows would be merged or queued.
        if (dry_run) return 0;

        // The import leaves its rows uncommitted so that they and the transfers resolved next are
        // saved together by the one commit below; an error in the pairing keeps the import from
        // being committed.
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
        // The error may come from the account lookup or the parser, before a transaction was
        // opened, hence the test.
        if (db.in_transaction()) db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

std::vector<std::string> import_institution_keys() {
    std::vector<std::string> keys;
    for (const auto& institution : ledger::INSTITUTIONS) {
        if (!institution.key.empty()) keys.emplace_back(institution.key);
    }
    return keys;
}

/*
** Links confident duplicates and categorises the remaining imported rows from curated history,
** in one transaction that a dry run rolls back. Prints the links it made or would make.
*/
int clean_ledger(web::App& app, bool dry_run) {
    web::AppContext context(app);
    Db& db = context.db();
    // Takes SQLite's write lock before the first read, so no other connection can add links
    // between the listing below and the deduplication.
    db.begin_immediate();
    // Duplicates linked before this run, kept so that the report shows new links only: with #7
    // linked earlier and #9 linked now, just #9 is listed.
    std::set<std::int64_t> already_linked;
    for (const auto& row : db.query("SELECT id FROM transactions WHERE duplicate_of_id IS NOT NULL")) {
        already_linked.insert(row[0].as_int());
    }
    const ledger::DedupeResult links = ledger::deduplicate_ledger(db);
    std::vector<std::string> lines;
    // Reads the links just made inside the open transaction. The lines are built now because a dry
    // run's rollback would take the links away before printing.
    for (const auto& row : db.query(R"sql(
            SELECT id, posted_date, merchant, amount_cents FROM transactions
            WHERE duplicate_of_id IS NOT NULL ORDER BY posted_date, id)sql")) {
        const std::int64_t id = row.integer("id");
        if (already_linked.contains(id)) continue;
        const std::int64_t counted = ledger::canonical_transaction_id(db, id);
        const Value counted_merchant =
            db.scalar("SELECT merchant FROM transactions WHERE id = :id", {{":id", counted}});
        lines.push_back("  " + row.text("posted_date") + " #" + std::to_string(id) + " " +
                        row.text("merchant") + " (" +
                        filters::cents_input(row.integer("amount_cents")) + ") -> #" +
                        std::to_string(counted) + " " + counted_merchant.as_text());
    }
    // Runs after the linking and in the same transaction, so it sees the new links and is undone
    // with them in a dry run.
    const ledger::CategorizationCounts categorized = ledger::categorize_uncategorized_imports(db);
    if (dry_run) {
        db.rollback();
    } else {
        db.commit();
    }
    // Printed after the commit, so "Linked" is not claimed for a commit that threw. The counts
    // were kept in memory and survive the rollback.
    std::cout << (dry_run ? "Would link " : "Linked ") << links.removed()
              << " duplicate source rows (" << links.repeated_imports << " repeated-file, "
              << links.historical_overlaps << " historical, " << links.split_overlaps
              << " split overlaps)." << std::endl;
    for (const auto& line : lines) std::cout << line << std::endl;
    std::cout << "Categorized " << categorized.categorized << " of " << categorized.reviewed
              << " remaining imported rows from curated history." << std::endl;
    return 0;
}

// Links one reviewed pair of rows; commits.
int link_duplicate(web::App& app, std::int64_t canonical_id, std::int64_t duplicate_id,
                   const std::string& reason) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        ledger::link_reviewed_duplicate(db, canonical_id, duplicate_id, reason);
        db.commit();
    } catch (const ValidationError& e) {
        db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "Linked transaction #" << duplicate_id << " to canonical #" << canonical_id << "."
              << std::endl;
    return 0;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    CLI::App cli{"Quorvanta household finance"};
    cli.require_subcommand(0, 1);

    auto* configure = cli.add_subcommand("configure-profile", "Set the household identity.");
    // CLI11 keeps references to the variables bound here and fills them in `parse`, so they have
    // to stay in scope until then.
    std::string name, owner;
    std::vector<std::string> logins;
    configure->add_option("--name", name, "Household/profile name.")->required();
    configure->add_option("--owner", owner, "Profile owner's display name.")->required();
    // Each use takes exactly one value, so the list cannot swallow the words after it; take_all
    // gathers the values of repeated uses.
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

    auto* clean = cli.add_subcommand("clean-ledger", "Link duplicates and categorise imports.");
    bool clean_dry_run = false;
    clean->add_flag("--dry-run", clean_dry_run, "Report changes and roll them back.");

    auto* link = cli.add_subcommand("link-duplicate", "Link two rows reviewed as one transaction.");
    std::int64_t canonical_id = 0;
    std::int64_t duplicate_id = 0;
    std::string reason;
    link->add_option("CANONICAL_ID", canonical_id)->required();
    link->add_option("DUPLICATE_ID", duplicate_id)->required();
    link->add_option("--reason", reason, "Why these source rows are the same transaction.")
        ->required();

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help requests arrive here too: `exit` prints the text and returns 0 for them, and an
        // error code for a wrong command line.
        return cli.exit(e);
    }

    try {
        // The same environment goes to create_app and to run, so both see the same values. The
        // nullopt matters: even an empty overrides object would keep the connector file from being
        // read.
        const Environment env = process_environment();
        auto app = create_app(std::nullopt, env);
        // At most one command can have been parsed, so the order of these tests does not matter;
        // with none of them the process serves until `run` returns.
        if (configure->parsed()) return configure_profile(*app, name, owner, logins);
        if (import->parsed()) return import_file(*app, import_path, dry_run, institution, account);
        if (clean->parsed()) return clean_ledger(*app, clean_dry_run);
        if (link->parsed()) return link_duplicate(*app, canonical_id, duplicate_id, reason);
        run(*app, env);
        return 0;
    } catch (const DbError& e) {
        // The import command takes no maintenance lease, so a page import may hold the profile's
        // write lock past the busy time-out, at start-up (which writes too) or during the import.
        if (import->parsed() && e.is_busy()) {
            std::cerr << "Error: Another import is running on this profile. Try again when it "
                         "has finished."
                      << std::endl;
            return 1;
        }
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace quorvanta::app
