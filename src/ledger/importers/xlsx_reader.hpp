#pragma once
/// A reader of cell values from .xlsx/.xlsm workbooks (libzip and pugixml): shared and inline
/// strings, numbers, booleans, errors, cached formula results, and date-formatted numbers as dates.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/importers/import_rules.hpp"

namespace quorvanta::ledger {

/// Caps on what a workbook may inflate to: each member read, and all members together.
struct XlsxLimits {
    std::uint64_t member_bytes = 16u << 20;
    std::uint64_t total_bytes = 64u << 20;
};

/// Cells of one sheet: row number (from 1) to column number (A = 1) to value.
using SheetCells = std::map<std::int64_t, std::map<int, CellValue>>;

class XlsxReader {
public:
    /*
    ** Opens a workbook held in `bytes`, which must outlive the reader, and reads its sheet list,
    ** shared strings and cell styles. Throws ValidationError when the bytes are not a readable
    ** workbook or a member is larger than the limits allow.
    */
    explicit XlsxReader(std::string_view bytes, XlsxLimits limits = {});
    ~XlsxReader();
    XlsxReader(const XlsxReader&) = delete;
    XlsxReader& operator=(const XlsxReader&) = delete;

    /// The worksheet titles in workbook order (chart sheets left out).
    std::vector<std::string> sheet_titles() const;
    /// The values of one worksheet (by its position in sheet_titles()), columns 1 to
    /// `max_column` only. Throws ValidationError like the constructor.
    SheetCells read_sheet(std::size_t index, int max_column);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanta::ledger
