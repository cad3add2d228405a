// The Qt Quick floor: a new process that shows a small Qt Quick window with a
// focused text field, as a launcher would.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Window
Window {
    width: 600; height: 56; visible: true
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    title: "peer"
    Rectangle {
        anchors.fill: parent; radius: 12; color: "#e0303030"
        TextInput {
            anchors.fill: parent; anchors.margins: 16; focus: true
            color: "white"; font.pixelSize: 18; text: "Hello"
        }
    }
    Component.onCompleted: requestActivate()
}
)");
    return engine.rootObjects().isEmpty() ? 1 : QGuiApplication::exec();
}
