import QtQuick
import Kelm.Chat 1.0

// One stored message: its bubble (user messages at the trailing edge,
// answers at the leading edge, never nearer than 60 to the other edge) and
// a Copy button that shows while the pointer is over the message.
Item {
    id: root
    property string role
    property string side: "leading"     // "trailing" | "leading" | "full"
    property string content
    property bool showsCopy: content.length > 0
    property var blocks
    property font bodyFont: Qt.application.font
    property bool showCopied: false
    readonly property bool isHovering: hover.hovered
    readonly property real maxBubbleWidth: Math.max(40, width - (side === "full" ? 0 : 60))
    ChatStyle { id: chatStyle }

    implicitHeight: column.height

    // One message for a screen reader: who said it; its blocks carry the text.
    Accessible.role: Accessible.Grouping
    Accessible.name: role === "user" ? "Your message" : role === "assistant" ? "Answer" : "System message"

    Column {
        id: column
        spacing: 4
        x: root.side === "trailing" ? root.width - width : 0
        width: bubble.width

        HoverHandler { id: hover }

        Rectangle {
            id: bubble
            width: Math.min(root.maxBubbleWidth, Math.max(blocksView.naturalWidth, 8) + 24)
            height: blocksView.height + 16
            radius: 10
            color: chatStyle.bubble
            BubbleBlocks {
                id: blocksView
                x: 12; y: 8
                width: bubble.width - 24
                blocks: root.blocks
                bodyFont: root.bodyFont
            }
        }
        Item {
            visible: root.showsCopy
            width: column.width
            height: copyRow.height
            Row {
                id: copyRow
                spacing: 3
                x: root.side === "trailing" ? parent.width - width : 0
                opacity: root.isHovering ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                ChatIcon {
                    size: 9
                    symbol: root.showCopied ? "checkmark" : "doc.on.doc"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: root.showCopied ? "Copied" : "Copy"
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: chatStyle.secondary
                }
            }
            MouseArea {
                anchors.fill: copyRow
                enabled: root.isHovering
                onClicked: {
                    ChatActions.copyText(root.content)
                    root.showCopied = true
                    // The first press's reset ends the confirmation.
                    if (!resetCopied.running)
                        resetCopied.start()
                }
            }
        }
    }
    Timer { id: resetCopied; interval: 1500; onTriggered: root.showCopied = false }
}
