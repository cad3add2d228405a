#pragma once

#include <QString>
#include <QStringView>

// Text pasted into a terminal goes to the program running in it as if
// typed, wrapped (where the program asked for bracketed paste) between the
// terminal's start and end markers. An escape sequence inside the text
// would act there: "ESC[201~" ends the bracketed paste early, so a line
// feed after it runs what follows as a command; others move the cursor,
// retitle the window or answer queries.
namespace TerminalText {

// The text with every escape sequence (CSI, OSC, DCS and the other string
// sequences, two-character escapes) removed whole, and the remaining control
// characters (C0 but tab, line feed and carriage return; DEL; C1) dropped.
// Printable text, tabs and line breaks are kept as they are.
QString inert(QStringView text);

} // namespace TerminalText
