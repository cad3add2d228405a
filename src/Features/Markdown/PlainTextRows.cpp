/*
 * Splits one long string into list rows by offset alone: the string stays whole, and a row is
 * sliced out of it when a view asks. setText compares the new text with the held one, then either
 * extends the offsets from the last row or resets the model. The offsets start at 0 and ascend,
 * and a row runs to the next offset or to the end of the text, which is how rowStarts writes them
 * and rowText reads them.
 */
#include "Features/Markdown/PlainTextRows.h"

#include "Features/Markdown/MarkdownBlock.h"

PlainTextRows::PlainTextRows(QObject* parent)
    : QAbstractListModel(parent)
{
}

QList<qsizetype> PlainTextRows::rowStarts(QStringView text, QList<qsizetype> starts)
{
    if (starts.isEmpty())
        starts.append(0);
    const qsizetype size = text.size();
    // Each pass measures the row at the last start and, if it closes before the end of the text,
    // appends the next start. A row that closes exactly at the end starts no further row, so a
    // trailing line break adds no empty one.
    for (;;) {
        const qsizetype start = starts.last();
        qsizetype end = size;
        bool closed = false;
        if (size - start > MarkdownParts::plainCharacters) {
            const qsizetype from = start + MarkdownParts::plainCharacters;
            const qsizetype span = qMin(size, start + MarkdownParts::plainMaxCharacters) - from;
            const qsizetype nl = text.sliced(from, span).indexOf(QLatin1Char('\n'));
            if (nl >= 0) {
                end = from + nl + 1;
                closed = true;
            } else if (size - start >= MarkdownParts::plainMaxCharacters) {
                end = start + MarkdownParts::plainMaxCharacters;
                // A cut here would part a surrogate pair, so the row ends one unit earlier and the
                // pair moves whole into the next row.
                if (text.at(end - 1).isHighSurrogate())
                    --end;
                closed = true;
            }
        }
        // A long run without white space ends the row sooner: the view lays
        // out a word it can break nowhere at a cost that grows with the
        // square of its length.
        const qsizetype runCut = MarkdownParts::unbrokenCut(text.sliced(start, end - start), 0);
        if (runCut > 0) {
            end = start + runCut;
            closed = true;
        }
        if (!closed || end >= size)
            break;
        starts.append(end);
    }
    return starts;
}

QStringView PlainTextRows::rowText(QStringView text, const QList<qsizetype>& starts, int row)
{
    const qsizetype start = starts.at(row);
    const bool last = row + 1 >= starts.size();
    QStringView out = text.sliced(start, (last ? text.size() : starts.at(row + 1)) - start);
    // The last row keeps its line break, as text may still be added to it. For "ab\ncd" with
    // starts 0 and 3, row 0 is "ab" and row 1 is "cd".
    if (!last && out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

void PlainTextRows::setText(const QString& text)
{
    // Two strings on the same buffer are equal without reading them; the full comparison runs only
    // when the sizes match but the buffers differ.
    if (text.size() == m_text.size() && (text.constData() == m_text.constData() || text == m_text))
        return;
    const qsizetype oldCount = m_starts.size();
    const bool grows = text.size() > m_text.size()
                       && (text.constData() == m_text.constData() || QStringView(text).first(m_text.size()) == m_text);
    if (grows) {
        // Only the last row was open: the rows before it stay as they are.
        QList<qsizetype> starts = rowStarts(text, m_starts);
        m_text = text;
        const qsizetype newCount = starts.size();
        if (newCount > oldCount) {
            // Going from 3 rows to 5 announces rows 3 to 4 here, and row 2 below as changed. The
            // new starts go in between begin and end because rowCount reads them.
            beginInsertRows({}, int(oldCount), int(newCount - 1));
            m_starts = std::move(starts);
            endInsertRows();
        } else {
            m_starts = std::move(starts);
        }
        const QModelIndex last = index(int(oldCount - 1));
        emit dataChanged(last, last, {TextRole});
    } else {
        // A shortened or rewritten text may move any row, so the offsets are built from nothing.
        beginResetModel();
        m_text = text;
        m_starts = rowStarts(m_text);
        endResetModel();
    }
    emit textChanged();
    if (m_starts.size() != oldCount)
        emit countChanged();
}

int PlainTextRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_starts.size());
}

QVariant PlainTextRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_starts.size())
        return {};
    if (role == TextRole || role == Qt::DisplayRole)
        return rowText(m_text, m_starts, index.row()).toString();
    return {};
}

QHash<int, QByteArray> PlainTextRows::roleNames() const
{
    return {{TextRole, "rowText"}};
}
