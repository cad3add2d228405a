import QtQuick
import QtQuick.Controls

// A row of a RecordList: tinted while the pane has it selected, ringed in
// the highlight colour while it is the list's current row and the list has
// the keyboard (`showsFocusRing`, which screen readers read as its focus).
// A pane's delegate sets the row's size, name and what it shows.
ItemDelegate {
    id: row

    // The model's "selected" role.
    required property bool selected
    // The pane's highlight colour: the selection's tint and the ring.
    required property color highlightColor
    readonly property bool showsFocusRing: ListView.isCurrentItem && ListView.view.activeFocus

    padding: 0
    leftPadding: 8
    rightPadding: 8
    highlighted: false
    Accessible.role: Accessible.ListItem
    Accessible.selected: selected
    Accessible.selectable: true
    Accessible.focusable: true
    Accessible.focused: showsFocusRing

    background: Rectangle {
        radius: 6
        color: row.selected ? Qt.rgba(row.highlightColor.r, row.highlightColor.g, row.highlightColor.b, 0.25) : "transparent"
        border.width: row.showsFocusRing ? 2 : 0
        border.color: row.highlightColor
    }
}
