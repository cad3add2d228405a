import QtQuick
import QtQuick.Layouts
import Kelm.Markdown 1.0

// A GFM table: a header row, then the body rows, columns aligned as the
// delimiter row says. Cells do not wrap; a wide table scrolls sideways.
Item {
    id: root

    property var cells: []          // rich text: header, then the rows, row by row
    property var alignments: []
    property font bodyFont: Qt.application.font
    property int bodyPixelSize: 14
    property color textColor: "black"

    implicitWidth: grid.implicitWidth
    implicitHeight: scroll.height

    MarkdownTableCellModel {
        id: cellModel
        columns: root.alignments.length
        alignments: root.alignments
        cells: root.cells
    }

    Flickable {
        id: scroll
        width: parent.width
        height: grid.implicitHeight
        contentWidth: grid.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        GridLayout {
            id: grid
            columns: cellModel.columns
            rowSpacing: 0
            columnSpacing: 0

            Repeater {
                model: cellModel
                delegate: Rectangle {
                    id: cell
                    required property string text
                    required property int row
                    required property bool isHeader
                    required property string alignment
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    implicitWidth: cellText.implicitWidth
                    implicitHeight: cellText.implicitHeight
                    color: isHeader
                           ? Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.08)
                           : (row % 2 === 0 ? Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.03) : "transparent")
                    border.width: 1
                    border.color: Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.15)

                    TextEdit {
                        id: cellText
                        width: parent.width
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        text: cell.text
                        textFormat: TextEdit.RichText
                        wrapMode: TextEdit.NoWrap
                        readOnly: true
                        selectByMouse: true
                        color: root.textColor
                        font.family: root.bodyFont.family
                        font.pixelSize: root.bodyPixelSize
                        font.weight: cell.isHeader ? Font.DemiBold : root.bodyFont.weight
                        horizontalAlignment: cell.alignment === "center" ? TextEdit.AlignHCenter
                                           : cell.alignment === "right" ? TextEdit.AlignRight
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
}
