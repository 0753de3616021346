/*
 * Links two transaction rows that a person has judged to be the same. The declaration binds both
 * ids and the required reason to a shared struct; the returned action reads them, passes them to
 * the ledger and commits, or rolls back when the ledger refuses the pair.
 */
#include "app/commands/link_duplicate.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "ledger/dedupe/dedupe.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

namespace {

struct Options {
    std::int64_t canonical_id = 0;
    std::int64_t duplicate_id = 0;
    std::string reason;
};

// Links one reviewed pair of rows; commits.
int link_duplicate(web::App& app, const Options& options) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        ledger::link_reviewed_duplicate(db, options.canonical_id, options.duplicate_id,
                                        options.reason);
        db.commit();
    } catch (const ValidationError& e) {
        db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    // Reached only after the commit, so the message never announces a link that was rolled back.
    std::cout << "Linked transaction #" << options.duplicate_id << " to canonical #"
              << options.canonical_id << "." << std::endl;
    return 0;
}

}  // namespace

CommandAction declare_link_duplicate(CLI::App& command) {
    // The action holds its own reference, so the parsed values outlive this function.
    auto options = std::make_shared<Options>();
    command.add_option("CANONICAL_ID", options->canonical_id)->required();
    command.add_option("DUPLICATE_ID", options->duplicate_id)->required();
    command
        .add_option("--reason", options->reason, "Why these source rows are the same transaction.")
        ->required();
    return [options](web::App& app) { return link_duplicate(app, *options); };
}

}  // namespace quorvanta::app
