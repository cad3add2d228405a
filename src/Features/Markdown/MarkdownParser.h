#pragma once

#include "Features/Markdown/MarkdownBlock.h"

#include <QByteArray>

struct MarkdownParseResult {
    // Where a top-level block starts: its first row in `blocks` and its
    // first line (1-based) in the parsed text.
    struct TopLevelStart {
        int firstRow = -1;
        int line = -1;
        bool operator==(const TopLevelStart&) const = default;
    };

    QList<MarkdownBlock> blocks;
    // The last two top-level blocks, last one last (fewer when the text has
    // fewer). Everything before a top-level block whose first line is
    // complete is final: CommonMark never reopens a closed block, so a text
    // that only grows can be parsed again from that line on.
    QList<TopLevelStart> lastTopLevel;

    // When the last top-level block is a fenced code block outside any
    // container, with its fence at the start of the line: its row, the line
    // of its opening fence and the fence itself. Lets a growing code block be
    // extended without parsing it again.
    struct Fence {
        int row = -1;
        int line = -1;
        char character = 0;
        int length = 0;
    };
    Fence lastFence;
};

// cmark-gfm (tables, strikethrough, autolink, tagfilter, task lists) turned
// into the flat block model. Raw HTML is kept as text; images become their
// alt text (linked when the link policy allows); links whose target the link
// policy refuses become plain text.
namespace MarkdownParser {

MarkdownParseResult parse(const char* utf8, qsizetype size, const MarkdownStyle& style = {});
MarkdownParseResult parse(const QByteArray& utf8, const MarkdownStyle& style = {});
MarkdownParseResult parse(const QString& text, const MarkdownStyle& style = {});

// HTML escaping used for every piece of answer text put into rich text.
QString escapeHtml(QStringView text);

}
