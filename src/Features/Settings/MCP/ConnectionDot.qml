import QtQuick

// The status circle of an MCP server: gray disconnected, orange connecting,
// green connected, red error. The error's text is shown elsewhere.
Rectangle {
    id: dot

    // "disconnected", "connecting", "connected" or "error".
    property string status: "disconnected"
    property real size: 8

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: size / 2
    color: status === "connected" ? "#34c759"
         : status === "connecting" ? "#ff9500"
         : status === "error" ? "#ff3b30"
         : "#8e8e93"

    Accessible.role: Accessible.Indicator
    Accessible.name: status === "connected" ? "Connected"
                   : status === "connecting" ? "Connecting"
                   : status === "error" ? "Error"
                   : "Disconnected"
}
