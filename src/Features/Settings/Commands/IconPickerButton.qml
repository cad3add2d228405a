import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// The square button that gives a command its icon: a popover below it with
// a search field, the symbol catalogue under its headings (or the matches of
// the search) and "Remove Icon". Writes only through iconPicked; the owner
// stores the choice.
Item {
    id: root

    // The chosen symbol name; empty for none.
    property string icon
    signal iconPicked(string icon)

    readonly property alias popup: popup
    readonly property alias pickerModel: pickerModel

    implicitWidth: 32
    implicitHeight: 32

    readonly property var pal: button.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property color faint: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.05)

    IconPickerModel { id: pickerModel }

    function choose(name) {
        root.iconPicked(name)
        popup.close()
    }

    AbstractButton {
        id: button
        objectName: "iconPickerButton"
        anchors.fill: parent
        Accessible.name: root.icon.length > 0 ? "Icon: " + root.icon : "Choose Icon"
        ToolTip.visible: hovered && !popup.opened
        ToolTip.text: root.icon.length > 0 ? root.icon : "Choose Icon"
        onClicked: popup.opened ? popup.close() : popup.open()

        contentItem: Item {
            IconImage {
                anchors.centerIn: parent
                source: pickerModel.symbolSource(root.icon.length > 0 ? root.icon : "square.dashed")
                sourceSize: Qt.size(16, 16)
                color: root.icon.length > 0 ? root.pal.windowText : root.secondaryText
            }
            // A name Kelm has no picture for still shows as itself.
            Label {
                anchors.centerIn: parent
                visible: root.icon.length > 0 && pickerModel.symbolSource(root.icon) === ""
                text: "?"
                color: root.pal.windowText
            }
        }
        background: Rectangle {
            radius: 6
            color: root.faint
            border.width: 0.5
            border.color: root.separator
        }
    }

    Popup {
        id: popup
        objectName: "iconPickerPopup"
        // Below the button, its right edge on the button's: the button sits at
        // the right end of its row.
        x: root.width - width
        y: root.height + 4
        width: 300
        padding: 0
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

        onOpened: searchField.forceActiveFocus()

        contentItem: ColumnLayout {
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 12
                Layout.bottomMargin: 8
                implicitHeight: searchRow.implicitHeight + 16
                radius: 6
                color: root.pal.base
                border.width: 0.5
                border.color: root.separator

                RowLayout {
                    id: searchRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 6
                    IconImage {
                        source: pickerModel.symbolSource("magnifyingglass")
                        sourceSize: Qt.size(12, 12)
                        color: root.secondaryText
                    }
                    TextField {
                        id: searchField
                        objectName: "iconSearchField"
                        Layout.fillWidth: true
                        placeholderText: "Search symbols..."
                        text: pickerModel.searchText
                        onTextEdited: pickerModel.searchText = text
                        background: null
                        padding: 0
                        font.pixelSize: 11
                        Accessible.name: "Search symbols"
                    }
                }
            }

            ScrollView {
                id: scroller
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(400, groupsColumn.implicitHeight + 8)
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                contentWidth: availableWidth
                clip: true

                ColumnLayout {
                    id: groupsColumn
                    width: scroller.availableWidth
                    spacing: 10

                    Label {
                        objectName: "noMatches"
                        visible: pickerModel.noMatches
                        Layout.fillWidth: true
                        Layout.topMargin: 20
                        Layout.bottomMargin: 20
                        horizontalAlignment: Text.AlignHCenter
                        text: "No matches"
                        font.pixelSize: 11
                        color: root.secondaryText
                    }

                    Repeater {
                        model: pickerModel.groups
                        delegate: ColumnLayout {
                            id: group
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.leftMargin: 12
                            Layout.rightMargin: 12
                            spacing: 10

                            Label {
                                visible: group.modelData.category.length > 0
                                text: group.modelData.category
                                textFormat: Text.PlainText
                                leftPadding: 4
                                rightPadding: 4
                                font.pixelSize: 11
                                color: root.secondaryText
                                Accessible.role: Accessible.Heading
                            }

                            Grid {
                                columns: 7
                                columnSpacing: 4
                                rowSpacing: 4
                                Repeater {
                                    model: group.modelData.symbols
                                    delegate: AbstractButton {
                                        id: cell
                                        required property var modelData
                                        objectName: "symbol:" + modelData.name
                                        width: 36
                                        height: 36
                                        Accessible.name: modelData.name
                                        ToolTip.visible: hovered
                                        ToolTip.text: modelData.name
                                        ToolTip.delay: 500
                                        onClicked: root.choose(modelData.name)
                                        readonly property bool chosen: modelData.name === root.icon
                                        contentItem: Item {
                                            IconImage {
                                                anchors.centerIn: parent
                                                source: cell.modelData.source
                                                sourceSize: Qt.size(16, 16)
                                                color: root.pal.windowText
                                            }
                                        }
                                        background: Rectangle {
                                            radius: 6
                                            color: cell.chosen ? Qt.rgba(root.pal.highlight.r, root.pal.highlight.g, root.pal.highlight.b, 0.2)
                                                               : cell.hovered ? root.faint : root.pal.base
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Item { implicitHeight: 8 }
                }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: root.separator }

            AbstractButton {
                id: removeButton
                objectName: "removeIconButton"
                Layout.margins: 8
                enabled: root.icon.length > 0
                Accessible.name: "Remove Icon"
                onClicked: root.choose("")
                opacity: enabled ? 1 : 0.4
                contentItem: RowLayout {
                    spacing: 4
                    IconImage {
                        source: pickerModel.symbolSource("xmark.circle")
                        sourceSize: Qt.size(12, 12)
                        color: root.secondaryText
                    }
                    Label {
                        text: "Remove Icon"
                        font.pixelSize: 11
                        color: root.secondaryText
                    }
                }
            }
        }
    }
}
