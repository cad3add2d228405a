import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Records a global shortcut: click, then press the keys. Escape while
// listening cancels; the clear button removes the keys (the name stays).
RowLayout {
    id: root

    property string label         // "Ctrl+Alt+K" style; empty for none
    property string recorderName: "shortcutRecorder"
    property string accessibleName: "Hotkey"
    property bool recording: false
    // Asks the owner to take the keys; it answers false for a modifier
    // alone, and listening goes on.
    property var record: function(key, modifiers) { return true }
    signal cleared()

    spacing: 6

    Button {
        id: recordButton
        objectName: root.recorderName
        Layout.preferredWidth: 180
        checkable: false
        text: root.recording ? "Type shortcut…" : (root.label.length > 0 ? root.label : "Record Shortcut")
        highlighted: root.recording
        Accessible.name: root.accessibleName
        Accessible.description: root.label
        onClicked: {
            root.recording = !root.recording
            if (root.recording)
                recordButton.forceActiveFocus()
        }
        onActiveFocusChanged: if (!activeFocus) root.recording = false

        Keys.onPressed: event => {
            if (!root.recording)
                return
            event.accepted = true
            if (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
                root.recording = false
                return
            }
            if (root.record(event.key, event.modifiers))
                root.recording = false
        }
    }

    ToolButton {
        objectName: "clearShortcut"
        visible: root.label.length > 0 && !root.recording
        text: "\u2715"
        Accessible.name: "Clear Shortcut"
        onClicked: root.cleared()
    }
}
