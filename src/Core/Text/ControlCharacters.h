#pragma once

#include <QString>
#include <QStringView>

// Text from someone else (a bundle, a calendar, a file name) shown where a
// hidden character would mislead: a line break that starts a new line of a
// tool result, a direction override that makes a command line read other
// than it runs.
namespace ControlCharacters {

// Control characters (C0, DEL, C1), the line and paragraph separators and
// the bidirectional marks, embeddings, overrides and isolates.
bool isHidden(char32_t c);

// The text with each hidden character written out: "\n", "\r", "\t", else
// "\u{XXXX}" (upper-case hex, at least four digits). Everything else is kept
// as it is, so a text without such characters comes back unchanged.
QString shownVisibly(QStringView text);

} // namespace ControlCharacters
