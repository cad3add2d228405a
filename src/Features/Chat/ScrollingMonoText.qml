import QtQuick
import QtQuick.Controls
import Kelm.Markdown 1.0

// Selectable monospaced text in a scroll view no taller than `maxHeight`.
// The text is shown in rows (PlainTextRows) of which only those in view are
// made: a reasoning or a tool result of megabytes costs a few rows, and a
// growing text changes only its last row.
ScrollView {
    id: root
    property string text
    property real maxHeight: 120
    ChatStyle { id: chatStyle }
    implicitHeight: Math.min(rows.contentHeight, maxHeight)
    height: implicitHeight
    contentWidth: availableWidth
    clip: true
    ScrollBar.vertical.policy: rows.contentHeight > maxHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    ListView {
        id: rows
        objectName: "monoTextRows"
        boundsBehavior: Flickable.StopAtBounds
        model: PlainTextRows { text: root.text }
        delegate: TextEdit {
            required property string rowText
            width: root.availableWidth
            text: rowText
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            Accessible.role: Accessible.StaticText
            Accessible.readOnly: true
            Accessible.multiLine: true
            wrapMode: TextEdit.Wrap
            font.family: chatStyle.monoFamily
            font.pixelSize: 10
            color: chatStyle.tertiary
        }
    }
}
