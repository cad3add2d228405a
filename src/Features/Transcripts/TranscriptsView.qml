import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The transcripts window's content: what voice paste and commands have
// transcribed, newest first.
Item {
    id: root

    required property var transcripts

    implicitWidth: 640
    implicitHeight: 520

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        anchors.margins: 12
        clip: true
        spacing: 8
        model: root.transcripts

        delegate: Rectangle {
            id: row
            required property string text
            required property string detail
            width: ListView.view.width
            height: column.implicitHeight + 16
            radius: 8
            color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.05)

            ColumnLayout {
                id: column
                anchors.fill: parent
                anchors.margins: 8
                spacing: 4
                Label {
                    Layout.fillWidth: true
                    text: row.text
                    wrapMode: Text.WordWrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: row.detail
                    opacity: 0.6
                    font.pointSize: Qt.application.font.pointSize - 1
                }
            }
        }
    }

    Label {
        objectName: "emptyTranscripts"
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 420)
        visible: list.count === 0
        text: "No transcripts yet. What voice paste and spoken commands transcribe is kept here."
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        opacity: 0.65
    }
}
