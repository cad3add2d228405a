/*
 * Presents a flat list of cell texts as a table, one model row per cell, in reading order. Table
 * row, column, header state and alignment are not stored per cell but computed in data() from the
 * index and the column count. The setters compare first and signal only real changes.
 */
#include "Features/Markdown/MarkdownTableCellModel.h"

MarkdownTableCellModel::MarkdownTableCellModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void MarkdownTableCellModel::setCells(const QStringList& cells)
{
    if (cells == m_cells)
        return;
    const int oldCount = count();
    const int newCount = int(cells.size());
    // Surplus cells go from the end: 6 cells cut to 4 removes rows 4 to 5. Rows that stay keep
    // their index, so views can keep their delegates.
    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        m_cells.resize(newCount);
        endRemoveRows();
    }
    for (int i = 0; i < qMin(oldCount, newCount); ++i) {
        if (m_cells.at(i) != cells.at(i)) {
            m_cells[i] = cells.at(i);
            emit dataChanged(index(i), index(i), {TextRole});
        }
    }
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        m_cells.append(cells.mid(oldCount));
        endInsertRows();
    }
    emit cellsChanged();
}

void MarkdownTableCellModel::setColumns(int columns)
{
    // At least 1, because data() divides by the column count.
    columns = qMax(1, columns);
    if (columns == m_columns)
        return;
    // A new count moves nearly every cell to another row or column, hence a full reset.
    beginResetModel();
    m_columns = columns;
    endResetModel();
    emit columnsChanged();
}

void MarkdownTableCellModel::setAlignments(const QStringList& alignments)
{
    if (alignments == m_alignments)
        return;
    m_alignments = alignments;
    // An empty model has no valid index to signal.
    if (!m_cells.isEmpty())
        emit dataChanged(index(0), index(count() - 1), {AlignmentRole});
    emit alignmentsChanged();
}

int MarkdownTableCellModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant MarkdownTableCellModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_cells.size())
        return {};
    const int i = index.row();
    // With 3 columns, index 7 is row 2, column 1; indexes 0 to 2 are the header.
    const int column = i % m_columns;
    switch (role) {
    case TextRole: return m_cells.at(i);
    case RowRole: return i / m_columns;
    case ColumnRole: return column;
    case IsHeaderRole: return i < m_columns;
    // Columns beyond the alignment list fall back to "default".
    case AlignmentRole: return column < m_alignments.size() ? m_alignments.at(column) : QStringLiteral("default");
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownTableCellModel::roleNames() const
{
    return {
        {TextRole, "text"},
        {RowRole, "row"},
        {ColumnRole, "column"},
        {IsHeaderRole, "isHeader"},
        {AlignmentRole, "alignment"},
    };
}
