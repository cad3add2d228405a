#include "Features/SpeechToText/WhisperModelVariant.h"

// Header-only on purpose: the settings record (a lower layer) reads and writes
// this enumeration, so nothing of it may need linking from this layer.
static_assert(RawValueTable<WhisperModelVariant>::rawValues.size()
              == static_cast<size_t>(WhisperModelVariant::largev3turbo) + 1);
