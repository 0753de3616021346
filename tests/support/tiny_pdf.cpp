/*
 * Writes PDF files as plain strings, without a PDF library. The public functions fill a Builder
 * with numbered objects and call finish, which lays them out and records their byte offsets.
 * Objects refer to each other by number, so the catalog and page tree are reserved first and
 * filled in by set once their children exist.
 */
#include "support/tiny_pdf.hpp"

#include <cstdio>

namespace quorvanta::tiny_pdf {

namespace {

// Numbered objects written in order, then the cross-reference table and the trailer.
class Builder {
public:
    // Numbers start at 1 because object 0 is the head of the free list. A reserved object stays
    // empty until set fills it, and set does not check its number, which must come from here or
    // from add.
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    void set(int number, std::string body) { objects_[number - 1] = std::move(body); }
    int add(std::string body) {
        const int number = reserve();
        set(number, std::move(body));
        return number;
    }

    std::string finish(int root, const std::string& trailer_extra = "") const {
        std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            // The offset is taken before the object is appended. The header is 15 bytes long, so
            // object 1 gets the table entry "0000000015 00000 n ".
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (const std::size_t offset : offsets) {
            char entry[32];
            // A cross-reference entry must be exactly 20 bytes, the space before the line break
            // included, since readers compute an entry's position from its number.
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
            out += entry;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " +
               std::to_string(root) + " 0 R " + trailer_extra + " >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> objects_;
};

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

std::string stream(const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// A PDF string literal: parentheses and backslashes escaped, other bytes outside printable
// ASCII as octal escapes.
std::string literal(const std::string& line) {
    std::string out = "(";
    for (const char c : line) {
        // char may be signed; without the cast 0x96 could be negative and print as a long octal
        // number instead of \226.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x80 || byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + ")";
}

std::string text_content(const Page& page) {
    std::string content = "BT /F1 11 Tf 14 TL 50 750 Td\n";
    for (const std::string& line : page) content += literal(line) + " Tj T*\n";
    return content + "ET";
}

const char* const FONT =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// Catalog, page tree, font and the pages; returns the catalog's number.
int add_pages(Builder& pdf, const std::vector<Page>& pages) {
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add(FONT);
    std::string kids;
    for (const Page& page : pages) {
        std::string body = "<< /Type /Page /Parent " + ref(tree) +
                           " /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + ref(font) +
                           " >> >>";
        // The content stream is added before the page that refers to it: a first page with text
        // gets content 4 and page 5, after catalog 1, tree 2 and font 3.
        if (!page.empty()) body += " /Contents " + ref(pdf.add(stream("", text_content(page))));
        kids += ref(pdf.add(body + " >>")) + " ";
    }
    pdf.set(tree,
            "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    pdf.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
    return catalog;
}

}  // namespace

std::string text_document(const std::vector<Page>& pages) {
    Builder pdf;
    const int catalog = add_pages(pdf, pages);
    return pdf.finish(catalog);
}

std::string locked_document(const std::vector<Page>& pages) {
    Builder pdf;
    const int catalog = add_pages(pdf, pages);
    // Owner and user entries that no password, the empty one included, opens.
    const std::string owner(64, 'A');
    const std::string user(64, 'B');
    const int encrypt =
        pdf.add("<< /Filter /Standard /V 1 /R 2 /O <" + owner + "> /U <" + user + "> /P -4 >>");
    // The page objects stay plain text; /Encrypt in the trailer is what makes a reader ask for a
    // password. The standard handler derives its key from /ID among other values, so the two go
    // together.
    return pdf.finish(catalog, "/Encrypt " + ref(encrypt) +
                                   " /ID [<0123456789abcdef0123456789abcdef> "
                                   "<0123456789abcdef0123456789abcdef>]");
}

std::string form_bomb(int levels, int fanout) {
    Builder pdf;
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add(FONT);
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    int inner = pdf.add(stream(form + " /Resources << /Font << /F1 " + ref(font) + " >> >>",
                               "BT /F1 11 Tf 50 700 Td (Discover New Balance $1.00) Tj ET"));
    for (int level = 1; level < levels; ++level) {
        std::string draws;
        for (int i = 0; i < fanout; ++i) draws += "/X Do\n";
        // Each form's resources map the same name X to the form made before it, so no form refers
        // to itself. With levels 3 and fanout 10, two forms are wrapped around the text, which is
        // drawn 10 x 10 = 100 times.
        inner =
            pdf.add(stream(form + " /Resources << /XObject << /X " + ref(inner) + " >> >>", draws));
    }
    const int content = pdf.add(stream("", "/X Do"));
    const int page = pdf.add("<< /Type /Page /Parent " + ref(tree) +
                             " /MediaBox [0 0 612 792] /Resources << /XObject << /X " + ref(inner) +
                             " >> >> /Contents " + ref(content) + " >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
    pdf.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
    return pdf.finish(catalog);
}

}  // namespace quorvanta::tiny_pdf
