#include "Core/Models/WhisperModelVariant.h"

// The enumeration is header-only: the settings record reads and writes it and
// needs nothing of speech-to-text beyond it.
static_assert(RawValueTable<WhisperModelVariant>::rawValues.size()
              == static_cast<size_t>(WhisperModelVariant::largev3turbo) + 1);
