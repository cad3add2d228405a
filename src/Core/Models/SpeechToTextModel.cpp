/*
 * Maps each speech model to its picker label; a value outside the enumeration gives an empty
 * string.
 */
#include "Core/Models/SpeechToTextModel.h"

QString speechToTextModelLabel(SpeechToTextModel model)
{
    switch (model) {
    case SpeechToTextModel::whisper: return QStringLiteral("Whisper");
    case SpeechToTextModel::parakeetTdtV3: return QStringLiteral("Parakeet TDT v3");
    case SpeechToTextModel::qwen3ASR: return QStringLiteral("Qwen3 ASR");
    }
    return {};
}
