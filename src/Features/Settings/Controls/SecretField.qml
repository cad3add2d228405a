import QtQuick

// A masked one-line field for a secret, in a text field's frame. A
// TextField in password mode loses its accessible name (Qt 6.4), so a
// screen reader would not say what it asks for; a plain text input keeps
// it. `placeholderText` is kept for callers and never shown.
TextInput {
    id: field

    property string placeholderText
    property color frameColor: pal.mid

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    leftPadding: 4
    rightPadding: 4
    topPadding: 5
    bottomPadding: 5
    verticalAlignment: TextInput.AlignVCenter
    clip: true
    activeFocusOnTab: true
    selectByMouse: true
    color: pal.text
    selectionColor: pal.highlight
    selectedTextColor: pal.highlightedText
    echoMode: TextInput.Password
    Accessible.role: Accessible.EditableText

    Rectangle {
        z: -1
        anchors.fill: parent
        radius: 2
        color: pal.base
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? pal.highlight : field.frameColor
    }
}
