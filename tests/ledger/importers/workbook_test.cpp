/*
 * Builds small .xlsx archives in a temporary folder with libzip and checks what the workbook code
 * reads from them. The cell helpers write XML fragments, row() and workbook() wrap them into
 * sheets and package members, and zip_bytes() turns the members into archive bytes. Those bytes go
 * to parse_legacy_workbook for the ledger rows, to parse_file for the choice of account and
 * source, or straight to XlsxReader for size limits and number text. Cell references, shared
 * string indexes and style indexes have to agree between the fragments and the workbook around
 * them.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/importers/legacy_workbook.hpp"
#include "ledger/importers/xlsx_reader.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Zips the members (deflated) and returns the archive's bytes.
std::string zip_bytes(const Members& members) {
    // The archive is written to disk and read back. Its bytes are copied into the returned string,
    // so nothing refers to the folder once this object goes out of scope.
    TempDir dir;
    const auto path = (dir.path() / "book.xlsx").string();
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : members) {
        // The last argument 0 leaves the buffer owned by the caller. libzip reads it when the
        // archive is closed, so members must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0) << name;
    }
    // Closing is what writes the archive, so it has to come before the file is opened for reading.
    EXPECT_EQ(zip_close(archive), 0);
    // Binary mode keeps the platform from translating line ends inside compressed data.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const char* const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves two purposes: the namespace behind the r: prefix in the workbook part, and the beginning
// of each relationship Type string.
const char* const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A workbook of these sheets (title, the rows inside sheetData), the shared strings and three
// cell styles: 0 general, 1 the built-in short date, 2 a custom "mm/dd/yy" format.
std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets,
                     const std::vector<std::string>& shared) {
    // The sheet list and the relationships are built side by side, because a sheet is found by
    // following its r:id to the relationship with the same Id.
    std::string sheet_list, rels, strings;
    Members members;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // Numbers start at 1: sheets[0] becomes rId1 and worksheets/sheet1.xml. The title does not
        // affect the member name.
        const std::string n = std::to_string(i + 1);
        sheet_list +=
            "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + REL_NS +
                "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        members.emplace_back("xl/worksheets/sheet" + n + ".xml",
                             std::string("<worksheet xmlns=\"") + MAIN_NS + "\"><sheetData>" +
                                 sheets[i].second + "</sheetData></worksheet>");
    }
    // The letter suffix keeps this id clear of the numbered sheet ids.
    rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + REL_NS +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    // This target is absolute within the package, while the other targets are relative to xl/, so
    // the reader has to resolve both forms.
    rels += std::string("<Relationship Id=\"rIdT\" Type=\"") + REL_NS +
            "/styles\" Target=\"/xl/styles.xml\"/>";
    // A string that begins with <r> goes in as ready-made rich text runs; other strings are
    // wrapped in a single <t>. Nothing is escaped, so callers must pass text that is valid inside
    // XML.
    for (const auto& s : shared)
        strings += s.starts_with("<r>") ? "<si>" + s + "</si>" : "<si><t>" + s + "</t></si>";
    members.emplace_back(
        "[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    members.emplace_back("_rels/.rels",
                         "<Relationships "
                         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"" +
                             std::string(REL_NS) +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    members.emplace_back("xl/workbook.xml", std::string("<workbook xmlns=\"") + MAIN_NS +
                                                "\" xmlns:r=\"" + REL_NS + "\"><sheets>" +
                                                sheet_list + "</sheets></workbook>");
    members.emplace_back("xl/_rels/workbook.xml.rels",
                         "<Relationships "
                         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                             rels + "</Relationships>");
    members.emplace_back("xl/sharedStrings.xml",
                         std::string("<sst xmlns=\"") + MAIN_NS + "\">" + strings + "</sst>");
    // A cell's style is a position in cellXfs, counted from 0. Style 2 therefore leads to the
    // third xf, then to numFmtId 164, then to the date format declared above it.
    members.emplace_back(
        "xl/styles.xml",
        std::string("<styleSheet xmlns=\"") + MAIN_NS +
            "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"mm/dd/yy;@\"/>"
            "</numFmts><cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>"
            "<xf numFmtId=\"164\"/></cellXfs></styleSheet>");
    return zip_bytes(members);
}

// With no t attribute the value is a plain number. Whether it is a date depends on the style
// alone, so the default style 0 leaves 45352 an ordinary number.
std::string number(const std::string& ref, const std::string& value, int style = 0) {
    return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\"><v>" + value + "</v></c>";
}
// The index counts from 0 into the strings given to workbook(), so their order must not change
// without changing the cells.
std::string shared(const std::string& ref, int index) {
    return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}
// Keeps the text in the cell itself, without going through the shared strings.
std::string inline_text(const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
}
// The number is written out, so a sheet can leave rows out, as March does with row 8.
std::string row(int n, const std::string& cells) {
    return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>";
}

// Entry 0 is split into two runs that must be joined to "Corner Store". Entry 8 is used only on
// sheets that should be ignored, so its text in a result would show that one of them was read.
const std::vector<std::string> SHARED = {"<r><t>Corner </t></r><r><t>Store</t></r>",
                                         "Groceries",
                                         "Milk",
                                         "Payroll",
                                         "Hardware",
                                         "Stamps",
                                         "Broken",
                                         "Cafe",
                                         "Not a month sheet"};

std::string march_workbook() {
    const std::string march =
        row(2, number("A2", "45352", 1) + shared("B2", 0) + shared("C2", 1) + shared("D2", 2) +
                   number("E2", "12.5") + number("G2", "45352", 1) + shared("H2", 3) +
                   number("I2", "2000")) +
        row(3, number("E3", "0.01")) +
        row(4, number("A4", "45384", 1) + shared("B4", 4) + inline_text("E4", "$8.00")) +
        row(5, inline_text("A5", "3/15/2024") + shared("D5", 5) +
                   "<c r=\"E5\"><f>SUM(1,2)</f><v>3</v></c>") +
        row(6, number("A6", "45352", 1) + shared("B6", 6) + inline_text("E6", "abc")) +
        row(7, number("A7", "45360.75", 2) + shared("B7", 7) +
                   "<c r=\"C7\" t=\"str\"><f>\"Din\"&amp;\"ing\"</f><v>Dining</v></c>" +
                   number("E7", "4.25") + inline_text("F7", "column F is not read")) +
        row(9, number("G9", "45352", 1) + number("I9", "0")) +
        row(10, number("A10", "45000") + inline_text("B10", "Plain") + number("E10", "1"));
    // A row that would be accepted on a month sheet, so the sheets below can be ignored only
    // because of their titles: no month 13, no one-digit month, and no 1999.
    const std::string other =
        row(2, number("A2", "45352", 1) + shared("B2", 8) + number("E2", "5"));
    return workbook({{"2024-03", march},
                     {"Summary", other},
                     {"2024-13", other},
                     {"1999-12", other},
                     {"2024-3", other}},
                    SHARED);
}

}  // namespace

TEST(Workbook, ReadsBothSidesOfEachMonthSheet) {
    const auto result = parse_legacy_workbook(march_workbook());
    std::vector<std::string> rows;
    for (const auto& r : result.transactions) {
        rows.push_back(r.external_id + " " + r.posted_date + " " + r.merchant + " " +
                       std::to_string(r.amount_cents) + " " + r.category.value_or("-") + " " +
                       (r.notes.empty() ? "-" : r.notes));
    }
    // The id is made of sheet, side and row number, so row 2 gives both expense:2 and income:2.
    // Costs turn negative, 12.5 becoming -1250, and income gets the category Income. Stamps has no
    // merchant cell, so its note serves as the name.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "legacy:2024-03:expense:2 2024-03-01 Corner Store -1250 Groceries Milk",
                        "legacy:2024-03:income:2 2024-03-01 Payroll 200000 Income -",
                        "legacy:2024-03:expense:4 2024-04-02 Hardware -800 - -",
                        "legacy:2024-03:expense:5 2024-03-15 Stamps -300 - Stamps",
                        "legacy:2024-03:expense:7 2024-03-09 Cafe -425 Dining -",
                    }));
    // Four warnings and four skips are not the same rows. Row 4 is warned about but kept, while
    // the one-cent row 3 is skipped without a warning.
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "2024-03 row 4 expense: date 2024-04-02 is outside its sheet",
                  "2024-03 row 6 expense: invalid amount 'abc': Amount must be a valid number.",
                  "2024-03 row 9 income: amount is zero",
                  "2024-03 row 10 expense: invalid date 45000",
              }));
    // The one-cent placeholder and the three failed sides.
    EXPECT_EQ(result.skipped, 4);
    for (const auto& r : result.transactions) {
        EXPECT_EQ(r.account, "Legacy workbook") << r.external_id;
        EXPECT_EQ(r.source, "workbook:expenses.xlsx") << r.external_id;
        EXPECT_EQ(r.raw_description, r.merchant) << r.external_id;
        EXPECT_EQ(r.reporting_kind, "auto") << r.external_id;
        EXPECT_EQ(r.identity_key, "") << r.external_id;
    }
}

TEST(Workbook, UnnamedSidesGetPlaceholderNames) {
    // Data starts in row 1 here and is read, so no heading row is assumed.
    const std::string rows =
        row(1, number("A1", "45352", 1) + number("E1", "2") + number("G1", "45353", 1) +
                   number("I1", "-3")) +
        row(2, number("A2", "45352", 1) + shared("C2", 0) + number("E2", "0.01"));
    // The source keeps only what follows the last backslash of a Windows path.
    const auto result = parse_legacy_workbook(workbook({{"2024-03", rows}}, {"Fees"}),
                                              "C:\\Users\\me\\Budget.xlsm");
    ASSERT_EQ(result.transactions.size(), 3u);
    EXPECT_EQ(result.transactions[0].merchant, "Unknown merchant");
    EXPECT_EQ(result.transactions[1].merchant, "Unknown income");
    EXPECT_EQ(result.transactions[1].amount_cents, 300);  // income is positive whatever the sign
    // A one-cent cost with a category is a real row, not a placeholder.
    EXPECT_EQ(result.transactions[2].amount_cents, -1);
    EXPECT_EQ(result.transactions[2].source, "workbook:Budget.xlsm");
    EXPECT_EQ(result.skipped, 0);
}

TEST(Workbook, AChosenInstitutionOrLabelRewritesAccountAndSource) {
    const std::string bytes = march_workbook();
    const auto plain = parse_file("expenses.xlsx", bytes);
    EXPECT_EQ(plain.transactions[0].source, "workbook:expenses.xlsx");
    EXPECT_EQ(plain.transactions[0].account, "Legacy workbook");

    // The upper-case extension still selects the workbook parser. A chosen institution replaces
    // the workbook prefix of the source and the label is trimmed, but the external ids stay as
    // they were, so the rows are still recognised as the same.
    const auto chosen = parse_file("uploads/expenses.XLSX", bytes, "discover", "  Joint Card ");
    ASSERT_EQ(chosen.transactions.size(), plain.transactions.size());
    EXPECT_EQ(chosen.transactions[0].source, "discover:expenses.XLSX");
    EXPECT_EQ(chosen.transactions[0].account, "Joint Card");
    EXPECT_EQ(chosen.transactions[0].external_id, plain.transactions[0].external_id);
    EXPECT_EQ(chosen.warnings, plain.warnings);

    const auto labelled = parse_file("expenses.xlsx", bytes, "", "Cash");
    EXPECT_EQ(labelled.transactions[0].source, "workbook:expenses.xlsx");
    EXPECT_EQ(labelled.transactions[0].account, "Cash");
}

TEST(Workbook, RefusesFilesThatAreNotReadableWorkbooks) {
    const char* const unreadable = "The workbook could not be read as an .xlsx file.";
    // Empty input, plain text, a zip without a workbook part and cut-off XML all end in one
    // sentence, so a library's own error text does not reach the user.
    const std::pair<std::string, std::string> cases[] = {
        {"", unreadable},
        {"Date,Store\n", unreadable},
        {zip_bytes({{"hello.txt", "not a workbook"}}), unreadable},
        {zip_bytes({{"xl/workbook.xml", "<workbook><sheets>"}}), unreadable},
    };
    for (const auto& [bytes, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { parse_legacy_workbook(bytes); }), sentence)
            << "input bytes: " << bytes.size();
    }
    // A well-formed workbook without sheets is not an error, even with no relationships, strings
    // or styles in the archive.
    EXPECT_EQ(
        parse_legacy_workbook(zip_bytes({{"xl/workbook.xml", "<workbook/>"}})).transactions.size(),
        0u);
}

TEST(Workbook, CapsWhatAMemberMayInflateTo) {
    // Seventeen mebibytes of blanks deflate to a few kilobytes.
    const std::string padded = row(1, number("A1", "45352", 1)) + std::string(17u << 20, ' ');
    const std::string bytes = workbook({{"2024-03", padded}}, {});
    // The archive itself is small, so the refusal below has to come from the inflated size.
    EXPECT_LT(bytes.size(), 200000u);
    EXPECT_EQ(validation_sentence([&] { parse_legacy_workbook(bytes); }),
              "The workbook is too large to read.");

    const std::string small = workbook({{"2024-03", row(1, number("A1", "1"))}}, {});
    // This workbook is far smaller than the second limit of 1 MiB, so the limit of 64 is what
    // refuses it. The constructor throws, before a sheet is asked for.
    EXPECT_EQ(validation_sentence([&] {
                  XlsxReader(small, XlsxLimits{64, 1u << 20});
              }),
              "The workbook is too large to read.");
}

TEST(Workbook, NumbersReadInTheirShortestRoundTripText) {
    // The stored text is parsed to a double and written anew: 1E-4 becomes 0.0001, while 0.00001
    // goes to exponent form. Whole values keep a ".0", and 0.30000000000000004 needs all its
    // digits because 0.3 is a different double.
    const std::pair<const char*, const char*> cases[] = {
        {"12.5", "12.5"},
        {"45000.0", "45000.0"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"0.00001", "1e-05"},
        {"1E-4", "0.0001"},
        {"1E16", "1e+16"},
        {"1.5E15", "1500000000000000.0"},
        {"-0.0", "-0.0"},
    };
    std::string cells;
    int column = 0;
    for (const auto& [stored, text] : cases) {
        // Cells run from A1 to H1 for the eight cases. A single letter names the column, so more
        // than 26 cases would need another scheme.
        cells += number(std::string(1, static_cast<char>('A' + column++)) + "1", stored);
    }
    const std::string bytes = workbook({{"Numbers", row(1, cells)}}, {});
    XlsxReader reader(bytes);
    const SheetCells sheet = reader.read_sheet(0, 26);
    column = 0;
    for (const auto& [stored, text] : cases) {
        // The sheet is asked for by index 0, but rows and columns count from 1, so the increment
        // comes before the lookup and A1 is at(1).at(1).
        const CellValue& cell = sheet.at(1).at(++column);
        EXPECT_EQ(cell.type, CellValue::Type::REAL) << "stored: " << stored;
        EXPECT_EQ(cell.text, text) << "stored: " << stored;
    }
}

TEST(Workbook, TextCellsKeepNoControlCharacters) {
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and "ce" would become part of it. The inline and the shared text each carry a control
    // character to be removed; the tab in the shared one must survive.
    const std::string sheet = row(2, number("A2", "45352", 1) + shared("B2", 0) +
                                         inline_text("C2",
                                                     "Gro\x01"
                                                     "ceries") +
                                         number("E2", "4"));
    const auto result =
        parse_legacy_workbook(workbook({{"2024-03", sheet}}, {"Corner\x1f Store\tA"}));
    ASSERT_EQ(result.transactions.size(), 1u);
    EXPECT_EQ(result.transactions[0].merchant, "Corner Store\tA");
    EXPECT_EQ(result.transactions[0].category, "Groceries");
}
