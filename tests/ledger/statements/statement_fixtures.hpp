#pragma once
/// Helpers shared by the statement-history tests: fixture files, their golden statements, and
/// statement files made at test time.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ledger/statements/statement_record.hpp"
#include "support/tiny_pdf.hpp"

namespace quorvanta::statement_tests {

inline std::string read_fixture(const std::string& name) {
    const std::string path = std::string(QUORVANTA_FIXTURES) + "/statements/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture: " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The statements as the golden files hold them: without file name and digest.
inline nlohmann::json without_file(const std::vector<ledger::Statement>& statements) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : statements) {
        nlohmann::json one = nlohmann::json(ledger::statement_json(s));
        one.erase("filename");
        one.erase("file_sha256");
        out.push_back(one);
    }
    return out;
}

/// The lines of a text fixture as one PDF page.
inline std::string fixture_as_pdf(const std::string& name) {
    std::istringstream lines(read_fixture(name));
    tiny_pdf::Page page;
    for (std::string line; std::getline(lines, line);) {
        // The PDF's font speaks the Windows code page: the en dash is one byte there.
        for (std::size_t at; (at = line.find("\xE2\x80\x93")) != std::string::npos;) {
            line.replace(at, 3, "\x96");
        }
        for (char& c : line) {
            if (c == '\t') c = ' ';
        }
        page.push_back(line);
    }
    return tiny_pdf::text_document({page});
}

/// A history statement that passes every check, to be changed one member at a time.
inline nlohmann::json valid_statement() {
    return {{"period_start", "2024-01-06"},
            {"period_end", "2024-02-05"},
            {"opening_balance_cents", 10000},
            {"closing_balance_cents", 12000},
            {"institution", "Discover"},
            {"balance_side", "liability"},
            {"currency", "USD"},
            {"account_last4", "4321"}};
}

inline std::string history_file(const nlohmann::json& statements) {
    return nlohmann::json{{"format", ledger::FORMAT}, {"statements", statements}}.dump();
}

}  // namespace quorvanta::statement_tests
