import QtQuick
import QtQuick.Controls.impl

// The square logo of a provider kind. The custom kind shows the server
// symbol at text size instead of a logo; the logos carry their own rounded
// corners (radius a fifth of the edge).
Item {
    id: root

    property url source
    property bool isCustom: false
    property real size: 20

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    Image {
        anchors.fill: parent
        visible: !root.isCustom
        source: root.isCustom ? "" : root.source
        sourceSize: Qt.size(Math.ceil(root.size * 2), Math.ceil(root.size * 2))
        fillMode: Image.Stretch
        smooth: true
        mipmap: true
    }

    IconImage {
        anchors.centerIn: parent
        visible: root.isCustom
        source: root.isCustom ? root.source : ""
        sourceSize: Qt.size(13, 13)
        color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.55)
    }
}
