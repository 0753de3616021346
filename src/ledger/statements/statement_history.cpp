/*
 * Carries a statement-history import through its two steps. Staging parses the files, checks them
 * against the account, removes repeats, sorts the rest and stores them with a digest of the
 * preview computed from the ledger at that moment. Approval loads the batch by token, computes the
 * preview again and goes on only if the digest is still the same, so what is saved is what was
 * shown. The stored order matters: the indices the user selects, the staged statements and the
 * preview rows all refer to the same positions. Both steps write through the caller's transaction
 * and rely on it to commit or roll back.
 */
#include "ledger/statements/statement_history.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/zip_writer.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/statements/history_store.hpp"
#include "ledger/statements/statement_files.hpp"
#include "ledger/statements/statement_preview.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

// Reads every file, naming the file in front of any refusal.
std::vector<Statement> read_files(const std::vector<StatementUpload>& files) {
    std::vector<Statement> statements;
    for (const auto& [name, content] : files) {
        try {
            auto read = parse_statement_file(name, content);
            statements.insert(statements.end(), read.begin(), read.end());
        } catch (const ValidationError& e) {
            // The first refused file ends the whole read, so no part of an upload is staged.
            // Exceptions other than ValidationError pass through without the file name.
            throw ValidationError(name + ": " + e.what());
        }
    }
    return statements;
}

// One institution (without regard to case), one side that is the account's, one card.
void check_one_account(const Row& account, const std::vector<Statement>& statements) {
    const std::string side = account.text("balance_side");
    std::set<std::string> institutions;
    std::set<std::string> suffixes;
    for (const Statement& s : statements) {
        if (s.balance_side != side) {
            throw ValidationError(
                "These statements do not match the selected account's asset/liability type.");
        }
        // Case folding makes "Discover" and "DISCOVER" one entry. Statements without card digits
        // are left out of the suffixes, so they can be mixed with those of one known card.
        institutions.insert(text::casefold(s.institution));
        if (!s.account_last4.empty()) suffixes.insert(s.account_last4);
    }
    // An empty statement list has no institution and is refused here too, which also makes the
    // begin() below valid. Having no suffix at all is accepted.
    if (institutions.size() != 1 || suffixes.size() > 1) {
        throw ValidationError(
            "Import statement history for one institution and account at a time.");
    }
    // Only Discover statements are held to the account's institution, and only when the account
    // has one entered. A blank institution passes.
    const std::string account_institution = text::casefold(account.text("institution"));
    if (!account_institution.empty() &&
        institutions.begin()->find("discover") != std::string::npos &&
        account_institution.find("discover") == std::string::npos) {
        throw ValidationError("Choose the Discover account for these statements.");
    }
}

// The first of statements equal in period and balances stays; then by start and end.
std::vector<Statement> distinct_in_order(const std::vector<Statement>& statements) {
    std::vector<Statement> out;
    for (const Statement& s : statements) {
        // Only the period and both balances are compared, so the same statement read from a PDF
        // and from a text file is kept once, with the file name and digest of the earlier upload.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const Statement& kept) {
            return kept.period_start == s.period_start && kept.period_end == s.period_end &&
                   kept.opening_balance_cents == s.opening_balance_cents &&
                   kept.closing_balance_cents == s.closing_balance_cents;
        });
        if (!seen) out.push_back(s);
    }
    // Statements with the same period but different balances are both kept, and the stable sort
    // leaves them in upload order.
    std::stable_sort(out.begin(), out.end(), [](const Statement& a, const Statement& b) {
        return std::tie(a.period_start, a.period_end) < std::tie(b.period_start, b.period_end);
    });
    return out;
}

// Members "01-name", "02-name", ... in upload order, bytes as uploaded.
std::string evidence_zip(const std::vector<StatementUpload>& files) {
    std::vector<zip_writer::Member> members;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The number keeps two files of the same name apart in the ZIP. Padding to two digits is
        // enough for the 24 files an upload may hold.
        const std::string position = std::to_string(i + 1);
        members.emplace_back((position.size() < 2 ? "0" : "") + position + "-" + files[i].first,
                             files[i].second);
    }
    return zip_writer::deflated_zip(members);
}

// Distinct indices in order; each must name a staged statement.
std::vector<std::size_t> chosen_indices(const std::vector<std::int64_t>& selected,
                                        std::size_t count) {
    // The set both sorts and removes repeats: 3, 1, 3 becomes 1, 3.
    std::set<std::int64_t> distinct(selected.begin(), selected.end());
    if (distinct.empty()) throw ValidationError("Choose at least one statement to import.");
    std::vector<std::size_t> out;
    for (const std::int64_t index : distinct) {
        // The sign is tested first because a negative index would turn into a huge unsigned number
        // in the cast.
        if (index < 0 || static_cast<std::uint64_t>(index) >= count) {
            throw ValidationError("Choose at least one statement to import.");
        }
        out.push_back(static_cast<std::size_t>(index));
    }
    return out;
}

}  // namespace

std::string stage_history(Db& db, std::int64_t account_id,
                          const std::vector<StatementUpload>& files) {
    const auto account = account_record(db, account_id);
    if (!account || account->integer("active") != 1) {
        throw ValidationError("Choose an active account.");
    }
    std::size_t total = 0;
    for (const auto& file : files) total += file.second.size();
    // Count and total size are checked before any file is parsed. parse_statement_file applies the
    // size limit again to each file.
    if (files.empty() || files.size() > MAX_FILES || total > MAX_BYTES) {
        throw ValidationError("Import up to 24 files totaling no more than 10 MB at a time.");
    }
    const std::vector<Statement> read = read_files(files);
    // Counted before repeats are removed, so duplicates use up the limit as well.
    if (read.size() > MAX_STATEMENTS) {
        throw ValidationError("Import at most 120 statements at a time.");
    }
    check_one_account(*account, read);

    NewStagedHistory batch;
    batch.account_id = account_id;
    for (const auto& file : files) batch.filenames.push_back(file.first);
    batch.statements = distinct_in_order(read);
    batch.evidence_zip = evidence_zip(files);
    // The digest is taken over the list as it is stored, after removing repeats and sorting,
    // because approve_history recomputes it from that stored list.
    batch.preview_digest = preview_digest(preview_history(db, account_id, batch.statements));
    return insert_staged_history(db, batch);
}

HistoryImportCounts approve_history(Db& db, std::string_view token,
                                    const std::vector<std::int64_t>& selected,
                                    bool coverage_confirmed) {
    const auto staged = staged_history(db, token);
    if (!staged) {
        throw ValidationError(
            "This preview expired or was already imported. Upload the files again.");
    }
    // Recomputed from the current ledger. A change that alters the preview gives another digest
    // and stops the import before anything is written.
    const json preview = preview_history(db, staged->account_id, staged->statements);
    if (preview_digest(preview) != staged->preview_digest) {
        throw ValidationError(
            "The ledger, balances, or reconciliation changed after this preview. Refresh the "
            "preview before importing.");
    }
    const std::vector<std::size_t> indices = chosen_indices(selected, staged->statements.size());
    // All chosen rows are checked before the first save, so one existing or conflicting statement
    // refuses the selection as a whole.
    for (const std::size_t index : indices) {
        const std::string action = preview["rows"][index]["action"];
        if (action != "draft" && action != "reconciled") {
            throw ValidationError(
                "Existing or conflicting statements cannot be overwritten by this import.");
        }
    }

    const std::string source = "Historical statement import #" + std::to_string(staged->id);
    HistoryImportCounts counts;
    for (const std::size_t index : indices) {
        const Statement& s = staged->statements[index];
        const json& row = preview["rows"][index];
        // A statement with a difference of 0 is reconciled if coverage was confirmed. With a
        // difference of 250 cents, or without the confirmation, it is saved as a draft.
        const bool reconciled = coverage_confirmed && row["difference_cents"] == 0;
        const std::string notes =
            s.institution + " \u00b7 " + s.filename + " \u00b7 SHA256 " + s.file_sha256 + "\n" +
            (coverage_confirmed ? "Posted transaction coverage confirmed at import."
                                : "Posted transaction coverage still needs confirmation.");
        // The optional date is the period's end when coverage is confirmed and absent otherwise.
        // The notes carry the file's digest, which ties the reconciliation to its file in the
        // evidence ZIP.
        const SavedStatement saved = save_statement_reconciliation(
            db, staged->account_id, s.period_start, s.period_end,
            coverage_confirmed ? std::optional<std::string_view>(s.period_end) : std::nullopt,
            s.opening_balance_cents, s.closing_balance_cents, reconciled ? "reconciled" : "draft",
            source, notes);
        ++(reconciled ? counts.reconciled : counts.draft);
        const std::string boundary_notes = "Statement boundary from reconciliation #" +
                                           std::to_string(saved.row.integer("id")) +
                                           "; original evidence retained in statement history.";
        for (const json& boundary : row["boundaries"]) {
            const std::string date = boundary["date"];
            // Looked up just before each write, so a balance already on that date is kept. It also
            // covers two chosen statements that share a boundary date: the first writes the
            // balance, the second finds it and skips, and it is counted once.
            if (balance_snapshot(db, staged->account_id, date)) continue;
            save_balance(db, staged->account_id, date,
                         boundary["balance_cents"].get<std::int64_t>(), source, boundary_notes);
            ++counts.balances;
        }
    }
    // From here on staged_history no longer finds the token, so the same batch can't be approved
    // twice.
    mark_history_imported(db, staged->id);

    json chosen = json::array();
    for (const std::size_t index : indices) chosen.push_back(index);
    record_audit(db, "statement_history_import", staged->id, "imported", std::nullopt,
                 json{{"account_id", staged->account_id},
                      {"selected", chosen},
                      {"reconciled", counts.reconciled},
                      {"draft", counts.draft},
                      {"balances", counts.balances}},
                 "Original files retained; existing statements and balances preserved.");
    return counts;
}

}  // namespace quorvanta::ledger
