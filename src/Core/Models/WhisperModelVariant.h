#pragma once

#include "Core/Models/RawValueEnum.h"

// The Whisper model sizes; the settings record stores the raw value.
enum class WhisperModelVariant { tiny, base, small, largev3turbo };

template <>
struct RawValueTable<WhisperModelVariant> {
    static constexpr const char* typeName = "WhisperModelVariant";
    static constexpr std::array<QStringView, 4> rawValues{u"tiny", u"base", u"small", u"largev3turbo"};
};
