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
    PlainText,   // text past the formatting budget, shown as it is (in `code`)
    Note,        // a line of the view's own (in `richText`), e.g. why formatting stopped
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
    // The widest cell of each column among `header` and `rows`, in pixels of
    // the body font (the header in bold): a table drawn in parts gives every
    // part the widths of the whole.
    QList<int> columnWidths;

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

    // Long blocks are drawn in parts, one row each, so that a view lays out
    // only the parts on screen: a paragraph in runs of text, a code block in
    // runs of lines (`firstLine` is the number of its first line), a table in
    // runs of rows (every part carries the header). `part` counts from 0;
    // `lastPart` is false while another part of the same block follows.
    int part = 0;
    bool lastPart = true;
    int firstLine = 1;
    // Plain text: the part ended at a line break, which `code` leaves out
    // (otherwise the next part goes on in the same line).
    bool endsAtLineBreak = false;

    int quoteDepth() const;
    int listDepth() const;
    bool operator==(const MarkdownBlock&) const = default;
};

// Rendering choices that change the rich text. The size of inline code is
// written in pixels (Qt's rich text has no "em"), so the body size matters.
struct MarkdownStyle {
    int fontPixelSize = 14;
    QString fontFamily;   // empty: the application font's
    QString inlineCodeBackground = QStringLiteral("rgba(0,0,0,0.08)");   // CSS colour

    bool operator==(const MarkdownStyle&) const = default;
};

// Sizes of the parts a long block is drawn in.
namespace MarkdownParts {
inline constexpr int paragraphCharacters = 1500;   // a paragraph part ends at the next space after this
inline constexpr int codeLines = 100;              // lines of a code part ...
inline constexpr int codeCharacters = 8000;        // ... or fewer, once its text is this long
inline constexpr int tableRows = 20;               // body rows of a table part
inline constexpr int plainCharacters = 4000;       // a plain part ends at the next line break after this ...
inline constexpr int plainMaxCharacters = 8000;    // ... or here when no line break comes
// A run of text without white space (a hash, a base64 blob, a long URL)
// ends its part once it is this long, at the grapheme cluster that would
// lengthen it: the text view lays out a word it can break nowhere in one
// step, whose cost grows with the square of the word's length.
inline constexpr int unbrokenCharacters = 1000;

// Whether a run without white space ends at `c` (the view may break the
// line there).
inline bool endsUnbrokenRun(QChar c)
{
    return c == u' ' || c == u'\n' || c == u'\t';
}
// Where a run without white space that holds `run` characters before `text`
// reaches unbrokenCharacters inside `text`: the start of the grapheme cluster
// that would make it longer. -1 when it does not, or when that cluster may
// not be complete yet (it touches the end of `text`). `runAfter` (optional)
// receives the length of the run at the end of `text` when there is no cut.
qsizetype unbrokenCut(QStringView text, qsizetype run, qsizetype* runAfter = nullptr);

// Where the parts of a code block's text start (offsets; the first is 0).
QList<qsizetype> codePartStarts(QStringView code);
}

namespace MarkdownStyling {
// Scale of a heading's font against the body font (level 0: body).
double headingScale(int level);
// Inline code is drawn at 0.85 of the surrounding font size.
int inlineCodePixelSize(int surroundingPixelSize);
}
