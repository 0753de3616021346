/*
 * Pins down the HTML that render_safe_markdown returns, using tables of inputs and exact expected
 * outputs. The first table covers blocks, the second escaping, the third bold and code marks.
 * Whole strings are compared, so a stray space or tag fails a row. A failing row prints its input
 * and the remaining rows still run.
 */
#include "shell/markdown.hpp"

#include <gtest/gtest.h>

using namespace quorvanta;

TEST(SafeMarkdown, RendersEachBlockRule) {
    // Heading marks map one level deeper, so one mark gives h2 and four give h5, while five stay
    // plain text. A line in capitals becomes h3: ABCD qualifies, ABC does not, and a closing full
    // stop keeps SUMMARY a paragraph. A blank line between items keeps one list; switching from
    // bullets to numbers starts another.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Hello", "<p>Hello</p>"},
        {"one\ntwo\r\nthree\rfour", "<p>one two three four</p>"},
        {"  spaced  \n\n\nnext", "<p>spaced</p><p>next</p>"},
        {"# Title", "<h2>Title</h2>"},
        {"## Two", "<h3>Two</h3>"},
        {"####\tFour", "<h5>Four</h5>"},
        {"##### Five", "<p>##### Five</p>"},
        {"#NoSpace", "<p>#NoSpace</p>"},
        {"#", "<p>#</p>"},
        {"SUMMARY", "<h3>SUMMARY</h3>"},
        {"NEXT STEPS: Q3 & Q4", "<h3>NEXT STEPS: Q3 &amp; Q4</h3>"},
        {"WHAT\u2019S NEXT \u2014 RISKS", "<h3>WHAT\u2019S NEXT \u2014 RISKS</h3>"},
        {"ABCD", "<h3>ABCD</h3>"},
        {"ABC", "<p>ABC</p>"},
        {"Summary", "<p>Summary</p>"},
        {"SUMMARY.", "<p>SUMMARY.</p>"},
        {"text\n# Head\nmore", "<p>text</p><h2>Head</h2><p>more</p>"},
        {"- a\n- b", "<ul><li>a</li><li>b</li></ul>"},
        {"- a\n\n- b", "<ul><li>a</li><li>b</li></ul>"},
        {"* a\n1. b\n2) c", "<ul><li>a</li></ul><ol><li>b</li><li>c</li></ol>"},
        {"intro\n- a\nafter", "<p>intro</p><ul><li>a</li></ul><p>after</p>"},
        {"- a\n# H\n- b", "<ul><li>a</li></ul><h2>H</h2><ul><li>b</li></ul>"},
        {"-not a list\n1.not either", "<p>-not a list 1.not either</p>"},
        {"**bold** line", "<p><strong>bold</strong> line</p>"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(render_safe_markdown(input), expected) << "input: " << input;
    }
}

TEST(SafeMarkdown, EscapesEverythingBeforeAddingMarkup) {
    // Special characters typed by the user must come out as entities even inside bold, code,
    // headings and list items.
    const std::pair<const char*, const char*> cases[] = {
        {"<script>alert('x')</script>", "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
        {"[link](https://example.com) & \"quote\"",
         "<p>[link](https://example.com) &amp; &#34;quote&#34;</p>"},
        {"**<b>** and `<i>&`", "<p><strong>&lt;b&gt;</strong> and <code>&lt;i&gt;&amp;</code></p>"},
        {"# <h1>", "<h2>&lt;h1&gt;</h2>"},
        {"- `x` **y**", "<ul><li><code>x</code> <strong>y</strong></li></ul>"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(render_safe_markdown(input), expected) << "input: " << input;
    }
}

TEST(SafeMarkdown, InlineMarksPairLeftToRightWithoutOverlap) {
    // The mark that opens first wins: in the second row the bold pair closes around a stray
    // backtick, in the third the code pair takes in the asterisks.
    const std::pair<const char*, const char*> cases[] = {
        {"**a** b **c**", "<p><strong>a</strong> b <strong>c</strong></p>"},
        {"**a `b** c`", "<p><strong>a `b</strong> c`</p>"},
        {"`a **b` c**", "<p><code>a **b</code> c**</p>"},
        {"**unclosed", "<p>**unclosed</p>"},
        {"****", "<p>****</p>"},
        {"**a*b**", "<p>**a*b**</p>"},
        {"**split\nlines**", "<p>**split lines**</p>"},
        {"``", "<p>``</p>"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(render_safe_markdown(input), expected) << "input: " << input;
    }
}
