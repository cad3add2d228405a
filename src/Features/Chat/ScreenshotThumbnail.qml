import QtQuick
import Kelm.Chat 1.0

// The screenshot attached to a user message; a click opens it in the
// default viewer (from a private copy).
Item {
    id: root
    property url imageUrl
    property var imageData
    ChatStyle { id: chatStyle }

    implicitWidth: image.paintedWidth
    implicitHeight: image.paintedHeight
    width: implicitWidth
    height: implicitHeight

    Image {
        id: image
        source: root.imageUrl
        fillMode: Image.PreserveAspectFit
        width: 280
        height: 180
        horizontalAlignment: Image.AlignLeft
        verticalAlignment: Image.AlignTop
        asynchronous: false
        visible: false
    }
    // Rounded clip of the fitted picture.
    Rectangle {
        id: frame
        width: image.paintedWidth
        height: image.paintedHeight
        radius: 6
        clip: true
        color: "transparent"
        Image {
            anchors.fill: parent
            source: root.imageUrl
            fillMode: Image.Stretch
        }
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(chatStyle.secondary.r, chatStyle.secondary.g, chatStyle.secondary.b, 0.2)
        }
        Rectangle {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 6
            width: 20; height: 20
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.5)
            ChatIcon { anchors.centerIn: parent; size: 12; symbol: "arrow.up.right.square" }
        }
    }
    MouseArea {
        anchors.fill: frame
        cursorShape: Qt.PointingHandCursor
        onClicked: ChatActions.openScreenshot(root.imageData)
    }
}
