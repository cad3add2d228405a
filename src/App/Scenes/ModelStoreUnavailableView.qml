import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown in a window instead of its content when the local store could not be
// opened: what is unavailable, a hint, and the failure (path and reason).
Item {
    id: root

    required property QtObject scene

    implicitWidth: 560
    implicitHeight: 360

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.65)

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(root.width - 56, 420)
        spacing: 12

        // A warning triangle.
        Canvas {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 40
            implicitHeight: 36
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.fillStyle = "#f5c400"
                ctx.beginPath()
                ctx.moveTo(width / 2, 1)
                ctx.lineTo(width - 1, height - 1)
                ctx.lineTo(1, height - 1)
                ctx.closePath()
                ctx.fill()
                ctx.fillStyle = "#1f1f1f"
                ctx.fillRect(width / 2 - 2, height * 0.32, 4, height * 0.36)
                ctx.fillRect(width / 2 - 2, height * 0.76, 4, 4)
            }
        }

        Label {
            objectName: "noticeTitle"
            Layout.alignment: Qt.AlignHCenter
            text: root.scene.noticeTitle
            textFormat: Text.PlainText
            font.bold: true
            font.pointSize: Qt.application.font.pointSize + 2
        }

        Label {
            objectName: "noticeExplanation"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.fillWidth: true
            text: root.scene.noticeExplanation
            textFormat: Text.PlainText
            color: root.secondaryText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        Label {
            objectName: "noticeHint"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            text: root.scene.noticeHint
            textFormat: Text.PlainText
            color: root.secondaryText
            font.pointSize: Qt.application.font.pointSize - 1
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        TextEdit {
            objectName: "noticeDetails"
            visible: root.scene.showsNoticeDetails
            Layout.alignment: Qt.AlignLeft
            Layout.maximumWidth: 420
            Layout.fillWidth: true
            text: root.scene.noticeDetails
            textFormat: TextEdit.PlainText
            color: root.secondaryText
            font.pointSize: Qt.application.font.pointSize - 2
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignLeft
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
        }
    }
}
