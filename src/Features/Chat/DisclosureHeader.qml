import QtQuick

// The clickable one-line header of a folded block: chevron, optional symbol
// and label, then extra items. `expanded` drives the chevron.
Rectangle {
    id: root
    property bool expanded: false
    property string symbol
    property real symbolSize: 9
    property string label
    property int labelWeight: Font.Medium
    property string labelFamily
    property string trailing
    property string badge
    property color badgeColor: chatStyle.orange
    property real verticalPadding: 2
    property real spacing: 3
    property bool showChevron: true
    default property alias extra: extraRow.data
    signal clicked()

    ChatStyle { id: chatStyle }

    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + verticalPadding * 2
    width: implicitWidth
    height: implicitHeight
    radius: 4
    color: chatStyle.chip

    Row {
        id: row
        x: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: root.spacing
        Item {
            width: 8; height: 8
            visible: root.showChevron
            anchors.verticalCenter: parent.verticalCenter
            ChatIcon { anchors.centerIn: parent; size: 7; symbol: root.expanded ? "chevron.down" : "chevron.right" }
        }
        Row { id: extraRow; spacing: root.spacing; anchors.verticalCenter: parent.verticalCenter }
        ChatIcon {
            visible: root.symbol.length > 0
            symbol: root.symbol
            size: root.symbolSize
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.label
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: root.labelWeight
            font.family: root.labelFamily.length > 0 ? root.labelFamily : Qt.application.font.family
            color: chatStyle.secondary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: root.trailing.length > 0
            text: root.trailing
            textFormat: Text.PlainText
            font.pixelSize: 9
            color: chatStyle.tertiary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: root.badge.length > 0
            text: root.badge
            textFormat: Text.PlainText
            font.pixelSize: 9
            font.weight: Font.DemiBold
            color: root.badgeColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
