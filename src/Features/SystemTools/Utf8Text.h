#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF, no
// sequence cut short), for the tools that must tell text from other bytes.
bool isValidUtf8(const char* begin, const char* end);
bool isValidUtf8(const QByteArray& bytes);

// Where the valid UTF-8 that starts at `begin` ends (`end` when all is).
const char* validUtf8End(const char* begin, const char* end);

// The text of `bytes`, each byte that is not part of valid UTF-8 shown as
// U+FFFD (program output and file names are bytes); `replaced` counts them.
QString decodeUtf8Lossy(const QByteArray& bytes, qsizetype* replaced = nullptr);

// Drops the multi-byte sequence a size cap split at the end of `bytes`, so
// the cut falls between characters; a whole sequence stays.
void dropSplitUtf8Character(QByteArray& bytes);

// Writes the UTF-16 of [begin, end) to `out` and returns the end of what it
// wrote. The bytes must have passed isValidUtf8 (whole sequences only); `out`
// needs room for one code unit per byte.
char16_t* decodeValidUtf8(const char* begin, const char* end, char16_t* out);
