import QtQuick
import Kelm.Markdown 1.0

// A fenced or indented code block: a header with the language and a Copy
// button, then the code with line numbers, scrolling sideways instead of
// wrapping.
Item {
    id: root

    property string headerLabel: "code"
    property string code            // raw: what Copy puts on the clipboard
    property string drawnCode       // what is shown
    property string lineNumbers
    property int bodyPixelSize: 14
    property color textColor: systemPalette.text

    readonly property color secondaryColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.55)
    readonly property color tertiaryColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.35)
    readonly property int codePixelSize: Math.max(1, Math.round(bodyPixelSize * 0.85))
    readonly property real lineSpacing: 0.2 * codePixelSize
    readonly property alias codeArea: codeScroll
    readonly property alias codeText: codeEdit
    readonly property alias numbersText: numbersEdit

    signal copied()

    implicitWidth: Math.max(header.implicitWidth, codeRow.width + 14)
    implicitHeight: frame.height + 8   // 8 points of space below the block

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

    Rectangle {
        id: frame
        width: parent.width
        height: header.height + codeScroll.height
        radius: 8
        color: Qt.rgba(systemPalette.base.r, systemPalette.base.g, systemPalette.base.b, 0.6)
        clip: true

        // Header: language, then Copy at the far end, on black at 30 %. Its
        // background reaches below the clip so that only the frame's upper
        // corners are rounded.
        Item {
            id: header
            width: parent.width
            implicitWidth: languageLabel.implicitWidth + copyButton.width + 28 + 16
            height: Math.max(languageLabel.implicitHeight, copyButton.height) + 16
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
                        MarkdownActions.copyText(root.code)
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
            height: codeRow.height + 20
            contentWidth: codeRow.width + 14
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Row {
                id: codeRow
                y: 10

                TextEdit {
                    id: numbersEdit
                    // The same font and spacing as the code, so the numbers
                    // stay level with their lines.
                    width: Math.max(28, implicitWidth - leftPadding - rightPadding) + leftPadding + rightPadding
                    leftPadding: 10
                    rightPadding: 8
                    text: root.lineNumbers
                    textFormat: TextEdit.PlainText
                    horizontalAlignment: TextEdit.AlignRight
                    readOnly: true
                    selectByMouse: false
                    activeFocusOnPress: false
                    font.family: "monospace"
                    font.pixelSize: root.codePixelSize
                    color: root.tertiaryColor
                    onTextChanged: MarkdownActions.applyLineSpacing(textDocument, root.lineSpacing)
                    Component.onCompleted: MarkdownActions.applyLineSpacing(textDocument, root.lineSpacing)
                }

                TextEdit {
                    id: codeEdit
                    objectName: "codeText"
                    text: root.drawnCode
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: root.codePixelSize
                    color: root.textColor
                    onTextChanged: MarkdownActions.applyLineSpacing(textDocument, root.lineSpacing)
                    Component.onCompleted: MarkdownActions.applyLineSpacing(textDocument, root.lineSpacing)
                }
            }
        }
    }

    // Outline: primary colour at 8 %, 1 point, on the same rounded rectangle.
    Rectangle {
        width: frame.width
        height: frame.height
        radius: frame.radius
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.08)
    }
}
