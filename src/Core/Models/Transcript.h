#pragma once

#include "Core/Models/RecordIdentity.h"

// One stored transcription. Kelm adds and deletes transcripts, never edits one.
struct Transcript {
    QUuid id;
    QString text;
    double duration = 0; // seconds
    QDateTime createdAt;
    QString source;      // "voice_paste" or "command"; stored as free text

    static QString voicePasteSource() { return QStringLiteral("voice_paste"); }
    static QString commandSource() { return QStringLiteral("command"); }

    Transcript() = default;
    // A new transcript: fresh id, createdAt now, the arguments unchanged.
    Transcript(QString text, double duration, QString source);

    bool hasSameFields(const Transcript& other) const;

    KELM_RECORD_IDENTITY(Transcript)
};
KELM_RECORD_TYPEINFO(Transcript)
