import QtQuick

// A small filled status symbol: a green check ("granted", "ready"), a red
// cross ("denied"), a red or yellow exclamation mark ("error", "warning").
Rectangle {
    id: symbol

    property string kind: "granted"

    implicitWidth: 16
    implicitHeight: 16
    radius: width / 2
    color: kind === "granted" ? "#2e9e44"
         : kind === "warning" ? "#e0a800"
         : "#d93025"
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        text: symbol.kind === "granted" ? "\u2713" : symbol.kind === "denied" ? "\u2715" : "!"
        textFormat: Text.PlainText
        color: symbol.kind === "warning" ? "#1f1f1f" : "white"
        font.pixelSize: 11
        font.bold: true
    }
}
