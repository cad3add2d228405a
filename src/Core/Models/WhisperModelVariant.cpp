/*
 * Gives each Whisper variant its display and download names, and checks at compile time that the
 * raw-value table covers the enumeration.
 */
#include "Core/Models/WhisperModelVariant.h"

// Names the last enumerator, so a variant appended after it must replace it here.
static_assert(RawValueTable<WhisperModelVariant>::rawValues.size()
              == static_cast<size_t>(WhisperModelVariant::largev3turbo) + 1);

QString displayName(WhisperModelVariant variant)
{
    switch (variant) {
    case WhisperModelVariant::tiny: return QStringLiteral("Tiny");
    case WhisperModelVariant::base: return QStringLiteral("Base");
    case WhisperModelVariant::small: return QStringLiteral("Small");
    case WhisperModelVariant::largev3turbo: return QStringLiteral("Large v3 Turbo");
    }
    return {};
}

// Differs from the raw value for one variant: "large-v3-turbo" here, "largev3turbo" there.
QString downloadName(WhisperModelVariant variant)
{
    switch (variant) {
    case WhisperModelVariant::tiny: return QStringLiteral("tiny");
    case WhisperModelVariant::base: return QStringLiteral("base");
    case WhisperModelVariant::small: return QStringLiteral("small");
    case WhisperModelVariant::largev3turbo: return QStringLiteral("large-v3-turbo");
    }
    return {};
}
