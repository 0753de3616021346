/*
 * Compares the project's template renderer with the mustache library it must agree with. Most
 * tests write templates to a temporary directory, build a Renderer over it and render a JSON view,
 * then render the same sources and view through reference_render, which uses the library directly.
 * Expected pages are therefore mostly not written out: the library decides what is right. The
 * remaining tests cover templates that must be refused at construction, one Renderer used from
 * several threads, and output delivered in pieces. Templates must be on disk before the Renderer
 * is built, because it parses them in its constructor.
 */
#include "web/render.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::web;
namespace mustache = kainjow::mustache;

namespace {

using Sources = std::map<std::string, std::string>;

// Copies a JSON value into the library's own data type, going down through objects and lists.
// Strings are taken before the final dump, which would put quotes around them; what is left for
// dump is numbers, so 12 becomes "12" and 0.5 becomes "0.5". Null becomes false, so a section on
// it is skipped and its inverse is shown.
mustache::data reference_data(const nlohmann::json& value) {
    if (value.is_object()) {
        mustache::data out{mustache::data::type::object};
        for (const auto& [k, v] : value.items()) out.set(k, reference_data(v));
        return out;
    }
    if (value.is_array()) {
        mustache::data out{mustache::data::type::list};
        for (const auto& v : value) out.push_back(reference_data(v));
        return out;
    }
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return false;
    return value.dump();
}

// The engine left to itself: the page parsed at render time, each partial parsed at each use.
std::string reference_render(const Sources& sources, const std::string& name,
                             const nlohmann::json& view) {
    mustache::data data = reference_data(view);
    // Partials are set on the outermost data, where a tag at any depth can find them.
    for (const auto& [partial_name, text] : sources) {
        if (partial_name.rfind("partials/", 0) != 0) continue;
        // The lambda needs a string of its own: a structured binding cannot be captured before
        // C++20, and the partial is called later, during rendering.
        const std::string source_text = text;
        // Dropping the last five characters removes ".html", so "partials/row.html" is stored as
        // "partials/row", the name that the tags use.
        data.set(partial_name.substr(0, partial_name.size() - 5),
                 mustache::partial([source_text] { return source_text; }));
    }
    mustache::mustache page(sources.at(name));
    return page.render(data);
}

struct Case {
    const char* what;
    Sources sources;  ///< the page is "page.html"
    nlohmann::json view;
};

}  // namespace

TEST(Renderer, PagesWithPartialsRenderAsTheEngineRendersThemAtEachUse) {
    const nlohmann::json rows = {{"rows", {{{"name", "a<b"}}, {{"name", "c"}}}}};
    // Each case is a spot where putting a partial's text into the page ahead of time could differ
    // from parsing it at each use: lines holding only section tags, a missing last newline, a
    // brace that meets the next tag, and delimiters changed in the page but not in the partial.
    // The self-naming partial ends because its data does: child 1 holds child 2, whose child is
    // false, which gives "[1[2]]".
    const std::vector<Case> cases = {
        {"a partial in a section, on its own indented line",
         {{"page.html", "<table>\n{{#rows}}\n  {{> partials/row}}\n{{/rows}}\n</table>\n"},
          {"partials/row.html", "<tr><td>{{name}}</td></tr>\n"}},
         rows},
        {"standalone section lines inside the partial",
         {{"page.html", "a\n{{> partials/p}}b\n"},
          {"partials/p.html", "{{#flag}}\n  yes\n{{/flag}}\n{{^flag}}\nno\n{{/flag}}\n"}},
         {{"flag", true}}},
        {"a partial without a closing newline runs into the page's line",
         {{"page.html",
           "x{{> partials/p}}y\n  {{#rows}}\n"
           "{{/rows}}  \nz"},
          {"partials/p.html", "1\n2"}},
         rows},
        {"a partial ending in a brace before a tag",
         {{"page.html", "{{> partials/p}}{b}}"}, {"partials/p.html", "a{"}},
         {{"b", "B"}}},
        {"partials within partials, one naming itself below a section",
         {{"page.html", "{{ > partials/outer }}|{{>partials/tree}}"},
          {"partials/outer.html", "<{{> partials/inner}}>"},
          {"partials/inner.html", "{{title}}"},
          {"partials/tree.html", "{{#child}}[{{label}}{{> partials/tree}}]{{/child}}"}},
         {{"title", "T&"},
          {"child", {{"label", "1"}, {"child", {{"label", "2"}, {"child", false}}}}}}},
        {"unknown partials and one the view supplies",
         {{"page.html", "({{> partials/missing}})({{> from_view}})"}},
         {{"from_view", "{{x}}"}, {"x", "<x>"}}},
        {"changed delimiters",
         {{"page.html", "{{=<% %>=}}<%> partials/p%><%v%>"}, {"partials/p.html", "{{v}}\n"}},
         {{"v", "&"}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, text] : c.sources) {
            // Partial names contain a folder, which has to exist before the file can be opened.
            std::filesystem::create_directories((dir.path() / name).parent_path());
            // Binary mode keeps the line endings exactly as the case gives them, so that both
            // sides read the same bytes.
            std::ofstream(dir.path() / name, std::ios::binary) << text;
        }
        const Renderer renderer(dir.path());
        EXPECT_EQ(renderer.render("page.html", c.view),
                  reference_render(c.sources, "page.html", c.view))
            << c.what;
    }
}

// Our renderer against the mustache engine itself, tag by tag and for the lines it leaves out.
TEST(Renderer, EveryKindOfTagRendersAsTheEngineRendersIt) {
    // Has a value of each JSON kind along with its empty or false form, because sections and plain
    // tags treat them differently. The name "value" occurs at two depths to show which context
    // wins, and only one of the two people has a pet.
    const nlohmann::json view = {
        {"text", "<b>\"Tom\" & 'Jo'</b>"},
        {"empty", ""},
        {"zero", 0},
        {"count", 12},
        {"negative", -3},
        {"ratio", 0.5},
        {"yes", true},
        {"no", false},
        {"nothing", nullptr},
        {"none", nlohmann::json::array()},
        {"names", {"a", "b<"}},
        {"people", {{{"name", "Ann"}, {"pet", {{"name", "Rex"}}}}, {{"name", "Bo"}}}},
        {"outer", {{"inner", {{"value", "deep"}}}, {"value", "shallow"}}},
        {"blank_object", nlohmann::json::object()}};
    // Several pages use the same key both as a tag and as a section, or as a section and its
    // inverse, so a value judged true by one side and false by the other changes the text. The
    // whitespace cases mix spaces, tabs and carriage returns around section tags, since a line
    // holding nothing but such tags is left out while a line with other text is kept.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"variables", "{{text}}|{{{text}}}|{{& text}}|{{ text }}|{{missing}}|{{}}"},
        {"values that are not text",
         "{{zero}} {{count}} {{negative}} {{ratio}} {{yes}} {{no}}"
         " {{nothing}} {{none}} {{names}} {{outer}}"},
        {"truthiness",
         "{{#empty}}e{{/empty}}{{#zero}}z{{/zero}}{{#yes}}y{{/yes}}{{#no}}n{{/no}}"
         "{{#nothing}}u{{/nothing}}{{#none}}l{{/none}}{{#blank_object}}o{{/blank_object}}"
         "{{#missing}}m{{/missing}}"},
        {"inverted sections",
         "{{^empty}}e{{/empty}}{{^no}}n{{/no}}{{^nothing}}u{{/nothing}}"
         "{{^none}}l{{/none}}{{^missing}}m{{/missing}}{{^yes}}y{{/yes}}"
         "{{^no}}[{{.}}]{{/no}}"},
        {"lists and the innermost context", "{{#names}}({{.}}){{/names}}{{#count}}{{.}}{{/count}}"},
        {"names found further out", "{{#people}}{{name}}:{{pet.name}}/{{text}};{{/people}}"},
        {"dotted names",
         "{{outer.inner.value}} {{outer.value}} {{outer.missing}} {{outer.}}"
         " {{#outer}}{{inner.value}}{{#inner}}{{value}}{{outer.value}}{{/inner}}"
         "{{/outer}}"},
        {"comments", "a{{! a comment }}b\n  {{! alone }}\nc"},
        {"lines of section tags alone are left out",
         "<ul>\n  {{#names}}\n  <li>{{.}}</li>\n  {{/names}}\n</ul>\n"
         "\t{{^no}}\t\n x\n{{/no}} \r\n{{#no}}\nhidden\n{{/no}}\nend"},
        {"a line keeps what rendered beside its section tags",
         "  {{#yes}}x{{/yes}}\n  {{^yes}}never{{/yes}}  \n{{#none}}\n{{/none}}  y\n  "
         "{{#yes}}{{/yes}}"},
        {"carriage returns", "a\r\n{{#yes}}\r\nb\r{{/yes}}\r\n\rc"},
        {"changed delimiters", "{{=<% %>=}}<%text%> {{text}} <%={{ }}=%>{{{text}}}"},
    };
    for (const auto& [what, page] : cases) {
        const Sources sources = {{"page.html", page}};
        TempDir dir;
        std::ofstream(dir.path() / "page.html", std::ios::binary) << page;
        const Renderer renderer(dir.path());
        EXPECT_EQ(renderer.render("page.html", view), reference_render(sources, "page.html", view))
            << what;
    }
}

TEST(Renderer, TemplatesThatDoNotParseStopTheStartNamingTheFile) {
    // In order: a section left open, a close without an opening, a close with the wrong name, a
    // tag without its end, and a delimiter change that does not name two delimiters.
    for (const char* page : {"{{#a}}x", "x{{/a}}", "{{#a}}{{/b}}", "{{unclosed", "{{=<%>=}}"}) {
        TempDir dir;
        std::ofstream(dir.path() / "page.html", std::ios::binary) << page;
        try {
            // The exception must come from the constructor, so a broken template is found before a
            // page is ever asked for.
            const Renderer renderer(dir.path());
            ADD_FAILURE() << page << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("The page template page.html is invalid"),
                      std::string::npos)
                << page << ": " << e.what();
        }
        // The library must reject the same text, so the renderer is no stricter than the library
        // on these pages.
        EXPECT_FALSE(mustache::mustache(page).is_valid()) << page << " is valid to the engine";
    }
}

TEST(Renderer, ConcurrentRendersOfOnePageGiveTheSameBytes) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "partials");
    // The three braces insert the rendered page as it is. With two, its list items would be
    // escaped a second time and shown as text.
    std::ofstream(dir.path() / "layout.html") << "<main>{{> partials/note}}{{{content}}}</main>\n";
    std::ofstream(dir.path() / "partials/note.html") << "{{#note}}<p>{{note}}</p>{{/note}}";
    std::ofstream(dir.path() / "page.html") << "{{#rows}}\n<li>{{name}}</li>\n{{/rows}}\n";
    const Renderer renderer(dir.path());
    nlohmann::json view = {{"note", "n&"}, {"rows", nlohmann::json::array()}};
    for (int i = 0; i < 200; ++i) view["rows"].push_back({{"name", "row " + std::to_string(i)}});
    // Rendered on one thread before the others start, as the standard they are compared with.
    const std::string expected = renderer.render_in_layout("page.html", "layout.html", view);
    // Checks the reference itself, since threads that agree on a wrong page would otherwise pass.
    // The "n&" of the view must arrive as "n&amp;", and the line with the opening rows tag must
    // leave no blank line before the first item.
    ASSERT_NE(expected.find("<main><p>n&amp;</p><li>row 0</li>\n"), std::string::npos);

    // One counter for each of the 8 threads, so none is written by two threads and no lock is
    // needed. The vector keeps its size while they run, which keeps the references to its elements
    // valid.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int& count : mismatches) {
        // Capturing count by reference reaches the vector's element and not the loop variable, so
        // it stays valid after the loop moves on.
        threads.emplace_back([&renderer, &view, &expected, &count] {
            for (int i = 0; i < 50; ++i) {
                if (renderer.render_in_layout("page.html", "layout.html", view) != expected)
                    ++count;
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(Renderer, StreamedRenderingGivesThePageInBoundedPiecesWithTheEnginesEscaping) {
    TempDir dir;
    std::ofstream(dir.path() / "page.html") << "{{#rows}}<td>{{name}}\n</td>{{/rows}}{{tail}}";
    const Renderer renderer(dir.path());
    nlohmann::json view = {{"rows", nlohmann::json::array()}, {"tail", std::string(9, '"')}};
    for (int i = 0; i < 3000; ++i) view["rows"].push_back({{"name", "<a & 'b'> \"c\""}});
    // Each ampersand grows to the five characters "&amp;", so this single line comes to more than
    // 1,000,000 bytes, far above the 64 KiB bound for a piece.
    view["rows"].push_back({{"name", std::string(200000, '&')}});  // one line far over a piece

    std::string streamed;
    std::vector<std::size_t> pieces;
    // The view of a piece is copied inside the callback and not kept, so nothing here depends on
    // how long the renderer's buffer lives.
    renderer.render_to("page.html", view, [&](std::string_view piece) {
        streamed += piece;
        pieces.push_back(piece.size());
    });
    const Sources sources = {{"page.html", "{{#rows}}<td>{{name}}\n</td>{{/rows}}{{tail}}"}};
    EXPECT_EQ(streamed, reference_render(sources, "page.html", view));
    EXPECT_EQ(streamed, renderer.render("page.html", view));
    // At least three pieces are needed to show that the page was really split and not sent whole.
    ASSERT_GT(pieces.size(), 2u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The bound is 65536 bytes. A piece may exceed it only if it holds the long line, whose
        // name alone is 200000 * 5 = 1,000,000 bytes after escaping; the markup around it makes
        // the piece strictly larger. An ordinary row that overran the bound would fall between the
        // two numbers and fail.
        if (pieces[i] > 64 * 1024) {
            EXPECT_GT(pieces[i], 200000u * 5) << "only the long line comes whole";
        }
    }
}
