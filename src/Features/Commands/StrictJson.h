#pragma once

#include <QByteArray>
#include <QString>

// A check of JSON text that Qt's parser lets through: it accepts a repeated
// key (the last one wins, so two readers could see two different files), raw
// control characters inside strings and escaped lone surrogates. Files that
// come from elsewhere are checked with this first, then parsed with Qt.
namespace StrictJson {

// True when `bytes` is one JSON value (an optional UTF-8 byte order mark and
// white space around it) with no repeated key in any object, no raw control
// character in a string, no unpaired surrogate escape and nesting no deeper
// than `maxDepth`. Otherwise false, with a short reason that quotes nothing
// of the text (for example "a key is repeated in an object at byte 120").
bool check(const QByteArray& bytes, QString* reason = nullptr, int maxDepth = 64);

} // namespace StrictJson
