#pragma once

#include <QString>

// Turns a user's or a model's title into one safe file-name component: no
// "/", NUL or control characters, no leading dots (so never "." or ".." and
// never hidden), no surrounding white space, and short enough that the name
// plus `suffix` fits in 255 bytes of UTF-8 (cut between characters). An
// empty result becomes `fallback`.
QString safeFileNameComponent(const QString& title, const QString& suffix, const QString& fallback);
