import QtQuick

// One prompt variable that was filled in: a folded header with its label
// and line count; a click unfolds the value.
Column {
    id: root
    property string label
    property string content
    property string lineCountLabel
    property bool isExpanded: false
    spacing: 0

    DisclosureHeader {
        expanded: root.isExpanded
        symbol: "doc.text"
        label: root.label
        trailing: root.lineCountLabel
        onClicked: root.isExpanded = !root.isExpanded
    }
    Item {
        visible: root.isExpanded
        width: root.width
        height: visible ? body.height + 6 : 0
        ScrollingMonoText {
            id: body
            x: 14; y: 2
            width: parent.width - 14
            text: root.content
            maxHeight: 120
        }
    }
}
