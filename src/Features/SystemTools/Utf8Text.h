#pragma once

#include <QByteArray>

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF, no
// sequence cut short), for the tools that must tell text from other bytes.
bool isValidUtf8(const QByteArray& bytes);
