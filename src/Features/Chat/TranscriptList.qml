import QtQuick
import QtQuick.Controls
import Kelm.Chat 1.0

// The scrolling list of a transcript model: the message bubbles, the live
// element, an optional error row, and the end the view scrolls to when the
// number of messages or of live segments changes (never while text grows
// inside the last segment, and not when first shown).
ListView {
    id: list
    property ChatTranscriptModel transcript
    property real padding: 12
    property string errorText
    property bool showError: false
    property bool animateMessageScroll: false
    property font bodyFont: Qt.application.font

    model: transcript
    spacing: 8
    clip: true
    leftMargin: padding
    rightMargin: padding
    topMargin: padding
    bottomMargin: padding
    boundsBehavior: Flickable.StopAtBounds
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    delegate: Item {
        id: row
        required property string role
        required property string side
        required property string content
        required property bool showsCopy
        required property var blocks
        width: list.width - list.leftMargin - list.rightMargin
        height: bubble.implicitHeight
        MessageBubble {
            id: bubble
            width: row.width
            role: row.role
            side: row.side
            content: row.content
            showsCopy: row.showsCopy
            blocks: row.blocks
            bodyFont: list.bodyFont
        }
    }

    footer: Column {
        width: list.width - list.leftMargin - list.rightMargin
        spacing: 8
        topPadding: list.count > 0 && (live.shown || errorRow.visible) ? 8 : 0
        // The live element: the typing indicator, replaced in its place by
        // the streaming bubble when the first segment arrives. The bubble is
        // made while the indicator shows, so the first streamed character
        // only adds a row to it.
        Item {
            id: live
            objectName: "streaming"
            readonly property string element: list.transcript ? list.transcript.liveElement : "none"
            readonly property bool shown: element !== "none"
            width: parent.width
            height: element === "typing" ? typingLoader.implicitHeight
                  : element === "bubble" && bubbleLoader.item ? bubbleLoader.item.implicitHeight : 0
            Loader {
                id: typingLoader
                width: parent.width
                active: live.element === "typing"
                sourceComponent: typing
            }
            Loader {
                id: bubbleLoader
                width: parent.width
                active: live.shown
                visible: live.element === "bubble"
                sourceComponent: bubble
            }
        }
        Item {
            id: errorRow
            visible: list.showError
            width: parent.width
            height: visible ? errorLabel.height : 0
            Rectangle {
                id: errorLabel
                width: Math.min(parent.width, errorContent.implicitWidth + 24)
                height: errorContent.height + 16
                radius: 10
                color: Qt.rgba(0.9, 0.28, 0.3, 0.10)
                Row {
                    id: errorContent
                    x: 12; y: 8
                    spacing: 6
                    width: Math.min(implicitWidth, errorLabel.parent.width - 24)
                    ChatIcon { symbol: "exclamationmark.triangle"; size: 13; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: list.errorText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        width: Math.min(implicitWidth, errorLabel.parent.width - 24 - 19)
                        color: "#e5484d"
                        font.pixelSize: 13
                    }
                }
            }
        }
        Item { objectName: "bottom"; width: 1; height: 1 }
    }

    Component { id: typing; TypingIndicator {} }
    Component { id: bubble; StreamingBubble { blocks: list.transcript.liveBlocks; bodyFont: list.bodyFont } }

    NumberAnimation { id: scrollAnimation; target: list; property: "contentY"; duration: 250; easing.type: Easing.InOutQuad }

    function bottomContentY() {
        return Math.max(originY - topMargin, originY + contentHeight + bottomMargin - height)
    }
    function scrollToBottom(animated) {
        forceLayout()
        const target = bottomContentY()
        scrollAnimation.stop()
        if (animated) {
            scrollAnimation.to = target
            scrollAnimation.start()
        } else {
            contentY = target
        }
    }
    Connections {
        target: list.transcript
        // A list not on screen yet does not scroll: a conversation loaded
        // into an empty pane is shown from its top.
        function onMessageCountChanged() { if (list.visible) Qt.callLater(list.scrollToBottom, list.animateMessageScroll) }
        function onLiveSegmentCountChanged() { if (list.visible) Qt.callLater(list.scrollToBottom, false) }
    }
}
