/*
 * Takes one stored receipt from its database row to a single flash message, recording a draft, an
 * approved draft or a failure on the way. The helpers name the planned model, confine the file
 * path and word the messages, while the entry point owns the order of steps and each commit or
 * rollback. Engine and model names are declared outside the try block and sharpened as the run
 * proceeds, so a failure row carries the best names known at that moment.
 */
#include "receipts/analysis/receipt_analysis.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "ai/receipt_analysis_error.hpp"
#include "core/errors.hpp"
#include "receipts/analysis/draft_enrichment.hpp"
#include "receipts/analysis/note_split.hpp"
#include "receipts/drafts/draft_validation.hpp"
#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "receipts/splits/receipt_item_split.hpp"
#include "shell/ai_work.hpp"
#include "shell/filters.hpp"

namespace quorvanta::receipts {

namespace {

namespace fs = std::filesystem;

// Goes to the front of the issue list when the reader does not allow automatic approval, so it is
// among the three issues that the paused message prints.
constexpr std::string_view OCR_CONFIRMATION =
    "Built-in OCR requires confirmation before importing its draft";

// Keys are compared with the outcome of an approval. An outcome without an entry here leaves the
// success message ending after the item count.
const std::pair<std::string_view, std::string_view> OUTCOME_SENTENCES[] = {
    {"matched", "It matched an existing bank transaction."},
    {"needs_review", "Its possible payment overlap still needs review."},
    {"provisional", "One provisional payment was created for a later bank match."},
    {"unmatched", "No ledger payment was created."},
};

/// The model the chosen reader will use, before the reader itself is known.
std::string planned_model(const Config& config, const ReceiptAnalysisSettings& settings) {
    const std::string& provider = settings.effective_provider;
    if (provider == "ollama_local") return settings.ollama_model;
    if (provider == "native_ocr") return std::string(NATIVE_OCR_MODEL);
    if (provider == "codex_subscription") return settings.codex_model;
    if (provider == "claude_subscription") {
        const std::string model = config.str("CLAUDE_MODEL");
        return model.empty() ? "sonnet" : model;
    }
    // Another provider gets an empty name, which stays in place unless the built reader reports a
    // model of its own.
    return "";
}

/// The stored file inside the receipt folder; anything resolving elsewhere is refused.
fs::path stored_receipt_file(const Config& config, const std::string& stored_name) {
    // One error code serves both steps: if the folder cannot be resolved, the second step is
    // skipped and the check below refuses the path.
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(config.path("RECEIPT_DIR"), ec);
    const fs::path file = ec ? fs::path() : fs::weakly_canonical(folder / stored_name, ec);
    // The parent must equal the folder itself, so subfolders are refused too. With a folder
    // /data/receipts, the name ../a.pdf resolves to /data/a.pdf, whose parent /data does not
    // match.
    if (ec || stored_name.empty() || file.parent_path() != folder) {
        throw ValidationError("Stored receipt path is invalid.");
    }
    return file;
}

PersonCategories all_receipt_people(Db& db) {
    PersonCategories people;
    for (const ReceiptPerson& person : receipt_person_category_defaults(db)) {
        people.emplace_back(person.alias, person.category);
    }
    return people;
}

// Null or non-text values become an empty string, so building a message does not throw on an
// incomplete draft field.
std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

// The draft is const, so merchant, purchase_date and category must exist as keys, though their
// values may be null. Only total_cents is looked up with a presence check, and a missing or
// non-integer total is passed on as no amount.
std::string approved_message(const nlohmann::json& draft, const ApprovalResult& result) {
    std::string outcome;
    for (const auto& [key, sentence] : OUTCOME_SENTENCES) {
        if (key == result.outcome) outcome = sentence;
    }
    const auto total = draft.contains("total_cents") && draft["total_cents"].is_number_integer()
                           ? std::optional<std::int64_t>(draft["total_cents"].get<std::int64_t>())
                           : std::nullopt;
    return "Receipt read automatically: " + text_of(draft["merchant"]) + " · " +
           text_of(draft["purchase_date"]) + " · " + filters::money(total) + " · " +
           text_of(draft["category"]) + ". " + std::to_string(result.item_count) +
           (result.item_count == 1 ? " line item saved. " : " line items saved. ") + outcome;
}

// Prints at most three issues and drops the rest without a hint: a, b, c and d end as ": a; b; c."
// The list is empty when a draft passed but approval was not requested, and the sentence then ends
// after the word review.
std::string paused_message(std::string_view label, std::int64_t draft_id,
                           const std::vector<std::string>& issues) {
    std::string message = std::string(label) + " filled in receipt draft #" +
                          std::to_string(draft_id) + ", but Quorvanta paused for review";
    if (issues.empty()) return message + ".";
    message += ": ";
    for (std::size_t i = 0; i < issues.size() && i < 3; ++i) {
        if (i > 0) message += "; ";
        message += issues[i];
    }
    return message + ".";
}

}  // namespace

AnalysisFlash _analyze_receipt_image(Db& db, const Config& config, const ReaderSupport& support,
                                     std::int64_t receipt_id, bool auto_approve) {
    // Looked up before the try block, so an unknown receipt throws to the caller and no failure
    // row is attempted for it.
    const std::optional<Row> receipt = receipt_row(db, receipt_id);
    if (!receipt) throw ValidationError("Receipt does not exist.");
    const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
    // Stays empty both when no payment is linked and when the linked payment has no amount.
    const std::optional<std::int64_t> linked_amount =
        payment ? payment->amount_cents : std::nullopt;
    const std::string note = (*receipt)["notes"].opt_text().value_or("");

    // These name a failure that happens before a reader is known.
    std::string engine = "receipt analysis";
    std::string model;
    try {
        nlohmann::json raw;
        // Copied out of the inner block because the reader is destroyed with it, while approval is
        // decided after the slot is free.
        bool automatic_allowed = true;
        std::vector<std::string> categories;
        PersonCategories people;
        {
            // An optional declared outside the inner try keeps the lease alive until this block
            // closes. Constructing it inside that try would release the slot before the reader
            // runs.
            std::optional<shell::AIWorkLease> lease;
            try {
                lease.emplace(shell::reserve_ai_work(*support.ai_slot));
            } catch (const AIWorkBusy& busy) {
                // A busy slot is not a reading failure, so no failure row is written and the
                // receipt can simply be run again.
                db.rollback();
                return {"warning", busy.what()};
            }
            const ReceiptAnalysisSettings settings = receipt_analysis_settings(
                db, config, support.ai_slot, /*check_readiness=*/true, /*ai_slot_reserved=*/true);
            engine = settings.effective_provider;
            // The planned names are set before the reader is built, so a factory failure is still
            // recorded under the chosen provider. The reader's own names then replace them where
            // they are not empty.
            model = planned_model(config, settings);
            const auto reader = build_receipt_analyzer(db, config, support, settings, true);
            if (!reader->engine().empty()) engine = reader->engine();
            if (!reader->model().empty()) model = reader->model();
            // A refused path throws ValidationError inside the try block, so it ends as a failed
            // extraction row.
            const fs::path file = stored_receipt_file(config, receipt->text("file_path"));
            categories = _active_receipt_categories(db);
            people = _receipt_person_categories_for_note(note, all_receipt_people(db));
            raw = analyze_receipt(
                *reader, file,
                {.categories = categories, .notes = note, .person_categories = people});
            automatic_allowed = reader->allows_automatic_approval();
        }
        // Each step works on the draft returned by the one before, so changing the order changes
        // what the later steps see.
        nlohmann::json draft = _apply_receipt_category(db, raw, categories);
        draft = _apply_receipt_note_split(draft, note, categories, people);
        draft = _apply_receipt_item_history(db, draft, categories, note);
        draft = _apply_receipt_item_categories(draft, categories, people);

        const std::int64_t draft_id =
            save_extraction_draft(db, receipt_id, engine, model, draft, linked_amount);
        // The draft is read back so that the approval rules and the approval itself use the stored
        // form with its validation, not the copy in memory.
        const nlohmann::json saved = decode_extraction(newest_extraction(db, receipt_id, "draft"));
        std::vector<std::string> issues =
            automatic_approval_issues(saved["draft"], saved["validation"]);
        // A non-empty list is what blocks approval below, so this one entry holds back even a
        // draft that passes every rule.
        if (!automatic_allowed) issues.insert(issues.begin(), std::string(OCR_CONFIRMATION));
        if (auto_approve && issues.empty()) {
            const nlohmann::json& approved = saved["draft"];
            // Runs before the first commit, so an approval failure handled below rolls back
            // together with the saved draft.
            const ApprovalResult result = approve_extraction(
                db, receipt_id, draft_id, approved, /*replace_items=*/true,
                /*create_provisional=*/true, text_of(approved["category"]), "", "automatic");
            db.commit();
            return {"success", approved_message(approved, result)};
        }
        db.commit();
        return {"warning", paused_message(receipt_provider_label(engine), draft_id, issues)};
    } catch (const ai::ReceiptAnalysisError& e) {
        // The rollback must come first: it discards partial work of the run, and the commit then
        // keeps the failure row alone.
        db.rollback();
        save_extraction_failure(db, receipt_id, engine, model, e.what());
        db.commit();
        return {"error", "The receipt was saved, but " + receipt_provider_label(engine) +
                             " could not read it: " + e.what()};
    } catch (const ValidationError& e) {
        // Enrichment, saving and approval can also end here, so the wording about reading covers
        // refusals that come after a successful read.
        db.rollback();
        save_extraction_failure(db, receipt_id, engine, model, e.what());
        db.commit();
        return {"error", "The receipt was saved, but " + receipt_provider_label(engine) +
                             " could not read it: " + e.what()};
    }
}

}  // namespace quorvanta::receipts
