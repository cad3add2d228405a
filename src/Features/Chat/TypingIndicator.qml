import QtQuick

// Three dots lit in turn every 0.4 s while an answer is awaited.
Item {
    id: root
    property int dotCount: 0
    ChatStyle { id: chatStyle }
    implicitWidth: bubble.width
    implicitHeight: bubble.height
    Accessible.role: Accessible.Indicator
    Accessible.name: "Kelm is writing an answer"

    Rectangle {
        id: bubble
        width: dots.width + 24
        height: dots.height + 20
        radius: 10
        color: chatStyle.bubble
        Row {
            id: dots
            anchors.centerIn: parent
            spacing: 4
            Repeater {
                model: 3
                Rectangle {
                    required property int index
                    width: 6; height: 6; radius: 3
                    color: chatStyle.secondary
                    opacity: root.dotCount < index ? 0.3 : 1
                }
            }
        }
    }
    Timer {
        interval: 400
        repeat: true
        running: root.visible
        onTriggered: root.dotCount = (root.dotCount + 1) % 3
    }
}
