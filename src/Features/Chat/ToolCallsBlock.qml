import QtQuick
import QtQuick.Controls
import Kelm.Chat 1.0

// The tool calls of an answer: one chip per tool (calls of the same tool
// counted together); a chip unfolds its calls' results. A tool still
// running shows a spinner and does not unfold.
Column {
    id: root
    // [{name, countLabel, running, results: [text]}] from the block model.
    property var groups: []
    property int expandedGroup: -1
    spacing: 4
    ChatStyle { id: chatStyle }

    Flow {
        width: root.width
        spacing: 4
        Repeater {
            model: root.groups
            delegate: DisclosureHeader {
                required property var modelData
                required property int index
                showChevron: !modelData.running
                expanded: root.expandedGroup === index
                label: modelData.name
                labelFamily: chatStyle.monoFamily
                trailing: modelData.countLabel
                onClicked: root.expandedGroup = ChatActions.toggledGroup(root.expandedGroup, index, modelData.running)
                BusyIndicator {
                    visible: modelData.running
                    running: visible
                    width: visible ? 10 : 0
                    height: 10
                    padding: 0
                }
            }
        }
    }
    Column {
        visible: root.expandedGroup >= 0 && root.expandedGroup < root.groups.length
        x: 14
        topPadding: 2
        bottomPadding: 4
        width: root.width - 14
        spacing: 4
        Repeater {
            model: parent.visible ? root.groups[root.expandedGroup].results : []
            delegate: ScrollingMonoText {
                required property var modelData
                width: root.width - 14
                text: modelData
                maxHeight: 150
            }
        }
    }
}
