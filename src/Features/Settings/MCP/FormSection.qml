import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One group of the server form: an optional title over a rounded box that
// holds the rows.
ColumnLayout {
    id: section

    property string title
    default property alias rows: box.data

    spacing: 6
    Layout.fillWidth: true

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    Label {
        visible: section.title.length > 0
        text: section.title
        textFormat: Text.PlainText
        font.bold: true
        color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.75)
        Accessible.role: Accessible.Heading
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 20
        radius: 8
        color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.035)
        border.width: 0.5
        border.color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)

        ColumnLayout {
            id: box
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 10
            spacing: 8
        }
    }
}
