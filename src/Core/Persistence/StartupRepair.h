#pragma once

#include "Core/Persistence/ModelStore.h"

#include <QStringList>

#include <functional>
#include <optional>

// What start-up did to the stored settings and commands.
struct StartupRepairResult {
    // The settings record in use: the stored one, or (when the fetch failed)
    // defaults held in memory only.
    AppSettings settings;
    bool settingsCreated = false;
    QStringList repairedFields;     // names of the settings fields changed
    int commandsMigrated = 0;       // commands whose prompt was rewritten
    std::optional<StoreError> error; // the first fetch or save that failed
};

// Seeds and migrates the stored values on every start. A second run over the
// same store changes nothing.
namespace StartupRepair {

inline const QString legacyAppNamePlaceholder = QStringLiteral("{{appName}}");
inline const QString appContextPlaceholder = QStringLiteral("{{appContext}}");

// The settings-field repairs, applied to `settings` in place: an absent
// default command-bar prompt gets the default text, a stored copy of the
// earlier default text (which named the other platform) becomes the current
// one, empty speech model and Whisper variant get "parakeet_tdt_v3" and
// "tiny", a microphone that is not among `knownMicrophoneIDs` becomes the
// default input (also when no input device is known at all), and
// "{{appName}}" becomes "{{appContext}}". Returns the names of the changed
// fields.
QStringList repairSettings(AppSettings& settings, const std::function<QStringList()>& knownMicrophoneIDs);

// Every "{{appName}}" rewritten to "{{appContext}}" (exact, case-sensitive).
QString migratePlaceholders(const QString& prompt);

// Fetches the settings record or creates it (never a second one: when the
// fetch fails nothing is created), repairs it, rewrites the placeholder in
// every command, and saves what changed in one transaction.
StartupRepairResult run(ModelStore& store, const std::function<QStringList()>& knownMicrophoneIDs = {});

} // namespace StartupRepair
