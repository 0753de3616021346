#include "ledger/importers/csv_reader.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

// Windows-1252 code points of the bytes 0x80 to 0x9F; 0 marks the five unassigned bytes.
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string decode_export_text(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) {
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        return std::string(bytes);
    }
    std::u32string decoded;
    decoded.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b >= 0x80 && b <= 0x9F) {
            const char32_t c = CP1252_HIGH[b - 0x80];
            if (c == 0) {
                throw ValidationError("The file is neither UTF-8 nor Windows-1252 text.");
            }
            decoded.push_back(c);
        } else {
            decoded.push_back(b);
        }
    }
    return text::from_u32(decoded);
}

bool CsvReader::next(std::vector<std::string>& record) {
    record.clear();
    if (pos_ >= text_.size()) return false;
    enum class State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
    State state = State::START_RECORD;
    std::string field;
    auto end_line = [&](char c) {
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    };
    while (pos_ < text_.size()) {
        const char c = text_[pos_++];
        switch (state) {
            case State::START_RECORD:
                if (is_line_end(c)) {
                    end_line(c);
                    return true;
                }
                [[fallthrough]];
            case State::START_FIELD:
                if (c == '"') {
                    state = State::IN_QUOTED;
                } else if (c == ',') {
                    record.emplace_back();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    record.emplace_back();
                    end_line(c);
                    return true;
                } else {
                    field.push_back(c);
                    state = State::IN_FIELD;
                }
                break;
            case State::IN_FIELD:
                if (c == ',') {
                    record.push_back(std::move(field));
                    field.clear();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    record.push_back(std::move(field));
                    end_line(c);
                    return true;
                } else {
                    field.push_back(c);
                }
                break;
            case State::IN_QUOTED:
                if (c == '"') {
                    state = State::QUOTE_IN_QUOTED;
                } else {
                    field.push_back(c);
                }
                break;
            case State::QUOTE_IN_QUOTED:
                if (c == '"') {
                    field.push_back('"');
                    state = State::IN_QUOTED;
                } else if (c == ',') {
                    record.push_back(std::move(field));
                    field.clear();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    record.push_back(std::move(field));
                    end_line(c);
                    return true;
                } else {
                    field.push_back(c);
                    state = State::IN_FIELD;
                }
                break;
        }
    }
    record.push_back(std::move(field));
    return true;
}

std::string normalize_header(std::string_view cell) {
    const std::string lowered = text::lower(text::trim(cell));
    std::string out;
    bool in_run = false;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (in_run && !out.empty()) out.push_back('_');
            in_run = false;
            out.push_back(c);
        } else {
            in_run = true;
        }
    }
    return out;
}

CsvHeader::CsvHeader(const std::vector<std::string>& record) {
    for (std::size_t i = 0; i < record.size(); ++i) {
        std::string name = normalize_header(record[i]);
        if (!name.empty()) index_[std::move(name)] = i;
    }
}

bool CsvHeader::has(std::string_view name) const { return index_.contains(name); }

std::optional<std::string> CsvHeader::first_of(const std::vector<std::string_view>& names) const {
    for (std::string_view name : names) {
        if (has(name)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> CsvHeader::cell(const std::vector<std::string>& record,
                                           std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end() || it->second >= record.size()) return std::nullopt;
    return record[it->second];
}

}  // namespace quorvanta::ledger
