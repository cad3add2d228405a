#pragma once

#include "Features/Markdown/MarkdownBlock.h"

#include <QByteArray>

// A top-level list that continues an earlier one: a text parsed from the
// line of one of its later items numbers them on from where the list was.
struct MarkdownListContinuation {
    bool active = false;
    bool ordered = false;
    qint64 number = 1;       // the number of the first item parsed
    QString delimiter;       // "." or ")"
    bool operator==(const MarkdownListContinuation&) const = default;
};

struct MarkdownParseResult {
    // Where a unit of the text starts: a top-level block, or an item (after
    // the first) of a top-level list. Its first row in `blocks` and its first
    // line (1-based) in the parsed text; for a list item, how to go on
    // numbering the list when parsing starts there.
    struct TopLevelStart {
        int firstRow = -1;
        int line = -1;
        MarkdownListContinuation continuation;
        bool operator==(const TopLevelStart& o) const { return firstRow == o.firstRow && line == o.line; }
    };

    QList<MarkdownBlock> blocks;
    // The last two units, last one last (fewer when the text has fewer).
    // Everything before a unit whose first line is complete is final:
    // CommonMark never reopens a closed block, so a text that only grows can
    // be parsed again from that line on.
    QList<TopLevelStart> lastTopLevel;

    // Every unit's first line, in order, and whether it is a table or a
    // fenced code block at the top level (those grow without a parse).
    struct Unit {
        int line = -1;
        bool growsWithoutParse = false;
    };
    QList<Unit> units;

    // When the last top-level block is a fenced code block outside any
    // container, with its fence at the start of the line: its first row, the
    // line of its opening fence and the fence itself. Lets a growing code
    // block be extended without parsing it again.
    struct Fence {
        int row = -1;
        int line = -1;
        char character = 0;
        int length = 0;
    };
    Fence lastFence;

    // The last table at the top level: its first row, and the width of
    // every cell (the header's and each body row's), so a table that grows by
    // rows can be extended without parsing it again; whether it is the last
    // top-level block.
    struct Table {
        int row = -1;
        QList<int> headerWidths;
        QList<QList<int>> rowWidths;
    };
    Table lastTable;
    bool lastTableEndsText = false;
};

// cmark-gfm (tables, strikethrough, autolink, tagfilter, task lists) turned
// into the flat block model. Raw HTML is kept as text; images become their
// alt text (linked when the link policy allows); links whose target the link
// policy refuses become plain text. Long paragraphs, code blocks and tables
// come out in parts (MarkdownParts).
namespace MarkdownParser {

MarkdownParseResult parse(const char* utf8, qsizetype size, const MarkdownStyle& style = {},
                          const MarkdownListContinuation& continuation = {});
MarkdownParseResult parse(const QByteArray& utf8, const MarkdownStyle& style = {});
MarkdownParseResult parse(const QString& text, const MarkdownStyle& style = {});

// HTML escaping used for every piece of answer text put into rich text.
QString escapeHtml(QStringView text);

// The widest cell of each column of `rows`, element by element.
QList<int> widestCells(const QList<int>& a, const QList<int>& b);

}
