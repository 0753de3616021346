/*
 * Opens an .xlsx workbook held in memory with libzip and pugixml and turns its worksheets into
 * typed cells. The constructor follows the relationships from the package root to the workbook
 * part, then collects the worksheet list, the shared strings, the date styles and the date system
 * in Impl. read_sheet parses one worksheet on demand and resolves its cells against those tables,
 * so they must be loaded first. Archive members are all read through read_member, which charges
 * them to one running byte total. Archives or XML that cannot be read, and exceeded limits,
 * surface as ValidationError.
 */
#include "ledger/importers/xlsx_reader.hpp"

#include <zip.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <pugixml.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

const char* const UNREADABLE = "The workbook could not be read as an .xlsx file.";
const char* const TOO_LARGE = "The workbook is too large to read.";

// The size of an Excel sheet: the last column is XFD and the last row 1048576. References beyond
// either are not accepted.
constexpr int MAX_COLUMN = 16384;
constexpr std::int64_t MAX_ROW = 1048576;

// Drops a namespace prefix, since a writer may choose its own: "x:row" and "row" both give "row".
std::string_view local_name(const char* name) {
    const std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Returns the first matching direct child, or a null node. pugixml lookups on a null node give
// empty results, so calls can be nested without a check at each level.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (const auto& c : node.children()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    }
    return {};
}

template <class OnChild>
void each_child(const pugi::xml_node& node, std::string_view name, OnChild&& on_child) {
    for (const auto& c : node.children()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == name) on_child(c);
    }
}

// Finds "r:id" when asked for "id", whatever prefix the workbook binds to the relationships
// namespace.
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) {
    for (const auto& a : node.attributes()) {
        if (local_name(a.name()) == name) return a;
    }
    return {};
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A relationship target resolved against the folder of the part that names it.
std::string resolve_part(std::string_view folder, std::string_view target) {
    // A leading slash means the package root; otherwise the target starts at `folder`.
    // "xl/worksheets/" with "../styles.xml" gives "xl/styles.xml".
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(folder) + std::string(target);
    std::vector<std::string> parts;
    for (auto& piece : text::split(joined, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." above the root is dropped, so the result stays a plain path inside the
            // archive.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(piece));
    }
    std::string out;
    for (const auto& piece : parts) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

// Keeps the trailing slash so that a target can be appended directly; a part at the root gives "".
std::string folder_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part gives "_rels/.rels", the
// relationships of the package itself.
std::string rels_part_of(std::string_view part) {
    const auto slash = part.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return folder_of(part) + "_rels/" + std::string(name) + ".rels";
}

// `target` is already resolved to a path from the archive root. `type` is a long URI that callers
// match by its ending.
struct Relationship {
    std::string type;
    std::string target;
};

// Text of a string item: its own <t> and the <t> of each rich-text run; phonetic runs are left out.
std::string string_item_text(const pugi::xml_node& item) {
    std::string out;
    for (const auto& c : item.children()) {
        if (c.type() != pugi::node_element) continue;
        const auto name = local_name(c.name());
        if (name == "t") {
            out += c.text().get();
        } else if (name == "r") {
            each_child(c, "t", [&](const pugi::xml_node& t) { out += t.text().get(); });
        }
    }
    return out;
}

// Number formats that show a date or a time: the first section, once quoted text, escaped
// characters and bracketed codes (colours, conditions, locales) are removed, holds a d, m, y,
// h or s.
bool is_date_format_code(std::string_view code) {
    std::string kept;
    bool quoted = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // Quoted text may hold the very letters searched for: in `0 "days"` the d, y and s must
        // not make the number a date.
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            // Later sections format negative, zero or text values and do not decide.
            break;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal text or padding
        } else if (c == '[') {
            // Bracketed codes must go because "[Red]" holds a d. "[$-409]m/d/yy" leaves "m/d/yy",
            // which is a date. An unclosed bracket ends the scan with what was kept so far.
            const auto close = code.find(']', i);
            if (close == std::string_view::npos) break;
            i = close;  // elapsed-time codes ([h]) are durations, not dates
        } else {
            kept.push_back(c);
        }
    }
    if (text::iequals_ascii(kept, "general")) return false;
    return kept.find_first_of("dmyhsDMYHS") != std::string::npos;
}

// Number format ids that the file format reserves for dates and times. They need no numFmt entry
// in the workbook, so load_styles falls back to this test.
bool is_builtin_date_format(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// The whole text must be one integer in range: "", " 12", "12a", "1.0" and an overflowing number
// all give nothing.
std::optional<long long> to_integer(std::string_view s) {
    long long value = 0;
    const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
    if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<double> to_double(std::string_view s) {
    const std::string trimmed = text::trim(s);
    double value = 0;
    const char* begin = trimmed.data();
    const char* end = trimmed.data() + trimmed.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
    if (begin != end && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

// The calendar date of a serial day number, as spreadsheets count them (the 1900 system keeps
// its fictitious 29 February 1900 between serials 59 and 61).
std::optional<std::string> serial_date(double serial, bool date1904) {
    // std::from_chars also reads "inf" and "nan", and the bounds keep the cast to whole days below
    // in range.
    if (!std::isfinite(serial) || serial < -700000 || serial > 3000000) return std::nullopt;
    using namespace std::chrono;
    double whole = std::floor(serial);
    // Rounds the time to the millisecond so that floating-point error just below midnight lands on
    // the right day: 45000.9999999999 rounds to a full 86400000 ms and counts as day 45001.
    const double milliseconds = std::round((serial - whole) * 86400000.0);
    if (milliseconds >= 86400000.0) whole += 1;
    // With the epoch at 1899-12-30, serial 61 is 1 March 1900 as it should be, but serials before
    // the fictitious day come out one day early. Serial 1 becomes 2 and gives 1 January 1900; 59
    // becomes 60 and gives 28 February. Serial 60 itself, a day that never was, also gives 28
    // February.
    if (!date1904 && serial >= 0 && serial < 60) whole += 1;
    const sys_days epoch =
        date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
    const year_month_day ymd{epoch + days{static_cast<long>(whole)}};
    const int y = static_cast<int>(ymd.year());
    // The serial bounds are wider than the years a four-digit date can hold, so the year is
    // checked as well.
    if (y < 1 || y > 9999) return std::nullopt;
    return format_date(y, static_cast<int>(static_cast<unsigned>(ymd.month())),
                       static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// "B12" to column 2 and row 12; columns or rows absent from the reference stay as they were.
bool parse_reference(std::string_view ref, int& column, std::int64_t& row) {
    std::size_t i = 0;
    int col = 0;
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        // Clearing bit 0x20 turns an ASCII lower-case letter into its capital.
        const char c = static_cast<char>(ref[i] & ~0x20);
        // Base 26 without a zero digit: A is 1 and Z is 26, so "AB" is 1 * 26 + 2 = 28.
        col = col * 26 + (c - 'A' + 1);
        // Checked at each letter so that a long run of letters cannot overflow `col`.
        if (col > MAX_COLUMN) return false;
        ++i;
    }
    if (col == 0 || i == ref.size()) return false;
    const auto r = to_integer(ref.substr(i));
    if (!r || *r < 1 || *r > MAX_ROW) return false;
    // Both outputs are set only once the whole reference is valid; read_sheet relies on its
    // running column surviving a failure.
    column = col;
    row = *r;
    return true;
}

}  // namespace

struct XlsxReader::Impl {
    XlsxLimits limits;
    // Bytes inflated over the reader's whole life. Reading the same sheet twice counts it twice.
    std::uint64_t inflated = 0;
    zip_t* zip = nullptr;
    std::vector<std::pair<std::string, std::string>> sheets;  // title, part
    std::vector<std::string> shared_strings;
    // One entry per cellXfs record, in file order; a cell's `s` attribute is the index.
    std::vector<bool> date_styles;
    bool date1904 = false;

    ~Impl() {
        // Closes the archive without writing anything. It also runs when the XlsxReader
        // constructor throws after opening the archive, because impl_ is already built by then.
        if (zip) zip_discard(zip);
    }

    // A member's bytes, or std::nullopt when the archive has no such member. Reads at most the
    // limit plus one byte whatever size the archive claims.
    std::optional<std::string> read_member(const std::string& name) {
        const zip_int64_t index = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return std::nullopt;
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
        // A member that is listed but cannot be opened is an error, unlike an absent one, which
        // callers may accept.
        if (!file) throw ValidationError(UNREADABLE);
        std::string out;
        char buffer[65536];
        while (true) {
            const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
            if (n < 0) {
                zip_fclose(file);
                throw ValidationError(UNREADABLE);
            }
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            inflated += static_cast<std::uint64_t>(n);
            // Checked after each chunk rather than at the end, so an oversized member stops while
            // it is being inflated. A member of exactly the limit passes.
            if (out.size() > limits.member_bytes || inflated > limits.total_bytes) {
                zip_fclose(file);
                throw ValidationError(TOO_LARGE);
            }
        }
        zip_fclose(file);
        return out;
    }

    // Parses XML; pugixml expands no custom entities and loads no outside documents.
    static void parse(pugi::xml_document& doc, const std::string& xml) {
        // By default pugixml drops text made only of white space. The extra flag keeps it where it
        // is an element's only content, so a rich-text run holding a single space still separates
        // its neighbours.
        const auto result = doc.load_buffer(xml.data(), xml.size(),
                                            pugi::parse_default | pugi::parse_ws_pcdata_single);
        if (!result) throw ValidationError(UNREADABLE);
    }

    // Maps relationship ids to resolved targets. A part without a relationships member gives an
    // empty map, which leaves callers on their conventional paths.
    std::map<std::string, Relationship> relationships(const std::string& part) {
        std::map<std::string, Relationship> out;
        const auto xml = read_member(rels_part_of(part));
        if (!xml) return out;
        pugi::xml_document doc;
        parse(doc, *xml);
        each_child(child(doc, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
            out[r.attribute("Id").value()] = {
                r.attribute("Type").value(),
                resolve_part(folder_of(part), r.attribute("Target").value())};
        });
        return out;
    }

    std::string workbook_part() {
        for (const auto& [id, rel] : relationships("")) {
            // Only the ending is compared because the transitional and strict variants of the
            // format use different URI prefixes.
            if (ends_with(rel.type, "/officeDocument")) return rel.target;
        }
        return "xl/workbook.xml";
    }

    void load_shared_strings(const std::string& part) {
        const auto xml = read_member(part);
        if (!xml) return;
        pugi::xml_document doc;
        parse(doc, *xml);
        each_child(child(doc, "sst"), "si", [&](const pugi::xml_node& si) {
            // Every item takes a place, even an empty one, because cells refer to strings by
            // position.
            shared_strings.push_back(string_item_text(si));
        });
    }

    void load_styles(const std::string& part) {
        const auto xml = read_member(part);
        if (!xml) return;
        pugi::xml_document doc;
        parse(doc, *xml);
        const auto sheet = child(doc, "styleSheet");
        std::map<int, bool> custom;
        each_child(child(sheet, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
            // Collected before the cellXfs below, which look their ids up here. A custom code wins
            // over the built-in meaning of the same id.
            custom[f.attribute("numFmtId").as_int(-1)] =
                is_date_format_code(f.attribute("formatCode").value());
        });
        each_child(child(sheet, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
            const int id = xf.attribute("numFmtId").as_int(0);
            const auto it = custom.find(id);
            date_styles.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
        });
    }

    // Text cells keep no control characters but tab.
    static CellValue text_cell(std::string_view value) {
        return CellValue::of_text(without_control_characters(value));
    }

    CellValue cell_value(const pugi::xml_node& c) {
        const std::string type = c.attribute("t").value();
        const auto v = child(c, "v");
        const std::string raw = v ? v.text().get() : "";
        // Handled before the check for `v`, since an inline string keeps its text in `is` and
        // usually has no `v`.
        if (type == "inlineStr") {
            const auto is = child(c, "is");
            return is ? text_cell(string_item_text(is)) : CellValue::absent();
        }
        if (!v) return CellValue::absent();
        if (type == "s") {
            const auto index = to_integer(text::trim(raw));
            // An index outside the table makes the cell absent rather than failing the sheet.
            if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shared_strings.size()) {
                return CellValue::absent();
            }
            return text_cell(shared_strings[static_cast<std::size_t>(*index)]);
        }
        // "str" is the text result of a formula and "e" an error such as "#N/A"; both are kept as
        // text.
        if (type == "str" || type == "e") return text_cell(raw);
        if (type == "b") {
            return {CellValue::Type::BOOLEAN, text::trim(raw) == "1" ? "True" : "False"};
        }
        if (type == "d") {
            const std::string trimmed = text::trim(raw);
            // The length check makes the fixed offsets below valid. "2024-03-05T10:00:00" is cut
            // to "2024-03-05"; anything that is not a real date stays text.
            if (trimmed.size() >= 10) {
                const auto y = to_integer(trimmed.substr(0, 4));
                const auto m = to_integer(trimmed.substr(5, 2));
                const auto d = to_integer(trimmed.substr(8, 2));
                if (y && m && d && trimmed[4] == '-' && trimmed[7] == '-' &&
                    is_valid_date(static_cast<int>(*y), static_cast<int>(*m),
                                  static_cast<int>(*d))) {
                    return {CellValue::Type::DATE, trimmed.substr(0, 10)};
                }
            }
            return text_cell(raw);
        }
        // A number: a date when its style shows one.
        const std::string trimmed = text::trim(raw);
        // A cell without `s` uses style 0, and an index outside the table counts as not dated.
        const auto style = c.attribute("s").as_int(0);
        const bool dated = style >= 0 && static_cast<std::size_t>(style) < date_styles.size() &&
                           date_styles[static_cast<std::size_t>(style)];
        const auto number = to_double(trimmed);
        if (!number) return text_cell(raw);
        if (dated) {
            // A serial with no date in range falls through and is kept as a plain number.
            if (const auto date = serial_date(*number, date1904)) {
                return {CellValue::Type::DATE, *date};
            }
        }
        // Goes by the spelling and not the value: "42" is INTEGER, while "42.0", "1E3" and
        // integers too big for long long become REAL.
        if (const auto integer = to_integer(trimmed)) {
            return {CellValue::Type::INTEGER, std::to_string(*integer)};
        }
        return {CellValue::Type::REAL, text::shortest_number_text(*number)};
    }
};

XlsxReader::XlsxReader(std::string_view bytes, XlsxLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    if (bytes.empty()) throw ValidationError(UNREADABLE);
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, and libzip does not copy it either. `bytes` must
    // therefore outlive the reader, because read_sheet still inflates from it.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw ValidationError(UNREADABLE);
    }
    impl_->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!impl_->zip) {
        // The archive takes over the source only when opening succeeds; after a failure it must be
        // freed here.
        zip_source_free(source);
        throw ValidationError(UNREADABLE);
    }

    const std::string workbook = impl_->workbook_part();
    const auto xml = impl_->read_member(workbook);
    if (!xml) throw ValidationError(UNREADABLE);
    pugi::xml_document doc;
    Impl::parse(doc, *xml);
    const auto root = child(doc, "workbook");
    if (!root) throw ValidationError(UNREADABLE);
    // A missing workbookPr or attribute gives "", which selects the 1900 date system.
    const std::string date1904 = child(root, "workbookPr").attribute("date1904").value();
    impl_->date1904 = date1904 == "1" || text::iequals_ascii(date1904, "true");

    const auto rels = impl_->relationships(workbook);
    // The usual locations, used when the workbook's relationships name no other.
    std::string shared_part = "xl/sharedStrings.xml";
    std::string styles_part = "xl/styles.xml";
    for (const auto& [id, rel] : rels) {
        if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
        if (ends_with(rel.type, "/styles")) styles_part = rel.target;
    }
    each_child(child(root, "sheets"), "sheet", [&](const pugi::xml_node& sheet) {
        const auto rel = rels.find(attribute(sheet, "id").value());
        // Entries that are not worksheets, such as chart sheets, are left out, so sheet indexes
        // count worksheets only.
        if (rel == rels.end() || !ends_with(rel->second.type, "/worksheet")) return;
        impl_->sheets.emplace_back(sheet.attribute("name").value(), rel->second.target);
    });
    impl_->load_shared_strings(shared_part);
    impl_->load_styles(styles_part);
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
XlsxReader::~XlsxReader() = default;

// The position of a title is the index read_sheet takes.
std::vector<std::string> XlsxReader::sheet_titles() const {
    std::vector<std::string> titles;
    for (const auto& [title, part] : impl_->sheets) titles.push_back(title);
    return titles;
}

// Inflates and parses the worksheet anew on each call. An index past the last sheet throws
// std::out_of_range from at().
SheetCells XlsxReader::read_sheet(std::size_t index, int max_column) {
    SheetCells cells;
    const auto xml = impl_->read_member(impl_->sheets.at(index).second);
    if (!xml) throw ValidationError(UNREADABLE);
    pugi::xml_document doc;
    Impl::parse(doc, *xml);
    std::int64_t row_number = 0;
    each_child(child(child(doc, "worksheet"), "sheetData"), "row", [&](const pugi::xml_node& row) {
        const auto r = to_integer(row.attribute("r").value());
        // A row without a usable number follows the one before it: after row 5 it is row 6.
        row_number = r && *r >= 1 && *r <= MAX_ROW ? *r : row_number + 1;
        if (row_number > MAX_ROW) return;
        int column = 0;
        each_child(row, "c", [&](const pugi::xml_node& c) {
            std::int64_t cell_row = row_number;
            // A readable reference wins over the enclosing row, so "B12" goes to row 12 wherever
            // it stands. Otherwise the cell takes the next column of the current row.
            if (!parse_reference(c.attribute("r").value(), column, cell_row)) ++column;
            // Returns from this cell only. `column` has already moved, so later cells without a
            // reference still count on from the right place.
            if (column < 1 || column > max_column) return;
            CellValue value = impl_->cell_value(c);
            // Blank cells are not stored, and a repeated reference keeps its last non-blank value.
            if (!value.is_absent()) cells[cell_row][column] = std::move(value);
        });
    });
    return cells;
}

}  // namespace quorvanta::ledger
