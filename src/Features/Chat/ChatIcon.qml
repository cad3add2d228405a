import QtQuick

// One of the chat views' symbols, drawn from its SVG at `size` pixels.
Image {
    property string symbol
    property real size: 12
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    source: symbol.length > 0 ? "qrc:/Resources/icons/chat/" + symbol + ".svg" : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
}
