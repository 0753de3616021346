#pragma once
/// Helpers shared by the importer tests: fixture files and looking rows up by merchant.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::testing_support {

inline std::string read_importer_fixture(const std::string& name) {
    const std::string path = std::string(QUORVANTA_FIXTURES) + "/importers/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture: " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The rows with this merchant, in file order.
inline std::vector<ledger::IncomingTransaction> rows_named(const ledger::ParseResult& result,
                                                           const std::string& merchant) {
    std::vector<ledger::IncomingTransaction> rows;
    for (const auto& row : result.transactions) {
        if (row.merchant == merchant) rows.push_back(row);
    }
    return rows;
}

/// The one row with this merchant (a failed expectation when there is not exactly one).
inline ledger::IncomingTransaction row_named(const ledger::ParseResult& result,
                                             const std::string& merchant) {
    const auto rows = rows_named(result, merchant);
    EXPECT_EQ(rows.size(), 1u) << "merchant: " << merchant;
    return rows.empty() ? ledger::IncomingTransaction{} : rows.front();
}

/// The sentence a call throws as a validation error, or "" when it returns.
template <class Call>
std::string validation_sentence(Call&& call) {
    try {
        call();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

}  // namespace quorvanta::testing_support
