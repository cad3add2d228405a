import QtQuick
import Kelm.Markdown 1.0

// One of the chat views' symbols at `size` pixels. With `color` set, a
// monochrome symbol drawn in that colour of the scheme; without, the chat
// set's own coloured drawing.
Image {
    property string symbol
    property real size: 12
    property color color: "transparent"
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    source: symbol.length === 0 ? ""
          : color.a > 0 ? MarkdownActions.tintedIconUrl(symbol, color, Math.ceil(size))
          : "qrc:/Resources/icons/chat/" + symbol + ".svg"
    fillMode: Image.PreserveAspectFit
    smooth: true
    // A bare symbol is decoration; one that is a control's face (it names
    // itself, as the bar's Send/Stop button does) stays for screen readers.
    Accessible.ignored: Accessible.name.length === 0
}
