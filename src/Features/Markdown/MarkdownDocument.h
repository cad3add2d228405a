#pragma once

#include "Features/Markdown/MarkdownBlock.h"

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

// A Markdown text and its blocks, kept up to date as the text changes. A text
// that grows (a streamed answer) is parsed again only from the start of its
// last top-level block, because every earlier block is closed for good; the
// rows before that point are reused as they are. A text that changes in any
// other way is parsed in full, and rows that come out equal keep their
// revision all the same.
class MarkdownDocument {
public:
    explicit MarkdownDocument(const MarkdownStyle& style = {});

    MarkdownDocumentChange setText(const QString& text);
    MarkdownDocumentChange setStyle(const MarkdownStyle& style);

    const QString& text() const { return m_text; }
    const MarkdownStyle& style() const { return m_style; }
    const QList<MarkdownBlock>& blocks() const { return m_blocks; }
    // Bumped each time a row's content changes; a new row starts at 1.
    const QList<quint64>& revisions() const { return m_revisions; }

    // How many leading rows the last update took over without parsing them
    // again (for tests and benchmarks).
    int lastReusedRows() const { return m_lastReusedRows; }

private:
    MarkdownDocumentChange reparseFrom(int firstRow, qsizetype byteOffset);
    bool extendOpenCodeBlock(qsizetype previousSize, MarkdownDocumentChange& change);
    MarkdownDocumentChange fullReparse();
    void appendUtf8UpTo(const QString& text);
    void scanForReferenceDefinitions();

    MarkdownStyle m_style;
    QString m_text;
    QByteArray m_utf8;             // UTF-8 of m_text[0, m_convertedUtf16)
    qsizetype m_convertedUtf16 = 0;
    qsizetype m_scanFrom = 0;      // start of the last line not yet known complete
    bool m_referencesSeen = false; // a link reference definition may change any block: parse in full
    QList<MarkdownBlock> m_blocks;
    QList<quint64> m_revisions;
    int m_tailFirstRow = 0;        // first row of the last top-level block
    qsizetype m_tailByte = 0;      // byte offset of the line where it starts
    int m_lastReusedRows = 0;

    // The last row is a fenced code block that is still open: text that only
    // adds code lines extends it without any parse.
    struct OpenCode {
        bool active = false;
        int row = -1;
        qsizetype codeStart = 0;   // byte offset of the first code line
        qsizetype scanFrom = 0;    // start of the last line, looked at again as it grows
        char fenceChar = 0;
    };
    OpenCode m_openCode;
};
