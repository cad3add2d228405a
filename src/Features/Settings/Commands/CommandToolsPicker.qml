import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// The tools a command may use: one collapsible section per built-in tool
// category and one per MCP server, each tool with its switch. Every switch
// is stored at once.
ColumnLayout {
    id: root

    property CommandEditorModel editor

    spacing: 8

    readonly property var pal: root.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color tertiaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.4)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property color faint: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.05)

    function statusColor(name) {
        switch (name) {
        case "green": return "#34c759"
        case "orange": return "#ff9500"
        case "red": return "#ff3b30"
        default: return "#8e8e93"
        }
    }

    Label {
        objectName: "noToolsText"
        visible: !root.editor.hasTools
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "No tools available. Add MCP servers or enable system tools in settings."
        font.pixelSize: 11
        color: root.secondaryText
    }

    Label {
        objectName: "toolsCaption"
        visible: root.editor.hasTools
        text: root.editor.toolsCaption
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: root.secondaryText
    }

    Repeater {
        model: root.editor.hasTools ? root.editor.toolSections : []
        delegate: Rectangle {
            id: section
            required property var modelData
            readonly property bool expanded: root.editor.expandedToolSections.indexOf(modelData.id) >= 0
            // How far the tool list shows, 0 to 1. It moves only when the
            // header opens or closes the section: a section rebuilt after a
            // switch change shows at once as it was.
            property real reveal: 0
            property bool built: false
            objectName: "toolSection:" + modelData.title
            Layout.fillWidth: true
            implicitHeight: sectionColumn.implicitHeight
            radius: 8
            color: root.faint
            border.width: 0.5
            border.color: root.separator
            clip: true

            Component.onCompleted: {
                reveal = expanded ? 1 : 0
                built = true
            }
            onExpandedChanged: {
                if (!built)
                    return
                revealAnimation.to = expanded ? 1 : 0
                revealAnimation.restart()
            }

            NumberAnimation {
                id: revealAnimation
                target: section
                property: "reveal"
                duration: 200
                easing.type: Easing.InOutQuad
            }

            ColumnLayout {
                id: sectionColumn
                width: parent.width
                spacing: 0

                AbstractButton {
                    id: header
                    objectName: "toolSectionHeader:" + section.modelData.title
                    Layout.fillWidth: true
                    Accessible.name: section.modelData.title
                    Accessible.role: Accessible.Button
                    onClicked: root.editor.toggleToolSection(section.modelData.id)
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    background: null
                    contentItem: RowLayout {
                        spacing: 8
                        IconImage {
                            Layout.preferredWidth: 12
                            source: "qrc:/Resources/icons/symbols/" + (section.expanded ? "chevron.down" : "chevron.right") + ".svg"
                            sourceSize: Qt.size(10, 10)
                            color: root.secondaryText
                        }
                        IconImage {
                            visible: !section.modelData.server
                            source: section.modelData.icon
                            sourceSize: Qt.size(14, 14)
                            color: root.pal.windowText
                        }
                        Rectangle {
                            visible: section.modelData.server
                            implicitWidth: 7
                            implicitHeight: 7
                            radius: 3.5
                            color: root.statusColor(section.modelData.statusColor)
                        }
                        Label {
                            text: section.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.bold: true
                        }
                        Label {
                            visible: section.modelData.server
                            text: "MCP"
                            font.pixelSize: 10
                            leftPadding: 5
                            rightPadding: 5
                            topPadding: 1
                            bottomPadding: 1
                            color: root.secondaryText
                            background: Rectangle {
                                radius: 3
                                color: Qt.rgba(root.secondaryText.r, root.secondaryText.g, root.secondaryText.b, 0.15)
                            }
                        }
                        Item { Layout.fillWidth: true }
                        Label {
                            objectName: "toolCount"
                            text: section.modelData.count
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: root.secondaryText
                        }
                    }
                }

                // The tool list, cut to its revealed part: it slides open and
                // shut instead of squeezing its rows.
                Item {
                    objectName: "toolList"
                    Layout.fillWidth: true
                    Layout.preferredHeight: toolList.implicitHeight * section.reveal
                    visible: section.reveal > 0
                    clip: true

                    ColumnLayout {
                        id: toolList
                        width: parent.width
                        spacing: 0

                        Label {
                            visible: section.modelData.tools.length === 0
                            text: "No tools available"
                            font.pixelSize: 12
                            color: root.tertiaryText
                            leftPadding: 40
                            rightPadding: 40
                            bottomPadding: 8
                        }

                        Repeater {
                            model: section.reveal > 0 ? section.modelData.tools : []
                            delegate: ColumnLayout {
                                id: toolRow
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                spacing: 0

                                RowLayout {
                                    Layout.fillWidth: true
                                    Layout.leftMargin: 40
                                    Layout.rightMargin: 16
                                    Layout.topMargin: 6
                                    Layout.bottomMargin: 6
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Label {
                                            text: toolRow.modelData.name
                                            textFormat: Text.PlainText
                                            font.family: "monospace"
                                            font.pixelSize: 12
                                        }
                                        Label {
                                            visible: toolRow.modelData.description.length > 0
                                            Layout.fillWidth: true
                                            text: toolRow.modelData.description
                                            textFormat: Text.PlainText
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                            font.pixelSize: 11
                                            color: root.secondaryText
                                        }
                                    }
                                    Switch {
                                        objectName: "toolSwitch:" + toolRow.modelData.name
                                        checked: toolRow.modelData.on
                                        Accessible.name: toolRow.modelData.name
                                        onToggled: root.editor.setToolEnabled(toolRow.modelData.name, checked)
                                    }
                                }
                                Rectangle {
                                    visible: toolRow.index < section.modelData.tools.length - 1
                                    Layout.fillWidth: true
                                    Layout.leftMargin: 40
                                    implicitHeight: 1
                                    color: root.separator
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
