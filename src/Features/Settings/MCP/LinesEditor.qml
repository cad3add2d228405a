import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import "../Controls/TabFocus.js" as TabFocus

// A small multi-line editor of "name=value" or "Name: value" lines whose
// secret-looking values show masked, read-only, until revealed with the eye
// button (as the provider key does).
RowLayout {
    id: editor

    property string text          // the lines as stored
    property string shownText     // what to show while masked
    property bool masked: false
    property bool hasSecrets: false
    property bool revealed: false
    property string accessibleName
    property alias area: area

    signal edited(string text)
    signal revealToggled(bool revealed)

    spacing: 4

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 60
        radius: 4
        color: Qt.rgba(pal.base.r, pal.base.g, pal.base.b, 0.6)
        border.width: 0.5
        border.color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.25)
        clip: true

        ScrollView {
            anchors.fill: parent
            anchors.margins: 1
            TextArea {
                id: area
                objectName: editor.objectName + "Area"
                text: editor.masked ? editor.shownText : editor.text
                readOnly: editor.masked
                font: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })
                wrapMode: TextEdit.NoWrap
                selectByMouse: true
                background: null
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                Accessible.name: editor.accessibleName
                Accessible.description: editor.masked ? "Secret values hidden" : ""
                // Tab moves the focus on, as in every other field: the lines
                // have no use for tab characters.
                Keys.onPressed: event => TabFocus.moveOnTab(area, event)
                onTextChanged: {
                    if (!editor.masked && text !== editor.text)
                        editor.edited(text)
                }
            }
        }
    }

    ToolButton {
        objectName: editor.objectName + "Reveal"
        Layout.alignment: Qt.AlignTop
        visible: editor.hasSecrets
        flat: true
        checkable: true
        checked: editor.revealed
        onToggled: editor.revealToggled(checked)
        icon.source: editor.revealed ? "qrc:/Resources/icons/eye.slash.svg" : "qrc:/Resources/icons/eye.svg"
        icon.width: 14
        icon.height: 14
        icon.color: pal.windowText
        Accessible.name: editor.revealed ? "Hide " + editor.accessibleName : "Show " + editor.accessibleName
        ToolTip.visible: hovered
        ToolTip.text: Accessible.name
    }
}
