#pragma once
// Small receipt files of each kind and a profile to seed receipts into.

#include <cstdint>
#include <functional>
#include <string>

#include "core/db.hpp"
#include "core/errors.hpp"

namespace quorvanta::testing_support {

inline std::string png_bytes(std::string body = "pixels") {
    return std::string("\x89PNG\r\n\x1A\n", 8) + body +
           std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
}
inline std::string jpeg_bytes(std::string body = "jpeg") {
    return "\xFF\xD8\xFF" + body + "\xFF\xD9";
}
inline std::string pdf_bytes(std::string body = "body") {
    return "%PDF-1.4\n" + body + "\n%%EOF\n";
}
inline std::string webp_bytes(std::uint32_t declared_extra = 0) {
    std::string body = "WEBPVP8 data";
    const std::uint32_t size = static_cast<std::uint32_t>(4 + body.size() - 4) + declared_extra;
    std::string out = "RIFF";
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
    return out + body;
}

inline std::int64_t seed_transaction(Db& db, std::int64_t amount_cents, const std::string& date,
                                     const std::string& merchant,
                                     const std::string& source = "csv:bank.csv") {
    db.execute(R"sql(INSERT INTO transactions (posted_date, merchant, raw_description,
        amount_cents, source) VALUES (:d, :m, :m, :a, :s))sql",
               {{":d", date}, {":m", merchant}, {":a", amount_cents}, {":s", source}});
    return db.last_insert_rowid();
}

/// The owner's sentence that `f` throws, or empty text when it throws nothing.
inline std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

}  // namespace quorvanta::testing_support
