/*
 * Brings stored settings and commands up to date in three phases: fetch, repair in memory, then
 * write what changed in one transaction. A failed settings fetch still yields usable settings, and
 * commands are handled regardless. The first error met is the one reported; later ones do not
 * replace it.
 */
#include "Core/Persistence/StartupRepair.h"

namespace StartupRepair {

QString migratePlaceholders(const QString& prompt)
{
    QString result = prompt;
    result.replace(legacyAppNamePlaceholder, appContextPlaceholder, Qt::CaseSensitive);
    return result;
}

QStringList repairSettings(AppSettings& s, const std::function<QStringList()>& knownMicrophoneIDs)
{
    QStringList changed;
    if (!s.defaultCommandBarPrompt) {
        s.defaultCommandBarPrompt = AppSettings::defaultCommandBarPromptText();
        changed << QStringLiteral("defaultCommandBarPrompt");
    }
    if (s.selectedSTTModelRawValue.isEmpty()) {
        s.selectedSTTModelRawValue = rawValue(SpeechToTextModel::parakeetTdtV3);
        changed << QStringLiteral("selectedSTTModelRawValue");
    }
    if (s.selectedWhisperVariantRawValue.isEmpty()) {
        s.selectedWhisperVariantRawValue = rawValue(WhisperModelVariant::tiny);
        changed << QStringLiteral("selectedWhisperVariantRawValue");
    }
    // The device list is requested only when a microphone id is stored. Without a callback the id
    // is left alone.
    if (!s.selectedSTTMicrophoneID.isEmpty() && knownMicrophoneIDs) {
        const QStringList known = knownMicrophoneIDs();
        if (!known.contains(s.selectedSTTMicrophoneID)) {
            s.selectedSTTMicrophoneID.clear();
            changed << QStringLiteral("selectedSTTMicrophoneID");
        }
    }
    if (s.defaultCommandBarPrompt) {
        QString prompt = migratePlaceholders(*s.defaultCommandBarPrompt);
        // The comparison uses the text after placeholder migration and needs a full match, so a
        // prompt that differs from the earlier default in any other way is kept.
        if (prompt == AppSettings::legacyDefaultCommandBarPromptText())
            prompt = AppSettings::defaultCommandBarPromptText();
        if (prompt != *s.defaultCommandBarPrompt) {
            s.defaultCommandBarPrompt = prompt;
            // The field may already be listed because its text was filled in above; each name
            // appears once.
            if (!changed.contains(QStringLiteral("defaultCommandBarPrompt")))
                changed << QStringLiteral("defaultCommandBarPrompt");
        }
    }
    return changed;
}

StartupRepairResult run(ModelStore& store, const std::function<QStringList()>& knownMicrophoneIDs)
{
    StartupRepairResult result;
    StoreError fetchError;
    std::optional<AppSettings> stored = store.fetchSettings(&fetchError);
    // A missing result has two meanings: with an error text the read failed, without one there is
    // no record yet.
    const bool fetchFailed = !stored && !fetchError.description().isEmpty();
    if (fetchFailed) {
        // Creating a record now could add a second one next to a record that
        // is there but could not be read; run on defaults instead.
        result.error = fetchError;
        result.settings = AppSettings::makeDefault();
    } else if (stored) {
        result.settings = *stored;
    } else {
        result.settings = AppSettings::makeDefault();
        result.settingsCreated = true;
    }
    // This also runs on the defaults used after a failed fetch, so `repairedFields` can then name
    // changes that are not saved.
    result.repairedFields = repairSettings(result.settings, knownMicrophoneIDs);

    StoreError commandsError;
    QList<Command> commands = store.fetchCommands(&commandsError);
    if (!commandsError.description().isEmpty() && !result.error)
        result.error = commandsError;
    QList<Command> migrated;
    for (Command& command : commands) {
        const QString prompt = migratePlaceholders(command.prompt);
        if (prompt != command.prompt) {
            command.prompt = prompt;
            migrated << command;
        }
    }

    // Migrated commands are still saved when the settings fetch failed; only the settings are held
    // back.
    const bool saveSettings = !fetchFailed && (result.settingsCreated || !result.repairedFields.isEmpty());
    if (!saveSettings && migrated.isEmpty())
        return result;
    StoreError saveError;
    const bool saved = store.transaction([&] {
        if (saveSettings && !store.save(result.settings))
            return false;
        for (const Command& command : std::as_const(migrated)) {
            if (!store.save(command))
                return false;
        }
        return true;
    }, &saveError);
    // After a failed save the count stays 0, while `settings` and `repairedFields` keep the
    // in-memory repairs, so `error` has to be checked to know what was stored.
    if (saved)
        result.commandsMigrated = int(migrated.size());
    else if (!result.error)
        result.error = saveError;
    return result;
}

} // namespace StartupRepair
