import QtQuick

// The answer being streamed, drawn from the session's live segments.
Item {
    id: root
    property var blocks
    property font bodyFont: Qt.application.font
    ChatStyle { id: chatStyle }
    implicitHeight: bubble.height
    Accessible.role: Accessible.Grouping
    Accessible.name: "Answer, being written"

    Rectangle {
        id: bubble
        width: Math.min(Math.max(40, root.width - 60), Math.max(blocksView.naturalWidth, 8) + 24)
        height: blocksView.height + 16
        radius: 10
        color: chatStyle.bubble
        BubbleBlocks {
            id: blocksView
            x: 12; y: 8
            width: bubble.width - 24
            blocks: root.blocks
            live: true
            bodyFont: root.bodyFont
        }
    }
}
