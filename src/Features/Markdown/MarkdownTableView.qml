import QtQuick
import Kelm.Markdown 1.0

// A GFM table, or one part of a long one: its rows as one rich-text table
// whose columns are as wide as the whole table's, so the parts line up; the
// header's background, the stripes and the rules are drawn around it. Cells
// do not wrap (every row is one line high); a wide table scrolls sideways,
// all its parts together.
Item {
    id: root

    property string html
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
    readonly property alias text: tableText

    readonly property color ruleColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.15)
    readonly property real lineHeight: tableText.implicitHeight / Math.max(1, lines)

    implicitWidth: tableWidth + 2
    implicitHeight: tableText.implicitHeight + (firstPart ? 1 : 0) + (lastPart ? 1 : 0)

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

        Item {
            id: grid
            width: root.tableWidth + 2
            height: root.implicitHeight

            Repeater {
                model: root.lines
                delegate: Rectangle {
                    required property int index
                    readonly property bool isHeader: root.firstPart && index === 0
                    readonly property int bodyRow: root.firstBodyRow + index - (root.firstPart ? 1 : 0)
                    x: 1
                    y: (root.firstPart ? 1 : 0) + index * root.lineHeight
                    width: root.tableWidth
                    height: root.lineHeight
                    color: isHeader ? Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.08)
                                    : (bodyRow % 2 === 0 ? Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.03)
                                                         : "transparent")
                    // The rule below every row but the table's last.
                    Rectangle {
                        visible: !(root.lastPart && index === root.lines - 1)
                        y: parent.height - 1
                        width: parent.width
                        height: 1
                        color: root.ruleColor
                    }
                }
            }
            // The frame: the sides always, the top and the foot on the table's own.
            Rectangle { width: 1; height: parent.height; color: root.ruleColor }
            Rectangle { x: parent.width - 1; width: 1; height: parent.height; color: root.ruleColor }
            Rectangle { visible: root.firstPart; width: parent.width; height: 1; color: root.ruleColor }
            Rectangle { visible: root.lastPart; y: parent.height - 1; width: parent.width; height: 1; color: root.ruleColor }
        }

        TextEdit {
            id: tableText
            x: 1
            y: root.firstPart ? 1 : 0
            width: root.tableWidth
            text: root.html
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.NoWrap
            readOnly: true
            selectByMouse: true
            color: root.textColor
            font.family: root.bodyFont.family
            font.pixelSize: root.bodyPixelSize
            onLinkActivated: (link) => MarkdownActions.openLink(link)
            HoverHandler {
                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }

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
