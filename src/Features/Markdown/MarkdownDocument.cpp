#include "Features/Markdown/MarkdownDocument.h"

#include "Features/Markdown/MarkdownParser.h"

namespace {

// Line starts the way cmark counts lines ("\n", "\r\n" or a lone "\r"):
// lineStart[i] is the byte offset of line i + 1.
QList<qsizetype> lineStarts(const char* data, qsizetype size)
{
    QList<qsizetype> starts{0};
    for (qsizetype pos = 0; pos < size; ++pos) {
        if (data[pos] == '\r') {
            if (pos + 1 < size && data[pos + 1] == '\n')
                ++pos;
            starts.append(pos + 1);
        } else if (data[pos] == '\n') {
            starts.append(pos + 1);
        }
    }
    return starts;
}

// A line that could hold a link reference definition ("[label]: target", or
// the end of a label that began on an earlier line). Deliberately generous:
// a false hit only costs full parses from then on.
bool mayDefineReference(const char* begin, const char* end)
{
    for (const char* q = begin; q + 1 < end; ++q) {
        if (q[0] == ']' && q[1] == ':')
            return true;
    }
    return false;
}

// Whether the lines in [from, end) are plain code for an open fence: no line
// that could close the fence (up to three spaces, then the fence character)
// and nothing cmark would rewrite (carriage returns, NUL).
bool isPlainCode(const char* data, qsizetype from, qsizetype end, char fenceChar)
{
    bool lineStart = true;
    int spaces = 0;
    for (qsizetype i = from; i < end; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\0')
            return false;
        if (c == '\n') {
            lineStart = true;
            spaces = 0;
            continue;
        }
        if (!lineStart)
            continue;
        if (c == ' ' && spaces < 3) {
            ++spaces;
            continue;
        }
        if (c == fenceChar)
            return false;
        lineStart = false;
    }
    return true;
}

qsizetype startOfLastLine(const char* data, qsizetype size)
{
    qsizetype i = size;
    while (i > 0 && data[i - 1] != '\n' && data[i - 1] != '\r')
        --i;
    return i;
}

}

MarkdownDocument::MarkdownDocument(const MarkdownStyle& style)
    : m_style(style)
{
}

void MarkdownDocument::appendUtf8UpTo(const QString& text)
{
    // A high surrogate at the very end waits for its partner, so that a
    // delta cut inside a character never turns into a replacement char.
    qsizetype upTo = text.size();
    if (upTo > 0 && text.at(upTo - 1).isHighSurrogate())
        --upTo;
    if (upTo > m_convertedUtf16) {
        m_utf8 += QStringView(text).sliced(m_convertedUtf16, upTo - m_convertedUtf16).toUtf8();
        m_convertedUtf16 = upTo;
    }
}

void MarkdownDocument::scanForReferenceDefinitions()
{
    const char* data = m_utf8.constData();
    const qsizetype size = m_utf8.size();
    qsizetype lineStart = m_scanFrom;
    for (qsizetype i = m_scanFrom; i <= size; ++i) {
        const bool atEnd = i == size;
        if (!atEnd && data[i] != '\n' && data[i] != '\r')
            continue;
        if (mayDefineReference(data + lineStart, data + i))
            m_referencesSeen = true;
        if (atEnd)
            break;
        lineStart = i + 1;
    }
    m_scanFrom = lineStart;   // the last (maybe unfinished) line is looked at again next time
}

MarkdownDocumentChange MarkdownDocument::setText(const QString& text)
{
    const bool grows = text.size() >= m_text.size() && QStringView(text).startsWith(m_text);
    if (grows && text.size() == m_text.size())
        return {int(m_blocks.size()), int(m_blocks.size()), {}};

    if (!grows) {
        m_openCode.active = false;
        m_text = text;
        m_utf8.clear();
        m_convertedUtf16 = 0;
        m_scanFrom = 0;
        m_referencesSeen = false;
        appendUtf8UpTo(m_text);
        scanForReferenceDefinitions();
        return fullReparse();
    }

    m_text = text;
    const qsizetype before = m_utf8.size();
    appendUtf8UpTo(m_text);
    if (m_utf8.size() == before)
        return {int(m_blocks.size()), int(m_blocks.size()), {}};
    scanForReferenceDefinitions();
    if (m_referencesSeen)
        return fullReparse();
    MarkdownDocumentChange change;
    if (extendOpenCodeBlock(before, change))
        return change;
    return reparseFrom(m_tailFirstRow, m_tailByte);
}

bool MarkdownDocument::extendOpenCodeBlock(qsizetype previousSize, MarkdownDocumentChange& change)
{
    if (!m_openCode.active)
        return false;
    const char* data = m_utf8.constData();
    if (!isPlainCode(data, qMin(m_openCode.scanFrom, previousSize), m_utf8.size(), m_openCode.fenceChar)) {
        m_openCode.active = false;
        return false;
    }
    m_openCode.scanFrom = startOfLastLine(data, m_utf8.size());

    // The code is every line after the opening fence, as cmark keeps it,
    // without the final line break.
    MarkdownBlock& block = m_blocks[m_openCode.row];
    qsizetype size = m_utf8.size() - m_openCode.codeStart;
    if (size > 0 && data[m_openCode.codeStart + size - 1] == '\n')
        --size;
    QString code = QString::fromUtf8(data + m_openCode.codeStart, size);
    const int count = int(m_blocks.size());
    change = {count, count, {}};
    m_lastReusedRows = m_openCode.row;
    if (code != block.code) {
        block.code = std::move(code);
        ++m_revisions[m_openCode.row];
        change.changedRows.append(m_openCode.row);
    }
    return true;
}

MarkdownDocumentChange MarkdownDocument::setStyle(const MarkdownStyle& style)
{
    if (style == m_style)
        return {int(m_blocks.size()), int(m_blocks.size()), {}};
    m_style = style;
    return fullReparse();
}

MarkdownDocumentChange MarkdownDocument::fullReparse()
{
    return reparseFrom(0, 0);
}

MarkdownDocumentChange MarkdownDocument::reparseFrom(int firstRow, qsizetype byteOffset)
{
    MarkdownDocumentChange change;
    change.oldCount = int(m_blocks.size());
    m_openCode.active = false;

    const char* tail = m_utf8.constData() + byteOffset;
    const qsizetype tailSize = m_utf8.size() - byteOffset;
    MarkdownParseResult parsed = MarkdownParser::parse(tail, tailSize, m_style);

    const int newCount = firstRow + int(parsed.blocks.size());
    const int common = qMin(change.oldCount, newCount);
    for (int row = firstRow; row < common; ++row) {
        MarkdownBlock& fresh = parsed.blocks[row - firstRow];
        if (m_blocks.at(row) == fresh)
            continue;
        m_blocks[row] = std::move(fresh);
        ++m_revisions[row];
        change.changedRows.append(row);
    }
    if (newCount < change.oldCount) {
        m_blocks.resize(newCount);
        m_revisions.resize(newCount);
    }
    for (int row = change.oldCount; row < newCount; ++row) {
        m_blocks.append(std::move(parsed.blocks[row - firstRow]));
        m_revisions.append(1);
    }
    change.newCount = newCount;
    m_lastReusedRows = firstRow;

    // Where the next parse of a grown text starts: the last top-level block,
    // unless that block starts on the last line and the line is unfinished:
    // as it grows it may still turn out to continue the block before it
    // (a table row, a list item), so parsing restarts one block earlier.
    if (!parsed.lastTopLevel.isEmpty()) {
        const QList<qsizetype> starts = lineStarts(tail, tailSize);
        const int lastLine = int(starts.size());
        const MarkdownParseResult::TopLevelStart* restart = &parsed.lastTopLevel.last();
        if (restart->line >= lastLine)
            restart = parsed.lastTopLevel.size() > 1 ? &parsed.lastTopLevel.first() : nullptr;
        if (restart) {
            m_tailFirstRow = firstRow + restart->firstRow;
            m_tailByte = byteOffset + starts.at(qBound(0, restart->line - 1, lastLine - 1));
        } else {
            m_tailFirstRow = firstRow;
            m_tailByte = byteOffset;
        }
    } else {
        m_tailFirstRow = firstRow;
        m_tailByte = byteOffset;
    }

    // A fenced code block still open at the end, its opening line complete:
    // from now on it can grow without a parse.
    const MarkdownParseResult::Fence& fence = parsed.lastFence;
    if (fence.row >= 0 && firstRow + fence.row == newCount - 1) {
        const QList<qsizetype> starts = lineStarts(tail, tailSize);
        if (fence.line >= 1 && fence.line < starts.size()) {
            const qsizetype codeStart = byteOffset + starts.at(fence.line);
            const qsizetype lastLine = startOfLastLine(m_utf8.constData(), m_utf8.size());
            if (isPlainCode(m_utf8.constData(), codeStart, m_utf8.size(), fence.character)) {
                m_openCode = {true, newCount - 1, codeStart, qMax(codeStart, lastLine), fence.character};
            }
        }
    }
    return change;
}
