import QtQuick
import "../Chat"

// A key text such as "Ctrl+N" drawn as key caps, in the scheme's tertiary
// style (white on a selected, accent-coloured row).
Row {
    id: badge
    property var keys: []
    property bool highlighted: false
    readonly property color ink: highlighted ? chatStyle.textOnAccent : chatStyle.tertiary
    spacing: 2
    ChatStyle { id: chatStyle }
    Repeater {
        model: badge.keys
        Rectangle {
            radius: 4
            color: Qt.rgba(badge.ink.r, badge.ink.g, badge.ink.b, 0.08)
            border.color: Qt.rgba(badge.ink.r, badge.ink.g, badge.ink.b, 0.18)
            border.width: 0.5
            implicitWidth: capText.implicitWidth + 10
            implicitHeight: capText.implicitHeight + 4
            Text {
                id: capText
                anchors.centerIn: parent
                text: modelData
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.weight: Font.Medium
                color: badge.ink
            }
        }
    }
}
