import QtQuick
import Kelm.Markdown 1.0

// A fenced or indented code block: a header with the language and a Copy
// button, then the code with line numbers, scrolling sideways instead of
// wrapping. A long block comes in parts (one row each): the first has the
// header, the last the rounded foot; all parts scroll sideways together and
// Copy copies the whole block.
Item {
    id: root

    property string headerLabel: "code"
    // The code comes straight from row `row` of `blocks`, not through
    // properties: a streamed block would otherwise copy its whole text into
    // QML on every update.
    property MarkdownBlockModel blocks
    property int row: -1
    property bool firstPart: true
    property bool lastPart: true
    property int bodyPixelSize: 14
    property color textColor: systemPalette.text

    // Strong enough that the language label and the line numbers keep 4.5:1
    // on the block under a light and a dark palette.
    readonly property color secondaryColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.8)
    readonly property color tertiaryColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.62)
    readonly property int codePixelSize: Math.max(1, Math.round(bodyPixelSize * 0.85))
    readonly property real lineSpacing: 0.2 * codePixelSize
    readonly property alias codeArea: codeScroll
    readonly property alias codeText: codeEdit
    readonly property alias numbersText: numbersEdit

    signal copied()

    Accessible.role: Accessible.Grouping
    Accessible.name: "Code block, " + headerLabel

    // Widths come from the measured text, not from the TextEdits: left to
    // size themselves they would lay out all of their text on every change.
    readonly property real codeNaturalWidth: numbersEdit.width + codeSync.naturalWidth + 14
    implicitWidth: Math.max(firstPart ? header.implicitWidth : 0, codeNaturalWidth)
    implicitHeight: frame.height + (lastPart ? 8 : 0)   // 8 points of space below the block

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

    // Rounded at the block's own top and bottom only: the parts of a long
    // block join into one frame.
    Item {
        id: frame
        width: parent.width
        height: header.height + codeScroll.height
        clip: true
        Rectangle {
            y: root.firstPart ? 0 : -8
            width: parent.width
            height: parent.height + (root.firstPart ? 0 : 8) + (root.lastPart ? 0 : 8)
            radius: 8
            color: Qt.rgba(systemPalette.base.r, systemPalette.base.g, systemPalette.base.b, 0.6)
        }

        // Header: language, then Copy at the far end, on black at 30 %. Its
        // background reaches below the clip so that only the frame's upper
        // corners are rounded.
        Item {
            id: header
            visible: root.firstPart
            width: parent.width
            implicitWidth: languageLabel.implicitWidth + copyButton.width + 28 + 16
            height: visible ? Math.max(languageLabel.implicitHeight, copyButton.height) + 16 : 0
            clip: true
            Rectangle {
                width: parent.width
                height: parent.height + radius
                radius: 8
                color: Qt.rgba(0, 0, 0, 0.3)
            }

            Text {
                id: languageLabel
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                text: root.headerLabel
                textFormat: Text.PlainText
                font.family: "monospace"
                font.pixelSize: 12
                font.weight: Font.Medium
                color: root.secondaryColor
            }

            Item {
                id: copyButton
                objectName: "copyButton"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: copyRow.implicitWidth
                height: copyRow.implicitHeight
                Accessible.role: Accessible.Button
                Accessible.name: "Copy code"
                Accessible.onPressAction: {
                    MarkdownActions.copyText(root.blocks ? root.blocks.codeAt(root.row) : "")
                    root.copied()
                }
                Row {
                    id: copyRow
                    spacing: 4
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 10
                        height: 10
                        sourceSize: Qt.size(20, 20)
                        source: MarkdownActions.tintedIconUrl("doc.on.doc", root.secondaryColor, 10)
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Copy"
                        font.pixelSize: 11
                        color: root.secondaryColor
                    }
                }
                TapHandler {
                    onTapped: {
                        MarkdownActions.copyText(root.blocks ? root.blocks.codeAt(root.row) : "")
                        root.copied()
                    }
                }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }

        Flickable {
            id: codeScroll
            objectName: "codeScroll"
            y: header.height
            width: parent.width
            height: codeRow.height + (root.firstPart ? 10 : 0) + (root.lastPart ? 10 : 0)
            contentWidth: root.codeNaturalWidth
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Component.onCompleted: if (root.blocks) contentX = Math.min(root.blocks.scrollX(root.row), Math.max(0, contentWidth - width))
            onContentXChanged: if ((moving || dragging) && root.blocks) root.blocks.setScrollX(root.row, contentX)

            Row {
                id: codeRow
                y: root.firstPart ? 10 : 0

                TextEdit {
                    id: numbersEdit
                    // The same font and spacing as the code, so the numbers
                    // stay level with their lines.
                    width: Math.ceil(Math.max(28, numbersSync.naturalWidth)) + leftPadding + rightPadding
                    leftPadding: 10
                    rightPadding: 8
                    textFormat: TextEdit.PlainText
                    horizontalAlignment: TextEdit.AlignRight
                    readOnly: true
                    selectByMouse: false
                    activeFocusOnPress: false
                    Accessible.ignored: true
                    font.family: "monospace"
                    font.pixelSize: root.codePixelSize
                    color: root.tertiaryColor
                    CodeTextSync {
                        id: numbersSync
                        document: numbersEdit.textDocument
                        blocks: root.blocks
                        row: root.row
                        part: CodeTextSync.LineNumbers
                        lineSpacing: root.lineSpacing
                    }
                }

                TextEdit {
                    id: codeEdit
                    objectName: "codeText"
                    // Grows in steps, so that a line growing at the end does
                    // not change the width (and relayout the text) each time.
                    width: Math.ceil((codeSync.naturalWidth + 1) / 512) * 512
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    readOnly: true
                    selectByMouse: true
                    Accessible.role: Accessible.StaticText
                    Accessible.readOnly: true
                    Accessible.multiLine: true
                    Accessible.name: root.headerLabel
                    font.family: "monospace"
                    font.pixelSize: root.codePixelSize
                    color: root.textColor
                    // Streamed code is appended, not set again in full.
                    CodeTextSync {
                        id: codeSync
                        document: codeEdit.textDocument
                        blocks: root.blocks
                        row: root.row
                        part: CodeTextSync.DrawnCode
                        lineSpacing: root.lineSpacing
                    }
                }
            }
        }
    }

    // Outline: primary colour at 8 %, 1 point, on the same rounded rectangle.
    Item {
        width: frame.width
        height: frame.height
        clip: true
        Rectangle {
            y: root.firstPart ? 0 : -8
            width: parent.width
            height: parent.height + (root.firstPart ? 0 : 8) + (root.lastPart ? 0 : 8)
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.08)
        }
    }

    // Given to another row (or part): its block's sideways offset.
    onRowChanged: if (blocks) codeScroll.contentX = Math.min(blocks.scrollX(row), Math.max(0, codeScroll.contentWidth - codeScroll.width))

    Connections {
        target: root.blocks
        // Another part of the block moved sideways: follow it.
        function onScrollXChanged() {
            if (codeScroll.moving || codeScroll.dragging || !root.blocks)
                return
            codeScroll.contentX = Math.min(root.blocks.scrollX(root.row),
                                           Math.max(0, codeScroll.contentWidth - codeScroll.width))
        }
    }
}
