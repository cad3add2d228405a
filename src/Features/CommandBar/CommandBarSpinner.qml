import QtQuick
import QtQuick.Controls

// The microphone's spinner while a recording is transcribed; loaded only
// then, so the bar itself needs no Qt Quick Controls.
BusyIndicator {
    running: true
}
