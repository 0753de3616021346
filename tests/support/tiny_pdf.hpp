#pragma once
/// Small PDF files written at test time: pages of text lines (a real text layer, Helvetica in
/// the Windows code page), pages without text, and the hostile shapes a reader must survive.

#include <string>
#include <vector>

namespace quorvanta::tiny_pdf {

/// One page's text, a line each; an empty page has no text layer at all.
using Page = std::vector<std::string>;

/// A PDF whose pages show the lines top to bottom. Bytes 0x80-0xFF in a line are taken as the
/// Windows code page ("\x96" is an en dash).
std::string text_document(const std::vector<Page>& pages);

/// The same document locked with a user password that nobody knows.
std::string locked_document(const std::vector<Page>& pages);

/// One page whose content draws a form that draws another `fanout` times, `levels` deep, the
/// last one showing text: a few kilobytes that expand to fanout^levels text runs.
std::string form_bomb(int levels, int fanout);

}  // namespace quorvanta::tiny_pdf
