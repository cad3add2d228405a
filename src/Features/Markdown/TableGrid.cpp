/*
 * Draws a table's background as flat rectangles in the scene graph, from measures the setters
 * hold. A setter that sees a real change calls touch, which schedules a repaint and emits the one
 * signal the properties share. updatePaintNode then sorts the rectangles into header, stripes and
 * rules and makes one node of each list, so the number of nodes does not grow with the table.
 */
#include "Features/Markdown/TableGrid.h"

#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>

TableGrid::TableGrid(QQuickItem* parent)
    : QQuickItem(parent)
{
    // Without this flag Qt Quick never calls updatePaintNode and the item stays blank.
    setFlag(ItemHasContents, true);
}

void TableGrid::touch()
{
    update();
    emit changed();
}

void TableGrid::setRows(int rows)
{
    if (rows != m_rows) {
        m_rows = rows;
        touch();
    }
}

void TableGrid::setRowHeight(qreal height)
{
    // qFuzzyCompare scales its tolerance with the smaller value, which leaves none at zero. Adding
    // 1 to both sides lets 0 and a rounding error such as 1e-13 count as equal.
    if (!qFuzzyCompare(height + 1, m_rowHeight + 1)) {
        m_rowHeight = height;
        touch();
    }
}

void TableGrid::setColumnWidths(const QList<qreal>& widths)
{
    if (widths != m_columnWidths) {
        m_columnWidths = widths;
        touch();
    }
}

void TableGrid::setFirstPart(bool value)
{
    if (value != m_firstPart) {
        m_firstPart = value;
        touch();
    }
}

void TableGrid::setLastPart(bool value)
{
    if (value != m_lastPart) {
        m_lastPart = value;
        touch();
    }
}

void TableGrid::setFirstBodyRow(int row)
{
    if (row != m_firstBodyRow) {
        m_firstBodyRow = row;
        touch();
    }
}

void TableGrid::setColor(const QColor& color)
{
    if (color != m_color) {
        m_color = color;
        touch();
    }
}

namespace {

// A node of axis-aligned rectangles in one colour.
QSGGeometryNode* rectanglesNode(const QList<QRectF>& rects, const QColor& color)
{
    // Two triangles of three vertices for each rectangle, without an index: 10 rectangles take 60
    // vertices.
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), int(rects.size()) * 6);
    geometry->setDrawingMode(QSGGeometry::DrawTriangles);
    QSGGeometry::Point2D* v = geometry->vertexDataAsPoint2D();
    for (const QRectF& r : rects) {
        const float l = float(r.left()), t = float(r.top()), rr = float(r.right()), b = float(r.bottom());
        v[0].set(l, t); v[1].set(rr, t); v[2].set(l, b);
        v[3].set(rr, t); v[4].set(rr, b); v[5].set(l, b);
        v += 6;
    }
    auto* material = new QSGFlatColorMaterial;
    material->setColor(color);
    auto* node = new QSGGeometryNode;
    node->setGeometry(geometry);
    // With both flags set the node frees its geometry and material, so deleting the root in
    // updatePaintNode releases the whole tree.
    node->setFlag(QSGNode::OwnsGeometry);
    node->setMaterial(material);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}

QColor shade(QColor c, double alpha)
{
    // Replaces the alpha the colour came with; it does not multiply the two.
    c.setAlphaF(alpha);
    return c;
}

} // namespace

QSGNode* TableGrid::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    // The tree is rebuilt on each repaint. The old root is null the first time, which delete
    // accepts.
    delete old;
    auto* root = new QSGNode;
    const qreal w = width();
    // Leaves one pixel for the frame's top line, which only the first part draws.
    const qreal top = m_firstPart ? 1 : 0;
    QList<QRectF> header, stripes, rules;
    for (int row = 0; row < m_rows; ++row) {
        const QRectF band(1, top + row * m_rowHeight, w - 2, m_rowHeight);
        // Stripes follow the row's place in the whole table body, so they carry on across parts.
        // In a later part with firstBodyRow 3, row 0 is body row 3 and stays plain, while row 1 is
        // body row 4 and gets a stripe.
        if (m_firstPart && row == 0)
            header.append(band);
        else if ((m_firstBodyRow + row - (m_firstPart ? 1 : 0)) % 2 == 0)
            stripes.append(band);
        if (!(m_lastPart && row == m_rows - 1))
            rules.append(QRectF(1, band.bottom() - 1, w - 2, 1));
    }
    // Between columns, and the frame.
    qreal x = 1;
    // Stops before the last column, whose right edge is the frame. Widths 50, 30 and 20 put rules
    // at x 51 and 81.
    for (qsizetype c = 0; c + 1 < m_columnWidths.size(); ++c) {
        x += m_columnWidths.at(c);
        rules.append(QRectF(x, top, 1, m_rows * m_rowHeight));
    }
    rules.append(QRectF(0, 0, 1, height()));
    rules.append(QRectF(w - 1, 0, 1, height()));
    if (m_firstPart)
        rules.append(QRectF(0, 0, w, 1));
    if (m_lastPart)
        rules.append(QRectF(0, height() - 1, w, 1));
    if (!header.isEmpty())
        root->appendChildNode(rectanglesNode(header, shade(m_color, 0.08)));
    if (!stripes.isEmpty())
        root->appendChildNode(rectanglesNode(stripes, shade(m_color, 0.03)));
    // The two side lines are in the list even with no rows, so it needs no check for empty. Added
    // last, the rules draw over the bands.
    root->appendChildNode(rectanglesNode(rules, shade(m_color, 0.15)));
    return root;
}
