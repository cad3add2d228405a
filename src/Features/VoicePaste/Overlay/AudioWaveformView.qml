import QtQuick

// The level meter: four rounded bars whose heights the view model computes;
// each change is eased over 0.12 s, which smooths the steps between polls.
Row {
    id: meter
    property var barHeights: [4.96, 4.96, 4.96, 4.96]
    property color barColor: "steelblue"

    spacing: 2
    height: 16
    Accessible.ignored: true

    Repeater {
        model: 4
        Rectangle {
            required property int index
            objectName: "bar" + index
            anchors.verticalCenter: parent.verticalCenter
            width: 3
            height: meter.barHeights[index]
            radius: 1.5
            color: meter.barColor
            Behavior on height { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
        }
    }
}
