import QtQuick
import Kelm.Markdown 1.0

// A GFM table, or one part of a long one: each column's cells as one rich
// text, a line per row, the columns as wide as the whole table's so that the
// parts line up; the header's background, the stripes and the rules are
// drawn behind them by one TableGrid. Cells do not wrap; a wide table scrolls sideways, all
// its parts together.
Item {
    id: root

    property var columns: []             // rich text per column
    property var columnWidths: []        // content width per column
    property var alignments: []          // "left" | "center" | "right" | "default"
    property real tableWidth: 0
    property int lines: 1                // rows in this part, the header's included
    property bool firstPart: true        // holds the header
    property bool lastPart: true
    property int firstBodyRow: 0         // which body row of the table comes first here
    property MarkdownBlockModel blocks   // for the scroll shared by the parts
    property int row: -1
    property font bodyFont: Qt.application.font
    property int bodyPixelSize: 14
    property color textColor: "black"

    readonly property int cellPaddingX: 8
    readonly property int cellPaddingY: 4
    // Every row is one line and the same gap: the text's height over its rows.
    readonly property real rowHeight: columnsRow.height / Math.max(1, lines)

    implicitWidth: tableWidth + 2
    implicitHeight: columnsRow.height + (firstPart ? 1 : 0) + (lastPart ? 1 : 0)

    Flickable {
        id: scroll
        width: parent.width
        height: root.implicitHeight
        contentWidth: Math.max(width, root.tableWidth + 2)
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        interactive: root.tableWidth + 2 > width
        Component.onCompleted: if (root.blocks) contentX = Math.min(root.blocks.scrollX(root.row), Math.max(0, contentWidth - width))
        onContentXChanged: if ((moving || dragging) && root.blocks) root.blocks.setScrollX(root.row, contentX)

        TableGrid {
            width: root.tableWidth + 2
            height: root.implicitHeight
            rows: root.lines
            rowHeight: root.rowHeight
            columnWidths: {
                let widths = []
                for (let i = 0; i < root.columns.length; ++i)
                    widths.push((root.columnWidths[i] || 0) + 2 * root.cellPaddingX)
                return widths
            }
            firstPart: root.firstPart
            lastPart: root.lastPart
            firstBodyRow: root.firstBodyRow
            color: root.textColor
        }

        // Only the columns in view, and a view's width on either side, are
        // made: a table of a thousand columns costs a few dozen text items.
        Item {
            id: columnsRow
            x: 1
            y: root.firstPart ? 1 : 0
            width: root.tableWidth
            height: childrenRect.height
            Repeater {
                model: Math.max(0, columnWindow.last - columnWindow.first)
                delegate: Item {
                    required property int index
                    readonly property int column: columnWindow.first + index
                    readonly property real contentWidth: root.columnWidths[column] || 0
                    x: root.columnOffsets[column] || 0
                    width: contentWidth + 2 * root.cellPaddingX
                    height: cell.implicitHeight
                    clip: true
                    TextEdit {
                        id: cell
                        x: root.cellPaddingX
                        width: parent.contentWidth
                        topPadding: root.cellPaddingY
                        bottomPadding: root.cellPaddingY
                        text: root.columns[parent.column] || ""
                        textFormat: TextEdit.RichText
                        wrapMode: TextEdit.NoWrap
                        readOnly: true
                        selectByMouse: true
                        Accessible.role: Accessible.StaticText
                        Accessible.readOnly: true
                        Accessible.multiLine: true
                        Accessible.description: "Table column"
                        color: root.textColor
                        font.family: root.bodyFont.family
                        font.pixelSize: root.bodyPixelSize
                        horizontalAlignment: root.alignments[parent.column] === "center" ? TextEdit.AlignHCenter
                                           : root.alignments[parent.column] === "right" ? TextEdit.AlignRight
                                           : TextEdit.AlignLeft
                        onLinkActivated: (link) => MarkdownActions.openLink(link)
                        HoverHandler {
                            cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
                        }
                    }
                }
            }
        }
    }

    // Where each column starts (its padding included), and one past the last.
    readonly property var columnOffsets: {
        let offsets = [0]
        for (let i = 0; i < columns.length; ++i)
            offsets.push(offsets[i] + (columnWidths[i] || 0) + 2 * cellPaddingX)
        return offsets
    }
    // The columns made: those in view and a view's width either side.
    QtObject {
        id: columnWindow
        readonly property real from: Math.max(0, scroll.contentX - 1 - Math.max(scroll.width, 200))
        readonly property real to: scroll.contentX - 1 + 2 * Math.max(scroll.width, 200)
        // The first column that ends after `from`, and one past the last
        // that starts before `to`.
        readonly property int first: root.columnAt(from)
        readonly property int last: Math.min(root.columns.length, root.columnAt(to) + 1)
    }
    // The column whose span holds `x` (the last one past the end).
    function columnAt(x) {
        const offsets = columnOffsets
        let low = 0
        let high = Math.max(0, offsets.length - 2)
        while (low < high) {
            const mid = (low + high + 1) >> 1
            if (offsets[mid] <= x)
                low = mid
            else
                high = mid - 1
        }
        return low
    }

    // Given to another row (or part): its block's sideways offset.
    onRowChanged: if (blocks) scroll.contentX = Math.min(blocks.scrollX(row), Math.max(0, scroll.contentWidth - scroll.width))

    Connections {
        target: root.blocks
        // Another part moved sideways: follow it (a part of another block
        // finds its own offset unchanged).
        function onScrollXChanged() {
            if (scroll.moving || scroll.dragging || !root.blocks)
                return
            scroll.contentX = Math.min(root.blocks.scrollX(root.row), Math.max(0, scroll.contentWidth - scroll.width))
        }
    }
}
