import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A sampling setting's slider with its value text beside it.
RowLayout {
    id: root

    property real from: 0
    property real to: 1
    property real stepSize: 0.1
    property real value: 0
    property string valueText
    property real textWidth: 32
    property string accessibleName
    signal moved(real value)

    readonly property alias slider: slider

    Layout.fillWidth: true
    spacing: 8

    Slider {
        id: slider
        Layout.fillWidth: true
        from: root.from
        to: root.to
        stepSize: root.stepSize
        snapMode: Slider.SnapAlways
        value: root.value
        Accessible.name: root.accessibleName
        onMoved: root.moved(value)
    }
    Label {
        Layout.preferredWidth: root.textWidth
        horizontalAlignment: Text.AlignRight
        text: root.valueText
        textFormat: Text.PlainText
    }
}
