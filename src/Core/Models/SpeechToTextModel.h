#pragma once

#include "Core/Models/RawValueEnum.h"

// The on-device speech models; the settings record stores the raw value.
enum class SpeechToTextModel { whisper, parakeetTdtV3, qwen3ASR };

template <>
struct RawValueTable<SpeechToTextModel> {
    static constexpr const char* typeName = "SpeechToTextModel";
    static constexpr std::array<QStringView, 3> rawValues{u"whisper", u"parakeet_tdt_v3", u"qwen3_asr"};
};

// The label in the speech-model picker ("Whisper", "Parakeet TDT v3", "Qwen3 ASR").
QString speechToTextModelLabel(SpeechToTextModel model);
