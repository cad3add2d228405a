import QtQuick
import QtQuick.Controls

// Selectable monospaced text in a scroll view no taller than `maxHeight`.
ScrollView {
    id: root
    property string text
    property real maxHeight: 120
    ChatStyle { id: chatStyle }
    implicitHeight: Math.min(edit.implicitHeight, maxHeight)
    height: implicitHeight
    contentWidth: availableWidth
    clip: true
    ScrollBar.vertical.policy: edit.implicitHeight > maxHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    TextEdit {
        id: edit
        width: root.availableWidth
        text: root.text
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
