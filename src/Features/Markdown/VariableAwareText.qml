import QtQuick
import Kelm.Markdown 1.0

// The text of a user or system message: plain text, with every double-brace
// variable still standing in it drawn as an inline chip (symbol and label in
// the accent colour). No Markdown. The whole run is selectable.
Item {
    id: root

    property string text
    property font font: Qt.application.font
    property color textColor: systemPalette.text
    // The highlight made readable as text on the window (as ChatStyle's
    // accentText): lighter on a dark window, darker on a light one.
    property color accentColor: systemPalette.window.hslLightness < 0.5
        ? Qt.hsla(systemPalette.highlight.hslHue, systemPalette.highlight.hslSaturation,
                  Math.max(systemPalette.highlight.hslLightness, 0.68), 1)
        : Qt.hsla(systemPalette.highlight.hslHue, systemPalette.highlight.hslSaturation,
                  Math.min(systemPalette.highlight.hslLightness, 0.38), 1)
    readonly property alias segments: segmentModel
    readonly property alias textEdit: edit

    implicitWidth: text.length > 0 ? edit.implicitWidth : 0
    implicitHeight: text.length > 0 ? edit.implicitHeight : 0
    visible: text.length > 0

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

    VariableAwareTextModel {
        id: segmentModel
        text: root.text
        font: root.font
        accentColor: root.accentColor
    }

    TextEdit {
        id: edit
        width: root.width
        text: segmentModel.richText
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        Accessible.role: Accessible.StaticText
        Accessible.readOnly: true
        Accessible.multiLine: true
        font: root.font
        color: root.textColor
    }
}
