#pragma once
/// The small Markdown subset that AI tools answer in, rendered to HTML that is safe to embed.

#include <string>
#include <string_view>

namespace quorvanta {

/// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escape_html(std::string_view text);

/// Headings, section lines, lists, paragraphs, **strong** and `code`; everything else as text.
std::string render_safe_markdown(std::string_view source);

}  // namespace quorvanta
