#pragma once

#include <QColor>
#include <QList>
#include <QQuickItem>

// What a table part draws behind its text, as one item: the header row's
// background, the stripes of every other body row, the rules between rows
// and columns and the frame (its top on the table's first part, its foot on
// the last). Rows are `rowHeight` high; columns as wide as `columnWidths`.
class TableGrid : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(int rows READ rows WRITE setRows NOTIFY changed)
    Q_PROPERTY(qreal rowHeight READ rowHeight WRITE setRowHeight NOTIFY changed)
    Q_PROPERTY(QList<qreal> columnWidths READ columnWidths WRITE setColumnWidths NOTIFY changed)
    Q_PROPERTY(bool firstPart READ firstPart WRITE setFirstPart NOTIFY changed)   // row 0 is the header; the frame's top
    Q_PROPERTY(bool lastPart READ lastPart WRITE setLastPart NOTIFY changed)     // the frame's foot
    Q_PROPERTY(int firstBodyRow READ firstBodyRow WRITE setFirstBodyRow NOTIFY changed)  // for the stripes' parity
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)           // the text colour the shades derive from

public:
    explicit TableGrid(QQuickItem* parent = nullptr);

    int rows() const { return m_rows; }
    void setRows(int rows);
    qreal rowHeight() const { return m_rowHeight; }
    void setRowHeight(qreal height);
    QList<qreal> columnWidths() const { return m_columnWidths; }
    void setColumnWidths(const QList<qreal>& widths);
    bool firstPart() const { return m_firstPart; }
    void setFirstPart(bool value);
    bool lastPart() const { return m_lastPart; }
    void setLastPart(bool value);
    int firstBodyRow() const { return m_firstBodyRow; }
    void setFirstBodyRow(int row);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);

signals:
    void changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    void touch();

    int m_rows = 0;
    qreal m_rowHeight = 0;
    QList<qreal> m_columnWidths;
    bool m_firstPart = true;
    bool m_lastPart = true;
    int m_firstBodyRow = 0;
    QColor m_color = Qt::black;
};
