#pragma once
/// The text layer of a statement PDF. PDFs come from outside, so they are read by Poppler's own
/// programs in a process of their own, with a time-out, a memory cap and an output cap: a hostile
/// file can cost a few seconds, never the server.

#include <string>
#include <string_view>

namespace quorvanta::ledger {

/*
** The text of every page of the PDF, pages joined with line breaks. Runs `pdfinfo` for the page
** count and then `pdftotext`, both on standard input with fixed arguments. Throws
** ValidationError "The PDF could not be read. Use an unlocked bank PDF or the Discover helper."
** (damaged, locked, too slow, too large), "Use one statement PDF with at most 30 pages." or
** "This PDF has no readable text. Use the original bank PDF or the Discover helper; scanned
** statements are not guessed.". Throws process::ProcessError when Poppler is not installed.
*/
std::string statement_pdf_text(std::string_view content);

}  // namespace quorvanta::ledger
