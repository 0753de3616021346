/*
 * Turns one uploaded file into statements by sending its bytes to the reader that its name's
 * suffix selects. PDFs are first reduced to text and then share the Discover text parser with .txt
 * files, giving one statement each, while a JSON export can give many. Whatever the reader, the
 * file name and digest are stamped on at the end.
 */
#include "ledger/statements/statement_files.hpp"

#include <string>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/statements/discover_text.hpp"
#include "ledger/statements/history_json.hpp"
#include "ledger/statements/pdf_text.hpp"

namespace quorvanta::ledger {

namespace {

std::string suffix_of(std::string_view filename) {
    // Takes what follows the last dot, in lower case: "may.2024.PDF" gives "pdf". A name without a
    // dot gives "", which no reader accepts.
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return "";
    return text::ascii_lower(filename.substr(dot + 1));
}

std::string_view without_utf8_mark(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return bytes;
}

}  // namespace

std::vector<Statement> parse_statement_file(std::string_view filename, std::string_view content) {
    if (content.empty() || content.size() > MAX_BYTES) {
        throw ValidationError("Choose a nonempty statement file no larger than 10 MB.");
    }
    const std::string suffix = suffix_of(filename);
    std::vector<Statement> statements;
    if (suffix == "json") {
        statements = parse_history_json(content);
    } else if (suffix == "pdf") {
        statements.push_back(parse_discover_text(statement_pdf_text(content)));
    } else if (suffix == "txt") {
        const std::string_view text = without_utf8_mark(content);
        if (!text::is_valid_utf8(text)) throw ValidationError("Statement text must be UTF-8.");
        statements.push_back(parse_discover_text(text));
    } else {
        throw ValidationError(
            "Choose Discover PDF/text statements or a Quorvanta history JSON export. Transaction "
            "CSVs do not contain statement balances.");
    }
    // Hashes the bytes as uploaded, including a UTF-8 mark the text reader skipped, so the digest
    // can be matched against the original file.
    const std::string digest = crypto::sha256_hex(content);
    for (Statement& statement : statements) {
        statement.filename = std::string(filename);
        statement.file_sha256 = digest;
    }
    return statements;
}

}  // namespace quorvanta::ledger
