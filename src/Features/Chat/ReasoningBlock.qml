import QtQuick

// The model's reasoning: folded to a header ("Reasoning", or "Thinking" with
// "live" while the answer streams); a click unfolds the text.
Column {
    id: root
    property string reasoning
    property bool isStreaming: false
    property string lineCountLabel
    property bool isExpanded: isStreaming
    spacing: 0
    ChatStyle { id: chatStyle }

    DisclosureHeader {
        expanded: root.isExpanded
        symbol: "brain"
        symbolSize: 10
        label: root.isStreaming ? "Thinking" : "Reasoning"
        trailing: root.lineCountLabel
        badge: root.isStreaming ? "live" : ""
        spacing: 4
        verticalPadding: 3
        color: Qt.rgba(0.94, 0.53, 0.10, 0.08)
        onClicked: root.isExpanded = !root.isExpanded
    }
    Item {
        visible: root.isExpanded
        width: root.width
        height: visible ? body.height + 8 : 0
        ScrollingMonoText {
            id: body
            x: 14; y: 4
            width: parent.width - 14
            text: root.reasoning
            maxHeight: root.isStreaming ? 180 : 140
        }
    }
}
