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

        Row {
            id: columnsRow
            x: 1
            y: root.firstPart ? 1 : 0
            Repeater {
                model: root.columns.length
                delegate: Item {
                    required property int index
                    readonly property real contentWidth: root.columnWidths[index] || 0
                    width: contentWidth + 2 * root.cellPaddingX
                    height: cell.implicitHeight
                    clip: true
                    TextEdit {
                        id: cell
                        x: root.cellPaddingX
                        width: parent.contentWidth
                        topPadding: root.cellPaddingY
                        bottomPadding: root.cellPaddingY
                        text: root.columns[index] || ""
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
                        horizontalAlignment: root.alignments[index] === "center" ? TextEdit.AlignHCenter
                                           : root.alignments[index] === "right" ? TextEdit.AlignRight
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
