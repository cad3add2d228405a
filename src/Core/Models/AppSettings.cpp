/*
 * Supplies the default settings and typed access to the speech model choices, which are stored as
 * raw values. Reading converts a raw value to its enum and falls back to a fixed choice when it
 * matches no case; makeDefault starts from those same choices.
 */
#include "Core/Models/AppSettings.h"

QString AppSettings::defaultGlobalSystemPrompt()
{
    return QStringLiteral("You are a helpful writing assistant. Be concise and direct in your responses.");
}

QString AppSettings::defaultCommandBarPromptText()
{
    return QStringLiteral(
        "You are Kelm, a helpful Linux desktop assistant. When relevant, use the user's available app, selection, "
        "OCR, window, transcript, and screenshot context. If context is missing, do not invent it.");
}

// Differs from defaultCommandBarPromptText only in saying "macOS" where that one says "Linux
// desktop".
QString AppSettings::legacyDefaultCommandBarPromptText()
{
    return QStringLiteral(
        "You are Kelm, a helpful macOS assistant. When relevant, use the user's available app, selection, OCR, "
        "window, transcript, and screenshot context. If context is missing, do not invent it.");
}

AppSettings AppSettings::makeDefault()
{
    AppSettings s;
    s.id = RecordIdentity::newId();
    s.globalSystemPrompt = defaultGlobalSystemPrompt();
    s.defaultCommandBarPrompt = defaultCommandBarPromptText();
    s.mainHotkeyIdentifier = QStringLiteral("showCommandBar");
    s.sttModelDownloaded = false;
    s.selectedSTTModelRawValue = rawValue(SpeechToTextModel::parakeetTdtV3);
    s.selectedWhisperVariantRawValue = rawValue(WhisperModelVariant::tiny);
    s.selectedSTTMicrophoneID = QString();
    s.browserJSEnabled = true;
    return s;
}

// An unknown stored value reads as tiny but is not overwritten, so the raw text survives until a
// variant is set.
WhisperModelVariant AppSettings::selectedWhisperVariant() const
{
    return fromRawValue<WhisperModelVariant>(selectedWhisperVariantRawValue).value_or(WhisperModelVariant::tiny);
}

void AppSettings::setSelectedWhisperVariant(WhisperModelVariant variant)
{
    selectedWhisperVariantRawValue = rawValue(variant);
}

// Falls back to parakeetTdtV3 in the same way, again leaving the stored value as it is.
SpeechToTextModel AppSettings::selectedSTTModel() const
{
    return fromRawValue<SpeechToTextModel>(selectedSTTModelRawValue).value_or(SpeechToTextModel::parakeetTdtV3);
}

// The id counts as well, so two records with equal settings but different ids are not the same. A
// field added to the record is ignored here until it is compared too.
bool AppSettings::hasSameFields(const AppSettings& o) const
{
    return id == o.id && globalSystemPrompt == o.globalSystemPrompt
           && defaultCommandBarPrompt == o.defaultCommandBarPrompt && mainHotkeyIdentifier == o.mainHotkeyIdentifier
           && sttModelDownloaded == o.sttModelDownloaded && selectedSTTModelRawValue == o.selectedSTTModelRawValue
           && selectedWhisperVariantRawValue == o.selectedWhisperVariantRawValue
           && selectedSTTMicrophoneID == o.selectedSTTMicrophoneID && browserJSEnabled == o.browserJSEnabled;
}
