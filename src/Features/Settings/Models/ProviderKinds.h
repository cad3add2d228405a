#pragma once

#include "Core/Models/MessageRole.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// What the settings show for each provider kind: its default model, its icon
// and which fields its forms need.
namespace ProviderKinds {

// Every kind in the order the add form's grid shows them (the declared order).
QList<ProviderType> all();

// The model identifier a new provider of the kind starts with; empty for
// `custom`.
QString defaultModel(ProviderType type);

// The icon name suffix: "openai", "openrouter", ... ; empty for `custom`,
// which shows the "server.rack" symbol instead. A fixed table.
QString iconKey(ProviderType type);

// "qrc:/Resources/ProviderIcons/provider-<key>.svg", or the server symbol's
// resource for `custom`.
QUrl iconSource(ProviderType type);

// The two local servers run without an API key.
bool needsApiKey(ProviderType type);

// Only the custom kind takes a base URL.
bool usesBaseURL(ProviderType type);

// The kind at a position of all(); absent when out of range.
std::optional<ProviderType> fromIndex(int index);

} // namespace ProviderKinds
