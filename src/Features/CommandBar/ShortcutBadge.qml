import QtQuick

// A key text such as "Ctrl+N" drawn as key caps.
Row {
    id: badge
    property var keys: []
    spacing: 2
    Repeater {
        model: badge.keys
        Rectangle {
            radius: 4
            color: Qt.rgba(1, 1, 1, 0.08)
            border.color: Qt.rgba(1, 1, 1, 0.1)
            border.width: 0.5
            implicitWidth: capText.implicitWidth + 10
            implicitHeight: capText.implicitHeight + 4
            Text {
                id: capText
                anchors.centerIn: parent
                text: modelData
                font.pixelSize: 10
                font.weight: Font.Medium
                color: Qt.rgba(1, 1, 1, 0.45)
            }
        }
    }
}
