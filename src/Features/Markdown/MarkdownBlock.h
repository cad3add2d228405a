#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The block model of a Markdown answer: a flat list of leaf blocks (paragraph,
// heading, code block, table, thematic break), each carrying the containers
// (block quotes and list items, outermost first) it sits in. A flat list keeps
// the QML side a plain Repeater and lets a streaming update touch one row.

enum class MarkdownBlockKind {
    Paragraph,
    Heading,
    CodeBlock,
    Table,
    ThematicBreak,
};

enum class MarkdownTaskState {
    None,      // an ordinary list item
    Open,      // "- [ ] ..."
    Done,      // "- [x] ..."
};

enum class MarkdownColumnAlignment {
    Default,
    Left,
    Center,
    Right,
};

struct MarkdownContainer {
    enum class Kind { Quote, ListItem };
    Kind kind = Kind::Quote;
    // List items only: "•", "◦", "▪" for bullets, "3." or "3)" for ordered
    // items, empty for task items (the view draws a box from `task`).
    QString marker;
    MarkdownTaskState task = MarkdownTaskState::None;
    // True on the first row of the item only: later rows of the same item
    // (a second paragraph, a nested code block) leave the marker slot empty.
    bool showsMarker = false;

    bool operator==(const MarkdownContainer&) const = default;
};

struct MarkdownTable {
    QList<MarkdownColumnAlignment> alignments;   // one per column
    QStringList header;                          // rich text, one per column
    QList<QStringList> rows;                     // rich text, each row padded/cut to the columns

    int columnCount() const { return int(alignments.size()); }
    bool operator==(const MarkdownTable&) const = default;
};

struct MarkdownBlock {
    MarkdownBlockKind kind = MarkdownBlockKind::Paragraph;
    QList<MarkdownContainer> containers;

    // Paragraph and heading: the inline content as Qt rich text (a subset of
    // HTML that a QML TextEdit with RichText renders). Never contains an
    // <img> or any markup taken from the answer: raw HTML arrives escaped.
    QString richText;
    int headingLevel = 0;   // 1...6 for headings, 0 otherwise

    // Code block: the fence's language (first word of the info string, may
    // be empty) and the raw code without the fence's final line break.
    QString language;
    QString code;

    MarkdownTable table;

    int quoteDepth() const;
    int listDepth() const;
    bool operator==(const MarkdownBlock&) const = default;
};

// Rendering choices that change the rich text. The size of inline code is
// written in pixels (Qt's rich text has no "em"), so the body size matters.
struct MarkdownStyle {
    int fontPixelSize = 14;
    QString inlineCodeBackground = QStringLiteral("rgba(0,0,0,0.08)");   // CSS colour

    bool operator==(const MarkdownStyle&) const = default;
};

namespace MarkdownStyling {
// Scale of a heading's font against the body font (level 0: body).
double headingScale(int level);
// Inline code is drawn at 0.85 of the surrounding font size.
int inlineCodePixelSize(int surroundingPixelSize);
}
