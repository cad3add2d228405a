import QtQuick
import Kelm.CommandBar 1.0

// The background-task pill: logo, the command's name and a status badge.
// Fonts and badge sizes come from the view model, which sizes the window
// from the same values.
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
        AppLogo {
            id: logo
            anchors.verticalCenter: parent.verticalCenter
            width: 18; height: 18
        }
        Text {
            id: title
            objectName: "commandName"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, root.width - 24 - logo.width - 20 - badge.width)
            text: root.viewModel.commandName
            textFormat: Text.PlainText
            font: root.viewModel.titleFont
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
                spacing: root.viewModel.badgeSpacing
                Item {
                    width: root.viewModel.badgeIconWidth
                    height: width
                    anchors.verticalCenter: parent.verticalCenter
                    // Running: a light arc turning on a faint ring, drawn in
                    // the pill's own colours so it shows on the dark pill.
                    Item {
                        id: spinner
                        objectName: "badgeSpinner"
                        anchors.fill: parent
                        visible: root.state_ === "running"
                        Rectangle {
                            anchors.fill: parent
                            radius: width / 2
                            color: "transparent"
                            border.width: 1.5
                            border.color: Qt.rgba(1, 1, 1, 0.25)
                        }
                        Rectangle {
                            width: 3; height: 3; radius: 1.5
                            x: (parent.width - width) / 2
                            y: 0
                            color: Qt.rgba(1, 1, 1, 0.95)
                        }
                        // Turned by the GUI thread's animation, which runs
                        // whether or not the pill is being drawn right now.
                        NumberAnimation on rotation {
                            from: 0; to: 360
                            duration: 900
                            loops: Animation.Infinite
                            running: spinner.visible
                        }
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: root.state_ !== "running"
                        text: root.state_ === "completed" ? "✓" : "!"
                        textFormat: Text.PlainText
                        font.pixelSize: 9; font.bold: true
                        color: root.badgeColor
                    }
                }
                Text {
                    objectName: "badgeText"
                    text: root.viewModel.badgeText
                    textFormat: Text.PlainText
                    font: root.viewModel.badgeFont
                    color: root.state_ === "running" ? Qt.rgba(1, 1, 1, 0.82) : root.badgeColor
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
