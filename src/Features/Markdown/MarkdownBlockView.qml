import QtQuick
import Kelm.Markdown 1.0

// One row of MarkdownContent: the gutter of its containers (quote bars, list
// markers, task boxes), then the block itself (or one part of a long block:
// a run of a paragraph, of a code block's lines, of a table's rows, or of
// the plain text past the formatting budget).
Item {
    id: block

    required property int index
    required property string kind
    required property string richText
    required property real fontScale
    required property var containers
    required property string headerLabel
    required property var tableColumns
    required property var tableColumnWidths
    required property var tableAlignments
    required property real tableWidth
    required property int tableLines
    required property int tableFirstBodyRow
    required property string plainText
    required property int part
    required property bool lastPart

    property MarkdownBlockModel blocks   // the model this row belongs to
    property font bodyFont: Qt.application.font
    property int bodyPixelSize: 14
    property color textColor: "black"

    // Width of the row without wrapping. Kept by handlers, not a binding:
    // a TextEdit works out its natural width only once it is first asked.
    property real contentNaturalWidth: 0
    readonly property real naturalWidth: gutter.width + contentNaturalWidth

    implicitHeight: loader.height

    Row {
        id: gutter
        Repeater {
            model: block.containers
            delegate: Item {
                id: slot
                required property var modelData
                readonly property bool isQuote: modelData.kind === "quote"
                readonly property bool showsMarker: !isQuote && modelData.showsMarker
                width: isQuote ? 14 : 22
                height: loader.height

                Rectangle {
                    visible: slot.isQuote
                    x: 2
                    width: 3
                    height: parent.height
                    radius: 1.5
                    color: Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.25)
                }
                Text {
                    visible: slot.showsMarker && slot.modelData.task === "none"
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    text: slot.modelData.marker
                    textFormat: Text.PlainText
                    font: block.bodyFont
                    color: Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.7)
                }
                Rectangle {
                    visible: slot.showsMarker && slot.modelData.task !== "none"
                    readonly property real box: Math.round(block.bodyPixelSize * 0.85)
                    width: box
                    height: box
                    x: parent.width - width - 6
                    y: Math.round((block.bodyPixelSize * 1.25 - box) / 2)
                    radius: 3
                    color: slot.modelData.task === "done" ? Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.12) : "transparent"
                    border.width: 1
                    border.color: Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.5)
                    Text {
                        anchors.centerIn: parent
                        visible: slot.modelData.task === "done"
                        text: "\u2713"
                        font.pixelSize: parent.box - 2
                        font.bold: true
                        color: block.textColor
                    }
                }
            }
        }
    }

    Loader {
        id: loader
        x: gutter.width
        width: block.width - gutter.width
        onLoaded: block.contentNaturalWidth = item.implicitWidth
        sourceComponent: {
            switch (block.kind) {
            case "heading":
            case "paragraph": return textComponent
            case "code": return codeComponent
            case "table": return tableComponent
            case "rule": return ruleComponent
            case "plain": return plainComponent
            case "note": return noteComponent
            }
            return null
        }
    }

    Connections {
        target: loader.item
        function onImplicitWidthChanged() { block.contentNaturalWidth = loader.item.implicitWidth }
    }

    Component {
        id: textComponent
        TextEdit {
            readonly property bool isHeading: block.kind === "heading"
            text: block.richText
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            // Read by screen readers as plain text (the document's, not the
            // rich-text source).
            Accessible.role: Accessible.StaticText
            Accessible.readOnly: true
            Accessible.multiLine: true
            Accessible.description: isHeading ? "Heading" : ""
            color: block.textColor
            font.family: block.bodyFont.family
            font.pixelSize: Math.round(block.bodyPixelSize * block.fontScale)
            font.weight: isHeading ? Font.DemiBold : block.bodyFont.weight
            // Links open on click only, and only where the link policy allows.
            onLinkActivated: (link) => MarkdownActions.openLink(link)
            HoverHandler {
                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }

    Component {
        id: codeComponent
        CodeBlockView {
            headerLabel: block.headerLabel
            blocks: block.blocks
            row: block.index
            firstPart: block.part === 0
            lastPart: block.lastPart
            bodyPixelSize: block.bodyPixelSize
            textColor: block.textColor
        }
    }

    Component {
        id: tableComponent
        MarkdownTableView {
            columns: block.tableColumns
            columnWidths: block.tableColumnWidths
            alignments: block.tableAlignments
            tableWidth: block.tableWidth
            lines: block.tableLines
            firstPart: block.part === 0
            lastPart: block.lastPart
            firstBodyRow: block.tableFirstBodyRow
            blocks: block.blocks
            row: block.index
            bodyFont: block.bodyFont
            bodyPixelSize: block.bodyPixelSize
            textColor: block.textColor
        }
    }

    // Text past the formatting budget, as it is.
    Component {
        id: plainComponent
        TextEdit {
            text: block.plainText
            textFormat: TextEdit.PlainText
            // A bubble is a few pixels wide until it learns its content's
            // width: broken anywhere at that width, a part of one long line
            // would be laid out as thousands of one-character lines.
            wrapMode: width < 4 * font.pixelSize ? TextEdit.NoWrap : TextEdit.WrapAtWordBoundaryOrAnywhere
            readOnly: true
            selectByMouse: true
            Accessible.role: Accessible.StaticText
            Accessible.readOnly: true
            Accessible.multiLine: true
            color: block.textColor
            font.family: block.bodyFont.family
            font.pixelSize: block.bodyPixelSize
        }
    }

    // Why formatting stopped.
    Component {
        id: noteComponent
        Text {
            text: block.plainText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: block.bodyFont.family
            font.pixelSize: Math.max(1, Math.round(block.bodyPixelSize * 0.85))
            font.italic: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            // Dimmed, still 4.5:1 against the bubble under a light and a dark palette.
            color: Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.75)
            topPadding: 2
            bottomPadding: 2
        }
    }

    Component {
        id: ruleComponent
        Item {
            implicitHeight: 9
            Rectangle {
                y: 4
                width: parent.width
                height: 1
                color: Qt.rgba(block.textColor.r, block.textColor.g, block.textColor.b, 0.2)
            }
        }
    }
}
