import QtQuick

// The colours the chat views share, from the system palette.
QtObject {
    property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property color primary: palette.text
    readonly property color secondary: Qt.rgba(palette.text.r * 0.45 + 0.3, palette.text.g * 0.45 + 0.3, palette.text.b * 0.45 + 0.3, 1)
    readonly property color tertiary: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.75)
    readonly property color bubble: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.10)
    readonly property color chip: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.08)
    readonly property color accent: palette.highlight
    readonly property color orange: "#f0871a"
    readonly property color red: "#e5484d"
    readonly property string monoFamily: "monospace"
}
