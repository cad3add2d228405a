#pragma once

#include "Core/Models/RecordIdentity.h"
#include "Core/Models/SpeechToTextModel.h"
#include "Core/Models/WhisperModelVariant.h"

#include <optional>

// The settings record. Start-up creates one; every reader takes the first
// one the store returns.
struct AppSettings {
    QUuid id;
    QString globalSystemPrompt;
    std::optional<QString> defaultCommandBarPrompt;
    QString mainHotkeyIdentifier;
    bool sttModelDownloaded = false;
    QString selectedSTTModelRawValue;
    QString selectedWhisperVariantRawValue;
    QString selectedSTTMicrophoneID; // empty: the system's default input
    bool browserJSEnabled = true;

    // The built-in texts.
    static QString defaultGlobalSystemPrompt();
    static QString defaultCommandBarPromptText(); // names Linux
    // The default command-bar prompt of earlier builds, which named the other
    // platform; start-up replaces a stored copy of it with the current one.
    static QString legacyDefaultCommandBarPromptText();

    AppSettings() = default;
    // A new record: fresh id and every default value.
    static AppSettings makeDefault();

    // The stored variant; `tiny` when the text names none.
    WhisperModelVariant selectedWhisperVariant() const;
    void setSelectedWhisperVariant(WhisperModelVariant variant);
    // The stored model; `parakeetTdtV3` when the text names none.
    SpeechToTextModel selectedSTTModel() const;

    bool hasSameFields(const AppSettings& other) const;

    KELM_RECORD_IDENTITY(AppSettings)
};
KELM_RECORD_TYPEINFO(AppSettings)
