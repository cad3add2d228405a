import QtQuick
import QtQuick.Controls

// One of Kelm's windows: its content while the store is open, else the
// store-unavailable notice. Built and shown by SceneWindows.
ApplicationWindow {
    id: window

    required property QtObject scene

    title: scene.title
    visible: false
    width: scene.preferredWidth
    height: scene.preferredHeight
    minimumWidth: scene.minimumWidth
    minimumHeight: scene.minimumHeight
    maximumWidth: scene.fixedSize ? scene.preferredWidth : 16777215
    maximumHeight: scene.fixedSize ? scene.preferredHeight : 16777215

    Loader {
        id: content
        objectName: "sceneContent"
        anchors.fill: parent
        Component.onCompleted: {
            if (window.scene.storeAvailable)
                setSource(window.scene.contentSource, window.scene.contentProperties)
        }
    }

    ModelStoreUnavailableView {
        objectName: "storeUnavailableNotice"
        anchors.fill: parent
        visible: !window.scene.storeAvailable
        scene: window.scene
    }
}
