/*
 * Turns the bytes of an export into UTF-8 text and cuts that text into comma-separated records.
 * ExportText decodes first; CsvReader::next then reads one record per call, keeping its place in
 * pos_ between calls, while CellText settles for each cell whether it can stay a slice of the text
 * or must be copied. CsvHeader maps the normalised names of one record to positions, through which
 * the cells of later records are found. Cells are views, so the text and the record must stay
 * alive and unchanged while they are in use.
 */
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

// UTF-8 is tried first because almost any bytes would also pass as Windows-1252. Just one of the
// two members gets filled: decoded_ stays unset for UTF-8 input, which is how text() knows to
// return the borrowed view.
ExportText::ExportText(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) {
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        view_ = bytes;
        return;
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
            // Outside 0x80 to 0x9F a Windows-1252 byte equals its code point: 0xE9 becomes U+00E9,
            // which takes two bytes in UTF-8.
            decoded.push_back(b);
        }
    }
    decoded_ = text::from_u32(decoded);
}

namespace {

// The text of the cell being read: a slice of the text for as long as it is one, else a copy in
// the record's own store.
class CellText {
public:
    CellText(std::string_view text, std::deque<std::string>& store) : text_(text), store_(store) {}

    void start(std::size_t at) {
        begin_ = end_ = at;
        changed_ = nullptr;
    }
    // The character at `at` belongs to the cell; one that does not follow the last one taken
    // (a quote or a dropped character lies between) makes the cell a copy.
    void take(std::size_t at) {
        const char c = text_[at];
        if (is_dropped(c)) {
            // A slice cannot skip a character in its middle, so what was taken so far is copied
            // and later characters are appended to the copy.
            change();
        } else if (changed_ != nullptr) {
            changed_->push_back(c);
        } else if (end_ == at) {
            ++end_;
        } else {
            // In "a""b" the slice covers a when the second inner quote arrives one position too
            // far on; a is copied, then the quote and b are appended, giving a"b.
            change();
            changed_->push_back(c);
        }
    }
    std::string_view view() const {
        // The view of a copy points into the string's buffer, which a later push_back may move, so
        // it must be taken only once the cell is complete.
        return changed_ != nullptr ? std::string_view(*changed_)
                                   : text_.substr(begin_, end_ - begin_);
    }

private:
    // NUL and the other C0 control characters but tab are no text of the cell.
    static bool is_dropped(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }
    void change() {
        if (changed_ == nullptr) {
            // Adding to the end of a deque leaves its existing strings in place, so the views of
            // cells already finished stay valid.
            changed_ = &store_.emplace_back(text_.substr(begin_, end_ - begin_));
        }
    }

    std::string_view text_;
    std::deque<std::string>& store_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string* changed_ = nullptr;
};

}  // namespace

// A state machine over single characters that stops after one line end or at the end of the text.
// The record is cleared first, so one object can be reused for the whole file, but views into its
// previous copies end with that.
bool CsvReader::next(CsvRecord& record) {
    record.cells_.clear();
    record.changed_.clear();
    record.too_wide_ = false;
    // Text that ends in a line end yields no extra record: after "a\n" the second call returns
    // false.
    if (pos_ >= text_.size()) return false;
    enum class State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
    State state = State::START_RECORD;
    CellText cell(text_, record.changed_);
    // Past the cap nothing more is kept, however long the record runs on.
    auto finish_cell = [&] {
        if (record.too_wide_) return;
        // Tested before the push, so a record of exactly 1000 cells is kept and the 1001st cell
        // trips the cap.
        if (record.cells_.size() == MAX_CSV_CELLS) {
            record.too_wide_ = true;
            record.cells_.clear();
            // This destroys the string that `cell` may still point to, which is why takes and
            // views are skipped while too_wide_ is set. The scan itself goes on, so the next call
            // starts at a true record boundary.
            record.changed_.clear();
            return;
        }
        record.cells_.push_back(cell.view());
    };
    auto end_line = [&](char c) {
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    };
    while (pos_ < text_.size()) {
        const std::size_t at = pos_;
        const char c = text_[pos_++];
        switch (state) {
            case State::START_RECORD:
                // Only an entirely empty line ends here and gets no cells; a line holding just ""
                // gives one empty cell.
                if (is_line_end(c)) {
                    end_line(c);
                    return true;
                }
                [[fallthrough]];
            case State::START_FIELD:
                if (c == '"') {
                    // The slice begins after the opening quote, so a quoted field without doubled
                    // quotes needs no copy.
                    cell.start(pos_);
                    state = State::IN_QUOTED;
                } else if (c == ',') {
                    cell.start(at);
                    finish_cell();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    cell.start(at);
                    finish_cell();
                    end_line(c);
                    return true;
                } else {
                    cell.start(at);
                    if (!record.too_wide_) cell.take(at);
                    state = State::IN_FIELD;
                }
                break;
            case State::IN_FIELD:
                if (c == ',') {
                    finish_cell();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    finish_cell();
                    end_line(c);
                    return true;
                } else if (!record.too_wide_) {
                    cell.take(at);
                }
                break;
            case State::IN_QUOTED:
                if (c == '"') {
                    state = State::QUOTE_IN_QUOTED;
                } else if (!record.too_wide_) {
                    cell.take(at);
                }
                break;
            case State::QUOTE_IN_QUOTED:
                if (c == '"') {
                    // A doubled quote: the second stands for the quote, the first is left out.
                    if (!record.too_wide_) cell.take(at);
                    state = State::IN_QUOTED;
                } else if (c == ',') {
                    finish_cell();
                    state = State::START_FIELD;
                } else if (is_line_end(c)) {
                    finish_cell();
                    end_line(c);
                    return true;
                } else {
                    // Text after the closing quote continues as an unquoted field, where quotes
                    // are literal: "ab"c"d gives abc"d.
                    if (!record.too_wide_) cell.take(at);
                    state = State::IN_FIELD;
                }
                break;
        }
    }
    // Text ending in a comma still has one empty cell to come; without the restart, "a," would
    // give a twice.
    if (state == State::START_FIELD) cell.start(pos_);
    finish_cell();
    return true;
}

std::string normalize_header(std::string_view cell) {
    const std::string lowered = text::lower(text::trim(cell));
    std::string out;
    bool in_run = false;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The underscore is written only when a kept character follows a run, so none can lead
            // or trail: " Debit / Credit: " gives "debit_credit".
            if (in_run && !out.empty()) out.push_back('_');
            in_run = false;
            out.push_back(c);
        } else {
            in_run = true;
        }
    }
    return out;
}

// A record without cells counts as blank, and so does one that was too wide, so too_wide() has to
// be asked first where the difference matters.
bool is_blank_record(const CsvRecord& record) {
    for (const std::string_view cell : record.cells()) {
        if (cell.empty()) continue;
        const auto first = static_cast<unsigned char>(cell.front());
        // Most cells start with a visible character: only the rest need trimming to tell.
        if (first > 0x20 && first < 0x7f) return false;
        if (!text::trim(cell).empty()) return false;
    }
    return true;
}

CsvHeader::CsvHeader(const CsvRecord& record) {
    for (std::size_t i = 0; i < record.size(); ++i) {
        std::string name = normalize_header(record[i]);
        if (!name.empty()) index_[std::move(name)] = i;
    }
}

bool CsvHeader::has(std::string_view name) const { return index_.contains(name); }

// The order of `names` sets the priority, not the order of the columns. Names must be given in
// normalised form.
std::optional<std::string> CsvHeader::first_of(const std::vector<std::string_view>& names) const {
    for (std::string_view name : names) {
        if (has(name)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string_view> CsvHeader::cell(const CsvRecord& record,
                                                std::string_view name) const {
    const auto it = index_.find(name);
    // Rows may be shorter than the header, and operator[] does not check its index.
    if (it == index_.end() || it->second >= record.size()) return std::nullopt;
    return record[it->second];
}

}  // namespace quorvanta::ledger
