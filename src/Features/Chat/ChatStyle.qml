import QtQuick

// The one colour scheme of the chat views and the command bar, from the
// system palette: text, backgrounds and tints are never mixed with fixed
// colours of another scheme, so a light and a dark palette both read well.
QtObject {
    property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property color window: palette.window
    readonly property color primary: palette.text
    readonly property color secondary: Qt.rgba(palette.text.r * 0.45 + 0.3, palette.text.g * 0.45 + 0.3, palette.text.b * 0.45 + 0.3, 1)
    // Still readable text (reasoning, tool results): at least 4.5:1 on the
    // bubble in both palettes.
    readonly property color tertiary: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.9)
    readonly property color bubble: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.10)
    readonly property color chip: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.08)
    readonly property color separator: Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.12)
    readonly property color accent: palette.highlight
    // The accent as text: made lighter on a dark window and darker on a
    // light one, so it reads (a desktop's highlight is often a deep blue).
    readonly property color accentText: palette.window.hslLightness < 0.5
        ? Qt.hsla(accent.hslHue, accent.hslSaturation, Math.max(accent.hslLightness, 0.68), 1)
        : Qt.hsla(accent.hslHue, accent.hslSaturation, Math.min(accent.hslLightness, 0.38), 1)
    readonly property color textOnAccent: palette.highlightedText
    readonly property color orange: "#f0871a"
    readonly property color red: "#e5484d"
    readonly property color warning: "#e8a317"
    readonly property string monoFamily: "monospace"
}
