import QtQuick
import QtQuick.Controls
import Kelm.Chat 1.0

// The model of the provider that answers in this window, and a searchable
// popover listing every provider by its model; picking a row chooses it.
// By keyboard: Tab reaches it, Space or Return opens the popover, Down goes
// from the search to the rows, Return picks, Escape closes.
Item {
    id: root
    property ModelPickerModel picker
    readonly property alias popupOpen: popup.opened
    ChatStyle { id: chatStyle }
    implicitWidth: face.width
    implicitHeight: face.height
    activeFocusOnTab: true
    Accessible.role: Accessible.ComboBox
    Accessible.name: "Model: " + (root.picker ? root.picker.currentLabel : "none")
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: popup.open()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Down) {
            event.accepted = true
            popup.open()
        }
    }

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
        border.width: root.activeFocus ? 2 : 0
        border.color: chatStyle.accent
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
        // The keyboard comes back to the button, not to the window's start.
        onClosed: if (root.visible) root.forceActiveFocus()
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
                Accessible.name: "Find model"
                Keys.onDownPressed: {
                    if (rows.count === 0)
                        return
                    rows.currentIndex = 0
                    rows.forceActiveFocus()
                }
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(chatStyle.secondary.r, chatStyle.secondary.g, chatStyle.secondary.b, 0.25) }
            ListView {
                id: rows
                width: parent.width
                height: Math.min(contentHeight, 250)
                clip: true
                model: root.picker
                ScrollBar.vertical: ScrollBar {}
                keyNavigationEnabled: true
                Accessible.role: Accessible.List
                Accessible.name: "Models"
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                        event.accepted = true
                        if (currentIndex >= 0)
                            root.choose(currentIndex)
                    } else if (event.key === Qt.Key_Up && currentIndex <= 0) {
                        event.accepted = true
                        search.forceActiveFocus()
                    }
                }
                delegate: Rectangle {
                    id: pickRow
                    required property int index
                    required property string model
                    required property bool isSelected
                    readonly property bool showsFocusRing: ListView.isCurrentItem && rows.activeFocus
                    width: rows.width
                    height: rowText.implicitHeight + 16
                    color: isSelected ? Qt.rgba(chatStyle.primary.r, chatStyle.primary.g, chatStyle.primary.b, 0.08) : "transparent"
                    border.width: showsFocusRing ? 2 : 0
                    border.color: chatStyle.accent
                    Accessible.role: Accessible.ListItem
                    Accessible.name: model
                    Accessible.selectable: true
                    Accessible.selected: isSelected
                    Accessible.focusable: true
                    Accessible.focused: showsFocusRing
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
