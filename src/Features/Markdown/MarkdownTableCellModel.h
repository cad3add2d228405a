#pragma once

#include <QAbstractListModel>
#include <QStringList>

// The cells of one table, header row first, row by row, as a list model.
// Assigning new cells changes only the cells that differ, so a table that
// streams in row by row keeps its existing cell views.
class MarkdownTableCellModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QStringList cells READ cells WRITE setCells NOTIFY cellsChanged)
    Q_PROPERTY(int columns READ columns WRITE setColumns NOTIFY columnsChanged)
    Q_PROPERTY(QStringList alignments READ alignments WRITE setAlignments NOTIFY alignmentsChanged)
    Q_PROPERTY(int count READ count NOTIFY cellsChanged)

public:
    enum Role {
        TextRole = Qt::UserRole + 1,   // rich text
        RowRole,                       // 0 for the header
        ColumnRole,
        IsHeaderRole,
        AlignmentRole,                 // "left" | "center" | "right" | "default"
    };
    Q_ENUM(Role)

    explicit MarkdownTableCellModel(QObject* parent = nullptr);

    QStringList cells() const { return m_cells; }
    void setCells(const QStringList& cells);
    int columns() const { return m_columns; }
    void setColumns(int columns);
    QStringList alignments() const { return m_alignments; }
    void setAlignments(const QStringList& alignments);
    int count() const { return int(m_cells.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void cellsChanged();
    void columnsChanged();
    void alignmentsChanged();

private:
    QStringList m_cells;
    int m_columns = 1;
    QStringList m_alignments;
};
