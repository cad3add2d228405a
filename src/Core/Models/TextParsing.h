#pragma once

#include <QString>

// Small text helpers shared by the records' parsers.
namespace TextParsing {

// True for the Unicode space separators (category Zs) and the tab; line
// breaks are not included.
bool isSpaceOrTab(QChar c);

// Trims spaces and tabs (as above) at both ends; line breaks stay.
QString trimSpacesAndTabs(QStringView text);

// True when the text holds a control character (C0, DEL or C1, tab and line
// breaks included).
bool containsControlCharacter(QStringView text);

} // namespace TextParsing
