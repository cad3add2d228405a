#pragma once

#include "Core/Models/RawValueEnum.h"

// The Whisper model sizes; the settings record stores the raw value, which
// is also the name of the variant's model folder.
enum class WhisperModelVariant { tiny, base, small, largev3turbo };

template <>
struct RawValueTable<WhisperModelVariant> {
    static constexpr const char* typeName = "WhisperModelVariant";
    static constexpr std::array<QStringView, 4> rawValues{u"tiny", u"base", u"small", u"largev3turbo"};
};

// "Tiny", "Base", "Small", "Large v3 Turbo": status texts and the settings.
QString displayName(WhisperModelVariant variant);
// "tiny", "base", "small", "large-v3-turbo".
QString downloadName(WhisperModelVariant variant);
