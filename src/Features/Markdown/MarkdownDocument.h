#pragma once

#include "Features/Markdown/MarkdownBlock.h"
#include "Features/Markdown/MarkdownParser.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What one update changed, row by row, so that a list model can tell its
// views exactly that: rows below min(old, new) listed in `changedRows` got new
// content (and a new revision); rows from old to new count were inserted, or
// removed when the count shrank. Every other row is the same object as before.
struct MarkdownDocumentChange {
    int oldCount = 0;
    int newCount = 0;
    QList<int> changedRows;   // ascending

    bool isEmpty() const { return oldCount == newCount && changedRows.isEmpty(); }
};

// What the views' size guesses need of a row, measured once when the row is
// made: a long answer's rows are all asked for their guesses whenever a view
// is made or resized, and scanning every row's text then would cost as much
// as the answer is long.
struct MarkdownRowMeasure {
    qsizetype characters = 0;    // the characters shown (paragraph and heading: without markup)
    qsizetype lineBreaks = 0;    // forced line breaks: "<br/>" in a paragraph, "\n" in plain text and code
    qsizetype longestLine = 0;   // plain text and code: the longest line, in characters

    static MarkdownRowMeasure of(const MarkdownBlock& block);
    bool operator==(const MarkdownRowMeasure&) const = default;
};

// How much of an answer is formatted. Past any of these limits the rest of
// the answer is shown as plain text, after a note: an answer of any size then
// costs the same per update, and a view never holds more than a few rows per
// screen of text.
struct MarkdownBudget {
    qsizetype maxBytes = 1 << 20;        // formatting stops at the line holding this byte (UTF-8)
    qsizetype maxLineBytes = 10000;      // ... at a line longer than this
    int maxPrefixColumns = 96;           // ... at a line nested deeper than this: its indentation
                                         //     and quote and list markers, in columns
    qsizetype maxUnitBytes = 64 * 1024;  // ... inside a paragraph, quote or list item longer than
                                         //     this (each update parses the last one again)
    bool operator==(const MarkdownBudget&) const = default;
};

// A Markdown text and its blocks, kept up to date as the text changes. A text
// that grows (a streamed answer) is parsed again only from the start of its
// last unit (a top-level block, or the last item of a top-level list),
// because every earlier block is closed for good; the rows before that point
// are reused as they are. A fenced code block or a table at the end grows
// without a parse of what it already holds, and text past the budget is only
// cut into plain parts. A text that changes in any other way is parsed in
// full, and rows that come out equal keep their revision all the same.
class MarkdownDocument {
public:
    // Why the rest of the text is plain.
    enum class Cut { none, size, longLine, nesting };

    explicit MarkdownDocument(const MarkdownStyle& style = {}, const MarkdownBudget& budget = {});

    MarkdownDocumentChange setText(const QString& text);
    // The same for the first `length` characters of `text`, without a copy:
    // a long text is brought in a slice at a time by passing the same text
    // with a growing length (a text in the same buffer as the last one needs
    // no comparison to be known to grow).
    MarkdownDocumentChange setText(const QString& text, qsizetype length);
    MarkdownDocumentChange setStyle(const MarkdownStyle& style);
    // The shown text is now read from `text`, which the caller knows starts
    // with it: later updates through `text` grow without a comparison.
    void continueIn(const QString& text);

    QStringView text() const { return QStringView(m_text).first(m_length); }
    // The buffer the text is read from (it may run on past length()).
    const QString& buffer() const { return m_text; }
    qsizetype length() const { return m_length; }
    const MarkdownStyle& style() const { return m_style; }
    const MarkdownBudget& budget() const { return m_budget; }
    const QList<MarkdownBlock>& blocks() const { return m_blocks; }
    // Changes each time a row's content changes; every new content gets a
    // number no row of this document had before.
    const QList<quint64>& revisions() const { return m_revisions; }
    // One per row, as the row is now.
    const QList<MarkdownRowMeasure>& measures() const { return m_measures; }

    Cut cut() const { return m_cut; }
    // The note shown where formatting stops.
    static QString noteText(Cut cut);

    // How many leading rows the last update took over without parsing them
    // again (for tests and benchmarks).
    int lastReusedRows() const { return m_lastReusedRows; }

private:
    void rebuild();
    void grow(qsizetype previousUtf8Size);
    qsizetype parseRegion(int firstRow, qsizetype byteOffset, qsizetype endByte,
                          const MarkdownListContinuation& continuation, bool checkUnits);
    void setRowsFrom(int firstRow, QList<MarkdownBlock> blocks);
    void setRow(int row, MarkdownBlock block);
    void truncateRows(int count);
    bool extendOpenCode(qsizetype previousSize);
    qsizetype extendOpenTable(bool* handled);
    void cutAt(qsizetype cutByte, Cut reason);
    void armOpenCode(const MarkdownParseResult& parsed, int firstRow, qsizetype byteOffset);
    void armOpenTable(const MarkdownParseResult& parsed, int firstRow, qsizetype byteOffset);
    void applyCut(qsizetype cutByte, Cut reason);
    void updatePlainParts();
    void appendUtf8();
    void scanForReferenceDefinitions();
    qsizetype scanBudgets(Cut* reason);
    qsizetype lineStartAt(qsizetype byte) const;
    MarkdownDocumentChange changeSince(int oldCount, const QList<quint64>& oldRevisions) const;

    MarkdownStyle m_style;
    MarkdownBudget m_budget;
    QString m_text;                // may run on past m_length, which is what is shown
    qsizetype m_length = 0;
    QByteArray m_utf8;             // UTF-8 of m_text[0, m_convertedUtf16), never past the cut
    qsizetype m_convertedUtf16 = 0;
    qsizetype m_scanFrom = 0;      // start of the last line not yet known complete
    bool m_referencesSeen = false; // a link reference definition may change any block: parse in full
    QList<MarkdownBlock> m_blocks;
    QList<quint64> m_revisions;
    QList<MarkdownRowMeasure> m_measures;
    quint64 m_nextRevision = 1;
    int m_tailFirstRow = 0;        // first row of the last unit
    qsizetype m_tailByte = 0;      // byte offset of the line where it starts
    MarkdownListContinuation m_tailContinuation;
    int m_lastReusedRows = 0;

    // The budget scan: where it goes on, and the line it is in.
    qsizetype m_budgetScanFrom = 0;
    qsizetype m_budgetLineStart = 0;
    bool m_budgetPrefixDone = false;

    // Formatting stopped at m_cutByte (m_cutUtf16 in the text): rows from
    // m_noteRow on are the note, then the plain parts starting at
    // m_plainStarts.
    Cut m_cut = Cut::none;
    qsizetype m_cutByte = -1;
    qsizetype m_cutUtf16 = -1;
    int m_noteRow = -1;
    QList<qsizetype> m_plainStarts;

    // The last rows are a fenced code block that is still open: text that
    // only adds code lines grows its last part without any parse.
    struct OpenCode {
        bool active = false;
        int lastPartRow = -1;
        qsizetype lastPartByte = 0;  // byte offset of the last part's first line
        qsizetype scanFrom = 0;      // start of the last line, looked at again as it grows
        char fenceChar = 0;
    };
    OpenCode m_openCode;

    // The last rows are a table at the top level (maybe followed by rows
    // made from an unfinished last line that may yet turn out to be a table
    // row): new lines are parsed below a copy of its header alone.
    struct OpenTable {
        bool active = false;
        QByteArray header;           // the header and delimiter lines, each ending in "\n"
        qsizetype regionByte = 0;    // first byte after the last complete row
        int lastPartRow = -1;
        int completeRows = 0;        // complete rows in the last part
        QList<int> completeWidths;   // widths of the header and those rows
        QList<int> headerWidths;
    };
    OpenTable m_openTable;
};
