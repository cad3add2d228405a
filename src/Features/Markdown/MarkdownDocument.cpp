#include "Features/Markdown/MarkdownDocument.h"

#include <cstring>

namespace {

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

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

// The width in columns of a line's container prefix: indentation, quote
// markers and list markers. `decided` is false when the bytes end before the
// prefix does; counting stops once it passes `limit`.
int prefixColumns(const char* p, const char* end, int limit, bool* decided)
{
    int columns = 0;
    *decided = true;
    while (p < end && columns <= limit) {
        const char c = *p;
        if (c == ' ' || c == '>') {
            ++columns;
            ++p;
        } else if (c == '\t') {
            columns = (columns / 4 + 1) * 4;
            ++p;
        } else if (c == '-' || c == '*' || c == '+') {
            if (p + 1 >= end) {
                *decided = false;
                return columns;
            }
            if (p[1] != ' ' && p[1] != '\t')
                return columns;
            ++columns;
            ++p;
        } else if (c >= '0' && c <= '9') {
            const char* q = p;
            while (q < end && q - p < 9 && *q >= '0' && *q <= '9')
                ++q;
            if (q + 1 >= end) {
                *decided = false;
                return columns;
            }
            if ((*q != '.' && *q != ')') || (q[1] != ' ' && q[1] != '\t'))
                return columns;
            columns += int(q - p) + 1;
            p = q + 1;
        } else {
            return columns;
        }
    }
    if (p >= end && columns <= limit)
        *decided = false;
    return columns;
}

// A line that may define a link reference: after its container prefix it
// opens a label, and it holds "]:".
bool mayDefineReference(const char* begin, const char* end)
{
    const char* p = begin;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '>'))
        ++p;
    if (p >= end || *p != '[')
        return false;
    for (const char* q = p; q + 1 < end; ++q) {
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
    while (i > 0 && !isLineEnd(data[i - 1]))
        --i;
    return i;
}

// A GFM table delimiter row: cells of dashes with optional colons, between
// pipes.
bool isDelimiterRow(const char* begin, const char* end)
{
    int cells = 0;
    bool dashes = false;
    bool pipe = false;
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
        case '|':
            pipe = true;
            if (dashes)
                ++cells;
            dashes = false;
            break;
        case '-':
            dashes = true;
            break;
        case ':': case ' ': case '\t':
            break;
        default:
            return false;
        }
    }
    if (dashes)
        ++cells;
    return cells > 0 && (pipe || cells > 1);
}

} // namespace

MarkdownDocument::MarkdownDocument(const MarkdownStyle& style, const MarkdownBudget& budget)
    : m_style(style)
    , m_budget(budget)
{
}

QString MarkdownDocument::noteText(Cut cut)
{
    switch (cut) {
    case Cut::none:
        break;
    case Cut::size:
        return QStringLiteral("The rest of this answer is too long to format, so it is shown as plain text.");
    case Cut::longLine:
        return QStringLiteral("The rest of this answer has lines too long to format, so it is shown as plain text.");
    case Cut::nesting:
        return QStringLiteral("The rest of this answer is nested too deeply to format, so it is shown as plain text.");
    }
    return {};
}

// --- Rows ----------------------------------------------------------------

void MarkdownDocument::setRow(int row, MarkdownBlock block)
{
    if (row < m_blocks.size()) {
        if (m_blocks.at(row) == block)
            return;
        m_measures[row] = MarkdownRowMeasure::of(block);
        m_blocks[row] = std::move(block);
        m_revisions[row] = m_nextRevision++;
        return;
    }
    Q_ASSERT(row == m_blocks.size());
    m_measures.append(MarkdownRowMeasure::of(block));
    m_blocks.append(std::move(block));
    m_revisions.append(m_nextRevision++);
}

void MarkdownDocument::truncateRows(int count)
{
    if (count < m_blocks.size()) {
        m_blocks.resize(count);
        m_revisions.resize(count);
        m_measures.resize(count);
    }
}

// --- Row measures ----------------------------------------------------------

namespace {

// The characters rich text shows: tags left out, an entity one character.
qsizetype shownLength(const QString& richText)
{
    qsizetype n = 0;
    bool inTag = false;
    bool inEntity = false;
    for (QChar c : richText) {
        if (inTag) {
            inTag = c != QLatin1Char('>');
        } else if (c == QLatin1Char('<')) {
            inTag = true;
        } else if (inEntity) {
            inEntity = c != QLatin1Char(';');
        } else {
            if (c == QLatin1Char('&'))
                inEntity = true;
            ++n;
        }
    }
    return n;
}

// The longest line and the line breaks of a text, in one pass.
void measureLines(const QString& text, MarkdownRowMeasure* out)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype end = nl < 0 ? text.size() : nl;
        out->longestLine = std::max(out->longestLine, end - start);
        if (nl < 0)
            return;
        ++out->lineBreaks;
        start = nl + 1;
    }
}

} // namespace

MarkdownRowMeasure MarkdownRowMeasure::of(const MarkdownBlock& block)
{
    MarkdownRowMeasure measure;
    switch (block.kind) {
    case MarkdownBlockKind::Paragraph:
    case MarkdownBlockKind::Heading:
        measure.characters = shownLength(block.richText);
        measure.lineBreaks = block.richText.count(QLatin1String("<br/>"));
        break;
    case MarkdownBlockKind::PlainText:
    case MarkdownBlockKind::CodeBlock:
        measure.characters = block.code.size();
        measureLines(block.code, &measure);
        break;
    default:
        break;
    }
    return measure;
}

void MarkdownDocument::setRowsFrom(int firstRow, QList<MarkdownBlock> blocks)
{
    for (qsizetype i = 0; i < blocks.size(); ++i)
        setRow(firstRow + int(i), std::move(blocks[i]));
    truncateRows(firstRow + int(blocks.size()));
}

MarkdownDocumentChange MarkdownDocument::changeSince(int oldCount, const QList<quint64>& oldRevisions) const
{
    MarkdownDocumentChange change;
    change.oldCount = oldCount;
    change.newCount = int(m_blocks.size());
    const int common = qMin(change.oldCount, change.newCount);
    for (int row = 0; row < common; ++row) {
        if (m_revisions.at(row) != oldRevisions.at(row))
            change.changedRows.append(row);
    }
    return change;
}

// --- Text ----------------------------------------------------------------

MarkdownDocumentChange MarkdownDocument::setText(const QString& text)
{
    return setText(text, text.size());
}

MarkdownDocumentChange MarkdownDocument::setText(const QString& text, qsizetype length)
{
    length = qBound<qsizetype>(0, length, text.size());
    const int oldCount = int(m_blocks.size());
    const QList<quint64> oldRevisions = m_revisions;
    const bool sameBuffer = text.constData() == m_text.constData() && text.size() >= m_length;
    const bool grows = length >= m_length && (sameBuffer || QStringView(text).first(length).startsWith(this->text()));
    if (grows && length == m_length) {
        m_text = text;
        return {oldCount, oldCount, {}};
    }
    const qsizetype previousUtf8 = m_utf8.size();
    m_text = text;
    m_length = length;
    if (grows)
        grow(previousUtf8);
    else
        rebuild();
    return changeSince(oldCount, oldRevisions);
}

void MarkdownDocument::continueIn(const QString& text)
{
    Q_ASSERT(text.size() >= m_length);
    m_text = text;
}

MarkdownDocumentChange MarkdownDocument::setStyle(const MarkdownStyle& style)
{
    const int oldCount = int(m_blocks.size());
    if (style == m_style)
        return {oldCount, oldCount, {}};
    const QList<quint64> oldRevisions = m_revisions;
    m_style = style;
    rebuild();
    return changeSince(oldCount, oldRevisions);
}

void MarkdownDocument::appendUtf8()
{
    if (m_cut != Cut::none)
        return;
    // Past the size budget nothing more is formatted: no need for its bytes.
    qsizetype upTo = qMin(m_length, m_budget.maxBytes + 1);
    // A high surrogate at the very end waits for its partner, so that a
    // delta cut inside a character never turns into a replacement char.
    if (upTo > 0 && m_text.at(upTo - 1).isHighSurrogate())
        --upTo;
    if (upTo > m_convertedUtf16) {
        m_utf8 += QStringView(m_text).sliced(m_convertedUtf16, upTo - m_convertedUtf16).toUtf8();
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
        if (!atEnd && !isLineEnd(data[i]))
            continue;
        if (mayDefineReference(data + lineStart, data + i))
            m_referencesSeen = true;
        if (atEnd)
            break;
        lineStart = i + 1;
    }
    m_scanFrom = lineStart;   // the last (maybe unfinished) line is looked at again next time
}

qsizetype MarkdownDocument::lineStartAt(qsizetype byte) const
{
    const char* data = m_utf8.constData();
    qsizetype i = qMin(byte, m_utf8.size());
    while (i > 0 && !isLineEnd(data[i - 1]))
        --i;
    return i;
}

// Looks at the bytes added since the last scan; returns the start of the
// first line past the budget (and why), or -1.
qsizetype MarkdownDocument::scanBudgets(Cut* reason)
{
    const char* data = m_utf8.constData();
    const qsizetype size = m_utf8.size();
    qsizetype pos = m_budgetScanFrom;
    for (;;) {
        if (!m_budgetPrefixDone) {
            bool decided = false;
            const int columns = prefixColumns(data + m_budgetLineStart, data + size, m_budget.maxPrefixColumns, &decided);
            if (columns > m_budget.maxPrefixColumns) {
                *reason = Cut::nesting;
                return m_budgetLineStart;
            }
            m_budgetPrefixDone = decided;
        }
        const char* found = nullptr;
        for (const char* p = data + pos; p < data + size; ++p) {
            if (isLineEnd(*p)) {
                found = p;
                break;
            }
        }
        const qsizetype lineEnd = found ? found - data : size;
        if (lineEnd - m_budgetLineStart > m_budget.maxLineBytes) {
            *reason = Cut::longLine;
            return m_budgetLineStart;
        }
        if (size > m_budget.maxBytes && m_budget.maxBytes <= lineEnd) {
            *reason = Cut::size;
            return m_budgetLineStart;
        }
        if (!found) {
            m_budgetScanFrom = size;
            return -1;
        }
        m_budgetLineStart = lineEnd + 1;
        m_budgetPrefixDone = false;
        pos = lineEnd + 1;
    }
}

// --- Parsing -------------------------------------------------------------

void MarkdownDocument::rebuild()
{
    m_openCode.active = false;
    m_openTable.active = false;
    m_cut = Cut::none;
    m_cutByte = -1;
    m_cutUtf16 = -1;
    m_noteRow = -1;
    m_plainStarts.clear();
    m_utf8.clear();
    m_convertedUtf16 = 0;
    m_scanFrom = 0;
    m_referencesSeen = false;
    m_budgetScanFrom = 0;
    m_budgetLineStart = 0;
    m_budgetPrefixDone = false;
    appendUtf8();
    scanForReferenceDefinitions();

    Cut reason = Cut::none;
    qsizetype cut = scanBudgets(&reason);
    const qsizetype end = cut >= 0 ? cut : m_utf8.size();
    const qsizetype unitCut = parseRegion(0, 0, end, {}, true);
    if (unitCut >= 0) {
        parseRegion(0, 0, unitCut, {}, false);
        cut = unitCut;
        reason = Cut::size;
    }
    if (cut >= 0)
        applyCut(cut, reason);
}

void MarkdownDocument::grow(qsizetype previousUtf8Size)
{
    if (m_cut != Cut::none) {
        updatePlainParts();
        return;
    }
    appendUtf8();
    if (m_utf8.size() == previousUtf8Size)
        return;
    scanForReferenceDefinitions();
    if (m_referencesSeen) {
        rebuild();
        return;
    }
    Cut reason = Cut::none;
    const qsizetype cut = scanBudgets(&reason);
    if (cut >= 0) {
        cutAt(cut, reason);
        return;
    }
    if (extendOpenCode(previousUtf8Size))
        return;
    bool handled = false;
    qsizetype unitCut = extendOpenTable(&handled);
    if (!handled)
        unitCut = parseRegion(m_tailFirstRow, m_tailByte, m_utf8.size(), m_tailContinuation, true);
    if (unitCut >= 0)
        cutAt(unitCut, Cut::size);
}

// Formatting stops at `cutByte` (a line start): what comes before is parsed
// for the last time, what comes after is plain.
void MarkdownDocument::cutAt(qsizetype cutByte, Cut reason)
{
    int row = m_tailFirstRow;
    qsizetype from = m_tailByte;
    MarkdownListContinuation continuation = m_tailContinuation;
    if (cutByte < from) {
        row = 0;
        from = 0;
        continuation = {};
    }
    const qsizetype unitCut = parseRegion(row, from, cutByte, continuation, true);
    if (unitCut >= 0 && unitCut < cutByte) {
        parseRegion(row, from, unitCut, continuation, false);
        cutByte = unitCut;
        reason = Cut::size;
    }
    applyCut(cutByte, reason);
}

qsizetype MarkdownDocument::parseRegion(int firstRow, qsizetype byteOffset, qsizetype endByte,
                                        const MarkdownListContinuation& continuation, bool checkUnits)
{
    m_openCode.active = false;
    m_openTable.active = false;
    const char* tail = m_utf8.constData() + byteOffset;
    const qsizetype tailSize = endByte - byteOffset;
    MarkdownParseResult parsed = MarkdownParser::parse(tail, tailSize, m_style, continuation);
    const int newCount = firstRow + int(parsed.blocks.size());
    setRowsFrom(firstRow, std::move(parsed.blocks));
    m_lastReusedRows = firstRow;
    const QList<qsizetype> starts = lineStarts(tail, tailSize);
    const int lineCount = int(starts.size());
    auto byteOfLine = [&](int line) { return byteOffset + starts.at(qBound(0, line - 1, lineCount - 1)); };

    // A paragraph, quote or list item too long to parse again on every
    // update: formatting stops inside it.
    if (checkUnits) {
        for (qsizetype i = 0; i < parsed.units.size(); ++i) {
            const MarkdownParseResult::Unit& unit = parsed.units.at(i);
            if (unit.growsWithoutParse)
                continue;
            const qsizetype start = byteOfLine(unit.line);
            const qsizetype end = i + 1 < parsed.units.size() ? byteOfLine(parsed.units.at(i + 1).line) : endByte;
            if (end - start > m_budget.maxUnitBytes)
                return lineStartAt(start + m_budget.maxUnitBytes);
        }
    }

    // Where the next parse of a grown text starts: the last unit, unless
    // that unit starts on the last line and the line is unfinished: as it
    // grows it may still turn out to continue the unit before it (a table
    // row, a list item), so parsing restarts one unit earlier.
    const MarkdownParseResult::TopLevelStart* restart = nullptr;
    if (!parsed.lastTopLevel.isEmpty()) {
        restart = &parsed.lastTopLevel.last();
        if (restart->line >= lineCount)
            restart = parsed.lastTopLevel.size() > 1 ? &parsed.lastTopLevel.first() : nullptr;
    }
    if (restart) {
        m_tailFirstRow = firstRow + restart->firstRow;
        m_tailByte = byteOfLine(restart->line);
        m_tailContinuation = restart->continuation;
    } else {
        m_tailFirstRow = firstRow;
        m_tailByte = byteOffset;
        m_tailContinuation = continuation;
    }

    if (endByte == m_utf8.size() && m_cut == Cut::none) {
        armOpenCode(parsed, firstRow, byteOffset);
        if (!m_openCode.active)
            armOpenTable(parsed, firstRow, byteOffset);
    }
    Q_UNUSED(newCount);
    return -1;
}

// --- A code block at the end ---------------------------------------------

void MarkdownDocument::armOpenCode(const MarkdownParseResult& parsed, int firstRow, qsizetype byteOffset)
{
    // A fenced code block still open at the end, its opening line complete:
    // from now on it can grow without a parse.
    const MarkdownParseResult::Fence& fence = parsed.lastFence;
    if (fence.row < 0 || m_blocks.isEmpty() || m_blocks.constLast().kind != MarkdownBlockKind::CodeBlock)
        return;
    const char* data = m_utf8.constData();
    const qsizetype size = m_utf8.size();
    const QList<qsizetype> starts = lineStarts(data + byteOffset, size - byteOffset);
    if (fence.line < 1 || fence.line >= starts.size())
        return;
    const qsizetype codeStart = byteOffset + starts.at(fence.line);
    if (!isPlainCode(data, codeStart, size, fence.character))
        return;
    const int lastRow = int(m_blocks.size()) - 1;
    if (lastRow < firstRow + fence.row)
        return;
    // The last part begins at the line of its first line number.
    qsizetype partByte = codeStart;
    for (int line = 1; line < m_blocks.at(lastRow).firstLine && partByte < size; ++line) {
        const void* nl = std::memchr(data + partByte, '\n', size_t(size - partByte));
        if (!nl)
            return;
        partByte = static_cast<const char*>(nl) - data + 1;
    }
    m_openCode = {true, lastRow, partByte, qMax(codeStart, startOfLastLine(data, size)), fence.character};
}

bool MarkdownDocument::extendOpenCode(qsizetype previousSize)
{
    if (!m_openCode.active)
        return false;
    const char* data = m_utf8.constData();
    const qsizetype size = m_utf8.size();
    if (!isPlainCode(data, qMin(m_openCode.scanFrom, previousSize), size, m_openCode.fenceChar)) {
        m_openCode.active = false;
        return false;
    }
    m_openCode.scanFrom = startOfLastLine(data, size);

    // The code is every line after the opening fence, as cmark keeps it,
    // without the final line break; only its last part is read again.
    qsizetype length = size - m_openCode.lastPartByte;
    if (length > 0 && data[m_openCode.lastPartByte + length - 1] == '\n')
        --length;
    const QString text = QString::fromUtf8(data + m_openCode.lastPartByte, length);
    const QList<qsizetype> starts = MarkdownParts::codePartStarts(text);
    const MarkdownBlock base = m_blocks.at(m_openCode.lastPartRow);
    int line = base.firstLine;
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype from = starts.at(i);
        const qsizetype to = i + 1 < starts.size() ? starts.at(i + 1) - 1 : text.size();
        MarkdownBlock part = base;
        part.code = text.mid(from, to - from);
        part.part = base.part + int(i);
        part.firstLine = line;
        part.lastPart = i + 1 == starts.size();
        line += int(part.code.count(QLatin1Char('\n'))) + 1;
        setRow(m_openCode.lastPartRow + int(i), std::move(part));
    }
    m_lastReusedRows = m_openCode.lastPartRow;
    if (starts.size() > 1) {
        m_openCode.lastPartRow += int(starts.size()) - 1;
        m_openCode.lastPartByte += QStringView(text).first(starts.last()).toUtf8().size();
    }
    return true;
}

// --- A table at the end --------------------------------------------------

void MarkdownDocument::armOpenTable(const MarkdownParseResult& parsed, int firstRow, qsizetype byteOffset)
{
    const MarkdownParseResult::Table& table = parsed.lastTable;
    if (table.row < 0 || !parsed.lastTableEndsText || parsed.units.isEmpty() || m_blocks.isEmpty()
        || m_blocks.constLast().kind != MarkdownBlockKind::Table)
        return;
    const char* data = m_utf8.constData();
    const qsizetype size = m_utf8.size();
    const char* region = data + byteOffset;
    const qsizetype regionSize = size - byteOffset;
    if (std::memchr(region, '\r', size_t(regionSize)))
        return;
    const QList<qsizetype> starts = lineStarts(region, regionSize);
    auto lineEnd = [&](int index) {   // 0-based line index, end without the line break
        return index + 1 < starts.size() ? starts.at(index + 1) - 1 : regionSize;
    };
    // The delimiter row: the first after the unit's first line.
    const int unitLine = parsed.units.constLast().line - 1;
    int delimiter = -1;
    for (int i = qMax(1, unitLine + 1); i + 1 < starts.size(); ++i) {
        if (isDelimiterRow(region + starts.at(i), region + lineEnd(i))) {
            delimiter = i;
            break;
        }
    }
    if (delimiter < 1)
        return;
    // Every line after the delimiter is a body row (the last may be
    // unfinished); a blank line after them means the table has ended.
    const int bodyRows = int(table.rowWidths.size());
    const int lastBodyLine = delimiter + bodyRows;   // 0-based
    if (lastBodyLine >= starts.size())
        return;
    const bool lastLineOpen = lastBodyLine == starts.size() - 1 && lineEnd(lastBodyLine) == regionSize
                              && starts.at(lastBodyLine) < regionSize;
    if (bodyRows > 0 && !lastLineOpen && !(lastBodyLine + 1 == starts.size() - 1 && starts.last() == regionSize))
        return;
    if (bodyRows == 0 && !(delimiter + 1 == starts.size() - 1 && starts.last() == regionSize))
        return;

    OpenTable open;
    open.active = true;
    open.header = QByteArray(region + starts.at(delimiter - 1), starts.at(delimiter + 1) - starts.at(delimiter - 1));
    if (!open.header.endsWith('\n'))
        return;
    open.headerWidths = table.headerWidths;
    open.lastPartRow = int(m_blocks.size()) - 1;
    const MarkdownBlock& lastPart = m_blocks.at(open.lastPartRow);
    const int complete = lastLineOpen ? bodyRows - 1 : bodyRows;
    const int partFirst = lastPart.part * MarkdownParts::tableRows;
    open.completeRows = complete - partFirst;
    open.regionByte = byteOffset + (lastLineOpen ? starts.at(lastBodyLine) : regionSize);
    open.completeWidths = table.headerWidths;
    for (int r = partFirst; r < complete; ++r)
        open.completeWidths = MarkdownParser::widestCells(open.completeWidths, table.rowWidths.at(r));
    if (open.completeRows < 0 || firstRow + table.row > open.lastPartRow)
        return;
    m_openTable = std::move(open);
}

qsizetype MarkdownDocument::extendOpenTable(bool* handled)
{
    *handled = false;
    if (!m_openTable.active)
        return -1;
    OpenTable& open = m_openTable;
    const qsizetype size = m_utf8.size();
    const QByteArray region = m_utf8.mid(open.regionByte);
    if (region.contains('\r')) {
        open.active = false;
        return -1;
    }
    // The new lines below the header alone parse as they do below the whole
    // table: rows, and whatever follows once a line ends the table.
    const MarkdownParseResult parsed = MarkdownParser::parse(open.header + region, m_style);
    int tableParts = 0;
    while (tableParts < parsed.blocks.size() && parsed.blocks.at(tableParts).kind == MarkdownBlockKind::Table
           && parsed.blocks.at(tableParts).part == tableParts)
        ++tableParts;
    if (tableParts == 0 || parsed.lastTable.row != 0) {
        open.active = false;
        return -1;
    }
    QList<QStringList> rows;
    for (int i = 0; i < tableParts; ++i)
        rows += parsed.blocks.at(i).table.rows;
    const QList<QList<int>>& widths = parsed.lastTable.rowWidths;
    QList<qsizetype> lineEnds;   // offsets in `region` after each complete line
    for (qsizetype i = 0; i < region.size(); ++i) {
        if (region.at(i) == '\n')
            lineEnds.append(i + 1);
    }
    const int complete = int(lineEnds.size());
    const bool openLine = region.size() > (lineEnds.isEmpty() ? 0 : lineEnds.last());
    const int k = int(rows.size());
    if (widths.size() != k || k > complete + (openLine ? 1 : 0)) {
        open.active = false;
        return -1;
    }
    *handled = true;

    // The last part again, then new parts of at most MarkdownParts::tableRows.
    const MarkdownBlock base = m_blocks.at(open.lastPartRow);
    const bool final = k < complete;                // a complete line ended the table
    const int newComplete = qMin(k, complete);
    QList<QStringList> partRows = base.table.rows.mid(0, open.completeRows);
    QList<int> completeWidths = open.completeWidths;
    QList<int> shownWidths = completeWidths;
    int row = open.lastPartRow;
    int part = base.part;
    auto emitPart = [&](bool last) {
        MarkdownBlock block = base;
        block.table.rows = partRows;
        block.table.columnWidths = shownWidths;
        block.part = part;
        block.lastPart = last;
        setRow(row, std::move(block));
    };
    for (int j = 0; j < k; ++j) {
        if (partRows.size() == MarkdownParts::tableRows) {
            emitPart(false);
            ++row;
            ++part;
            partRows.clear();
            completeWidths = shownWidths = open.headerWidths;
        }
        partRows.append(rows.at(j));
        shownWidths = MarkdownParser::widestCells(shownWidths, widths.at(j));
        if (j < newComplete)
            completeWidths = shownWidths;
    }
    emitPart(true);
    m_lastReusedRows = open.lastPartRow;
    const int completeInPart = int(partRows.size()) - (k > newComplete ? 1 : 0);
    const qsizetype afterRows = open.regionByte + (newComplete > 0 ? lineEnds.at(newComplete - 1) : 0);

    if (final) {
        // What follows is parsed as the new end of the text.
        open.active = false;
        truncateRows(row + 1);
        return parseRegion(row + 1, afterRows, size, {}, true);
    }
    // Still open: an unfinished last line that is no row shows as what it
    // is for now, below the table.
    setRowsFrom(row + 1, parsed.blocks.mid(tableParts));
    open.lastPartRow = row;
    open.completeRows = completeInPart;
    open.completeWidths = completeWidths;
    open.regionByte = afterRows;
    return -1;
}

// --- Past the budget -----------------------------------------------------

void MarkdownDocument::applyCut(qsizetype cutByte, Cut reason)
{
    m_openCode.active = false;
    m_openTable.active = false;
    m_cut = reason;
    m_cutByte = cutByte;
    m_cutUtf16 = QString::fromUtf8(m_utf8.constData(), cutByte).size();
    m_utf8.truncate(cutByte);
    m_utf8.squeeze();
    m_convertedUtf16 = m_cutUtf16;

    MarkdownBlock note;
    note.kind = MarkdownBlockKind::Note;
    note.richText = MarkdownParser::escapeHtml(noteText(reason));
    m_noteRow = int(m_blocks.size());
    setRow(m_noteRow, std::move(note));
    m_plainStarts = {m_cutUtf16};
    updatePlainParts();
}

// The text past the cut in parts: each ends at the first line break after
// MarkdownParts::plainCharacters, or after plainMaxCharacters when none comes,
// or sooner inside a run without white space of unbrokenCharacters.
// Parts before the last are final; only the last is read again.
void MarkdownDocument::updatePlainParts()
{
    const qsizetype size = m_length;
    for (;;) {
        const int index = int(m_plainStarts.size()) - 1;
        const qsizetype start = m_plainStarts.last();
        qsizetype end = size;
        bool closed = false;
        if (size - start > MarkdownParts::plainCharacters) {
            const qsizetype from = start + MarkdownParts::plainCharacters;
            const qsizetype span = qMin(size, start + MarkdownParts::plainMaxCharacters) - from;
            const qsizetype nl = QStringView(m_text).sliced(from, span).indexOf(QLatin1Char('\n'));
            if (nl >= 0) {
                end = from + nl + 1;
                closed = true;
            } else if (size - start >= MarkdownParts::plainMaxCharacters) {
                end = start + MarkdownParts::plainMaxCharacters;
                if (m_text.at(end - 1).isHighSurrogate())
                    --end;
                closed = true;
            }
        }
        // A long run without white space ends the part sooner.
        const qsizetype runCut = MarkdownParts::unbrokenCut(QStringView(m_text).sliced(start, end - start), 0);
        if (runCut > 0) {
            end = start + runCut;
            closed = true;
        }
        MarkdownBlock block;
        block.kind = MarkdownBlockKind::PlainText;
        block.code = m_text.mid(start, end - start);
        if (closed && block.code.endsWith(QLatin1Char('\n'))) {
            block.code.chop(1);
            block.endsAtLineBreak = true;
        }
        block.part = index;
        block.lastPart = end >= size;
        setRow(m_noteRow + 1 + index, std::move(block));
        if (!closed || end >= size)
            break;
        m_plainStarts.append(end);
    }
    m_lastReusedRows = m_noteRow + int(m_plainStarts.size());
}
