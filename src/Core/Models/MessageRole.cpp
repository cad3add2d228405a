#include "Core/Models/MessageRole.h"

// One raw value per case: the enumerators index the tables.
static_assert(RawValueTable<MessageRole>::rawValues.size() == static_cast<size_t>(MessageRole::system) + 1);
static_assert(RawValueTable<OutputMode>::rawValues.size() == static_cast<size_t>(OutputMode::runInBackground) + 1);
static_assert(RawValueTable<ProviderType>::rawValues.size() == static_cast<size_t>(ProviderType::custom) + 1);
