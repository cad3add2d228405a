import QtQuick
import QtQuick.Controls

// The background-task pill: logo, the command's name and a status badge.
Item {
    id: root
    required property QtObject viewModel
    readonly property string state_: viewModel.stateName
    readonly property color badgeColor: state_ === "completed" ? "#34c759" : state_ === "failed" ? "#ff453a" : "#f2f2f4"

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: Qt.rgba(0.12, 0.12, 0.14, 0.94)
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    Row {
        anchors.fill: parent
        anchors.leftMargin: 12; anchors.rightMargin: 12
        spacing: 10
        Image {
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/Resources/AppLogo.svg"
            sourceSize: Qt.size(18, 18)
            width: 18; height: 18
        }
        Text {
            objectName: "commandName"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, root.width - 24 - 18 - 20 - badge.width)
            text: root.viewModel.commandName
            font.pixelSize: 12; font.weight: Font.DemiBold
            color: "#f2f2f4"
            elide: Text.ElideRight
        }
        Rectangle {
            id: badge
            anchors.verticalCenter: parent.verticalCenter
            height: badgeRow.implicitHeight + 8
            width: badgeRow.implicitWidth + 20
            radius: height / 2
            color: root.state_ === "running" ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(badgeColor.r, badgeColor.g, badgeColor.b, 0.12)
            border.color: root.state_ === "running" ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(badgeColor.r, badgeColor.g, badgeColor.b, 0.18)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: root.state_ === "running" ? 6 : 5
                BusyIndicator {
                    visible: root.state_ === "running"
                    running: visible
                    width: 12; height: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    visible: root.state_ !== "running"
                    text: root.state_ === "completed" ? "✓" : "!"
                    font.pixelSize: 9; font.bold: true
                    color: root.badgeColor
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "badgeText"
                    text: root.viewModel.badgeText
                    font.pixelSize: 11; font.weight: Font.DemiBold
                    color: root.state_ === "running" ? Qt.rgba(1, 1, 1, 0.82) : root.badgeColor
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
