/*
 * Declares the clean-ledger options on a CLI11 command and returns the action that later runs it
 * on the application. The action links duplicates, builds a report line for each new link,
 * categorises, ends the transaction and only then prints. An error thrown by a ledger call passes
 * to the caller with nothing committed here.
 */
#include "app/commands/clean_ledger.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/categories/categorizer.hpp"
#include "ledger/dedupe/dedupe.hpp"
#include "ledger/matching/matching.hpp"
#include "ledger/transactions/transactions.hpp"
#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

namespace {

/*
** Links confident duplicates and categorises the remaining imported rows from curated history,
** in one transaction that a dry run rolls back. Prints the links it made or would make.
*/
int clean_ledger(web::App& app, bool dry_run) {
    web::AppContext context(app);
    Db& db = context.db();
    // The write lock is taken before the first listing, so the set of old links still holds when
    // the deduplication starts.
    db.begin_immediate();
    std::set<std::int64_t> already_linked;
    for (const auto& row : ledger::soft_duplicate_rows(db)) {
        already_linked.insert(row.integer("id"));
    }
    const ledger::DedupeResult links = ledger::deduplicate_ledger(db);
    std::vector<std::string> lines;
    for (const auto& row : ledger::soft_duplicate_rows(db)) {
        const std::int64_t id = row.integer("id");
        if (already_linked.contains(id)) continue;
        const std::int64_t counted = ledger::canonical_transaction_id(db, id);
        // A counted row that is not found gives an empty merchant in the report.
        const auto counted_row = ledger::transaction_row(db, counted);
        lines.push_back("  " + row.text("posted_date") + " #" + std::to_string(id) + " " +
                        row.text("merchant") + " (" +
                        filters::cents_input(row.integer("amount_cents")) + ") -> #" +
                        std::to_string(counted) + " " +
                        (counted_row ? counted_row->text("merchant") : std::string()));
    }
    const ledger::CategorizationCounts categorized = ledger::categorize_uncategorized_imports(db);
    // Both endings come after the report lines are built, since a rollback takes the new links
    // away.
    if (dry_run) {
        db.rollback();
    } else {
        db.commit();
    }
    std::cout << (dry_run ? "Would link " : "Linked ") << links.removed()
              << " duplicate source rows (" << links.repeated_imports << " repeated-file, "
              << links.historical_overlaps << " historical, " << links.split_overlaps
              << " split overlaps)." << std::endl;
    for (const auto& line : lines) std::cout << line << std::endl;
    std::cout << "Categorized " << categorized.categorized << " of " << categorized.reviewed
              << " remaining imported rows from curated history." << std::endl;
    return 0;
}

}  // namespace

CommandAction declare_clean_ledger(CLI::App& command) {
    // The parser writes this flag after the function has returned, so it lives on the heap. From
    // then on the action owns it and has to be kept until parsing and the run are over.
    auto dry_run = std::make_shared<bool>(false);
    command.add_flag("--dry-run", *dry_run, "Report changes and roll them back.");
    return [dry_run](web::App& app) { return clean_ledger(app, *dry_run); };
}

}  // namespace quorvanta::app
