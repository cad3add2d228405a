import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0

// The settings window's content: one tab per pane, the selection shared with
// the application state (the menu's "Commands" item picks a tab before the
// window opens). A pane is built the first time its tab is shown.
Item {
    id: root

    required property QtObject appState
    property QtObject updater: null
    required property var tabs

    implicitWidth: 780
    implicitHeight: 580

    // Whatever takes the keyboard focus, in any pane, scrolls into view.
    FocusScroller {
        window: root.Window.window
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: bar
            objectName: "settingsTabBar"
            Layout.fillWidth: true
            currentIndex: root.appState.selectedSettingsTab
            onCurrentIndexChanged: {
                if (root.appState.selectedSettingsTab !== currentIndex)
                    root.appState.selectedSettingsTab = currentIndex
            }

            Repeater {
                model: root.tabs
                TabButton {
                    required property var modelData
                    objectName: "tab_" + modelData.key
                    text: modelData.label
                    icon.source: modelData.icon
                    icon.width: 16
                    icon.height: 16
                    display: AbstractButton.TextBesideIcon
                }
            }
        }

        StackLayout {
            objectName: "settingsPanes"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: bar.currentIndex

            Repeater {
                model: root.tabs
                Item {
                    id: page
                    required property var modelData
                    required property int index

                    Loader {
                        id: pane
                        objectName: "pane_" + page.modelData.key
                        anchors.fill: parent
                        property bool started: false

                        function loadIfShown() {
                            if (started || bar.currentIndex !== page.index || !page.modelData.pane.toString())
                                return
                            started = true
                            if (page.modelData.needsUpdater)
                                setSource(page.modelData.pane, { "updater": root.updater })
                            else
                                setSource(page.modelData.pane, { "appState": root.appState })
                        }
                        Component.onCompleted: loadIfShown()
                        Connections {
                            target: bar
                            function onCurrentIndexChanged() { pane.loadIfShown() }
                        }
                    }

                    Label {
                        objectName: "placeholder_" + page.modelData.key
                        anchors.centerIn: parent
                        width: Math.min(parent.width - 80, 460)
                        visible: !page.modelData.pane.toString()
                        text: page.modelData.placeholder
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                        opacity: 0.65
                    }
                }
            }
        }
    }
}
