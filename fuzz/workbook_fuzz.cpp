// Fuzzes the legacy workbook reader. Most inputs are archive members in a plain layout, which
// this target zips itself, so that the mutations land in the XML and cell values rather than in
// the ZIP structure:
//
//     ==> xl/workbook.xml
//     <workbook ...>...</workbook>
//     ==> xl/worksheets/sheet1.xml
//     ...
//
// Input that starts like a ZIP archive ("PK") is read as the workbook file itself, so the
// archive reader is fuzzed as well.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "fuzz_checks.hpp"
#include "ledger/importers/legacy_workbook.hpp"

namespace {

constexpr std::string_view MARKER = "==> ";

using Members = std::vector<std::pair<std::string, std::string_view>>;

// The members of the plain layout: each "==> " at the start of a line opens one, named by the
// rest of its line.
Members members_of(std::string_view input) {
    Members members;
    std::size_t at = input.starts_with(MARKER) ? 0 : input.find("\n" + std::string(MARKER));
    if (at == std::string_view::npos) return members;
    if (input[at] == '\n') ++at;
    while (at < input.size()) {
        const std::size_t name_start = at + MARKER.size();
        const std::size_t name_end = std::min(input.find('\n', name_start), input.size());
        const std::size_t content = std::min(name_end + 1, input.size());
        std::size_t next = input.find("\n" + std::string(MARKER), content);
        if (next == std::string_view::npos) next = input.size();
        members.emplace_back(std::string(input.substr(name_start, name_end - name_start)),
                             input.substr(content, next - content));
        at = next + 1;
    }
    return members;
}

// The members stored (not deflated) in a ZIP archive made in memory; empty on any failure.
std::string zipped(const Members& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (buffer == nullptr) return {};
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
    if (archive == nullptr) {
        zip_source_free(buffer);
        return {};
    }
    zip_source_keep(buffer);  // the archive lets go of it when closed; the bytes are read after
    for (const auto& [name, data] : members) {
        if (name.empty()) continue;
        zip_source_t* member = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (member == nullptr) continue;
        const zip_int64_t index = zip_file_add(archive, name.c_str(), member, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(member);
            continue;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    std::string bytes;
    if (zip_close(archive) != 0) {
        zip_discard(archive);
    } else if (zip_source_open(buffer) == 0) {
        char chunk[65536];
        zip_int64_t n = 0;
        while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

void parse(std::string_view bytes) {
    using namespace quorvanta;
    try {
        fuzzing::check_parse_result(ledger::parse_legacy_workbook(bytes));
    } catch (const ValidationError&) {
        // A refused file is an expected outcome.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with("PK")) {
        parse(input);
        return 0;
    }
    const Members members = members_of(input);
    if (members.empty()) return 0;
    const std::string workbook = zipped(members);
    if (!workbook.empty()) parse(workbook);
    return 0;
}
