#pragma once
/*
** The receipt analysis pipeline: inside the AI work slot it reads the reader settings, builds the
** reader and reads the stored receipt file; with the slot released it enriches the raw draft,
** saves it, and approves it at once when the reader allows that and the draft passes every
** automatic-approval rule, else leaves it open for review. One run makes at most one new
** extraction row: a draft (possibly approved) or a failed row.
*/

#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "core/db.hpp"
#include "receipts/reader_settings/reader_factory.hpp"

namespace quorvanta::receipts {

/// The one message a run leaves for the owner.
struct AnalysisFlash {
    std::string category;  ///< "success", "warning" or "error"
    std::string message;
};

/*
** Runs the pipeline on a stored receipt and commits (or, with the slot busy, rolls back) itself.
** A reader, factory, enrichment, saving or approval failure rolls the run back and commits one
** failed extraction row instead. Throws ValidationError "Receipt does not exist." for an unknown
** receipt; any other failure passes through with nothing committed.
*/
AnalysisFlash _analyze_receipt_image(Db& db, const Config& config, const ReaderSupport& support,
                                     std::int64_t receipt_id, bool auto_approve);

}  // namespace quorvanta::receipts
