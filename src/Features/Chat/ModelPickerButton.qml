import QtQuick
import QtQuick.Controls
import Kelm.Chat 1.0

// The model of the provider that answers in this window, and a searchable
// popover listing every provider by its model; picking a row chooses it.
Item {
    id: root
    property ModelPickerModel picker
    readonly property alias popupOpen: popup.opened
    ChatStyle { id: chatStyle }
    implicitWidth: face.width
    implicitHeight: face.height

    // Runs in the button's own scope: picking resets the rows, which takes
    // the clicked row (and its scope) away.
    function choose(row) {
        popup.close()
        if (picker)
            picker.pick(row)
    }

    Rectangle {
        id: face
        width: row.implicitWidth + 20
        height: row.implicitHeight + 10
        radius: 12
        color: Qt.rgba(chatStyle.primary.r, chatStyle.primary.g, chatStyle.primary.b, 0.06)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Text {
                objectName: "pickerLabel"
                text: root.picker ? root.picker.currentLabel : "Select model"
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.Medium
                color: chatStyle.secondary
            }
            ChatIcon { symbol: "chevron.down"; size: 9; anchors.verticalCenter: parent.verticalCenter }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: popup.opened ? popup.close() : popup.open()
        }
    }

    Popup {
        id: popup
        width: 220
        padding: 0
        // Above the button, its edge on the button's top.
        y: -height - 6
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        onOpened: search.forceActiveFocus()
        background: Rectangle {
            radius: 8
            color: chatStyle.palette.base
            border.color: Qt.rgba(chatStyle.secondary.r, chatStyle.secondary.g, chatStyle.secondary.b, 0.3)
        }
        contentItem: Column {
            width: 220
            TextField {
                id: search
                width: parent.width
                placeholderText: "Find model..."
                font.pixelSize: 13
                padding: 10
                background: null
                text: root.picker ? root.picker.searchText : ""
                onTextEdited: if (root.picker) root.picker.searchText = text
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(chatStyle.secondary.r, chatStyle.secondary.g, chatStyle.secondary.b, 0.25) }
            ListView {
                id: rows
                width: parent.width
                height: Math.min(contentHeight, 250)
                clip: true
                model: root.picker
                ScrollBar.vertical: ScrollBar {}
                delegate: Rectangle {
                    required property int index
                    required property string model
                    required property bool isSelected
                    width: rows.width
                    height: rowText.implicitHeight + 16
                    color: isSelected ? Qt.rgba(chatStyle.primary.r, chatStyle.primary.g, chatStyle.primary.b, 0.08) : "transparent"
                    Text {
                        id: rowText
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 40
                        elide: Text.ElideRight
                        text: parent.model
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: chatStyle.primary
                    }
                    ChatIcon {
                        visible: parent.isSelected
                        symbol: "checkmark"; size: 11
                        anchors.right: parent.right; anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.choose(parent.index)
                    }
                }
            }
        }
    }
}
