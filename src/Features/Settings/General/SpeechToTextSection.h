#pragma once

#include "Core/Models/SpeechToTextModel.h"
#include "Core/Models/WhisperModelVariant.h"

#include <QObject>
#include <QString>
#include <QStringList>

class GeneralSettingsViewModel;
class SpeechToTextManager;

// The "Speech to Text" section of the General pane: the model, Whisper size
// and microphone pickers, and the chosen model's state with the buttons that
// download, remove or retry it.
//
// Every choice is stored in the pane's settings record and saved at once,
// and the speech manager is reconfigured in the same step. What the pickers
// show is worked out from the record each time it is read and never written
// back: a stored text that names no model counts as Parakeet TDT v3, one that
// names no size as Tiny, and a microphone that is not connected now as the
// system default, while the record keeps the text until the user picks.
class SpeechToTextSection : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList modelLabels READ modelLabels CONSTANT)
    // "Tiny (~75 MB)" …
    Q_PROPERTY(QStringList variantLabels READ variantLabels CONSTANT)
    // "System Default", then the connected microphones' names.
    Q_PROPERTY(QStringList microphoneLabels READ microphoneLabels NOTIFY changed)
    Q_PROPERTY(int modelIndex READ modelIndex NOTIFY changed)
    Q_PROPERTY(int variantIndex READ variantIndex NOTIFY changed)
    Q_PROPERTY(int microphoneIndex READ microphoneIndex NOTIFY changed)
    // The "Variant:" row is there only for Whisper.
    Q_PROPERTY(bool showsVariant READ showsVariant NOTIFY changed)
    Q_PROPERTY(bool modelPickersEnabled READ modelPickersEnabled NOTIFY changed)
    Q_PROPERTY(bool microphonePickerEnabled READ microphonePickerEnabled NOTIFY changed)
    // "notDownloaded", "downloading", "ready" or "error".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    // The progress text while downloading, the error's text after a failure.
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // "Parakeet TDT v3 (on-device)".
    Q_PROPERTY(QString modelTitle READ modelTitle NOTIFY changed)
    Q_PROPERTY(QString modelDescription READ modelDescription NOTIFY changed)
    // The size's description; empty unless the model is Whisper.
    Q_PROPERTY(QString variantDescription READ variantDescription NOTIFY changed)
    // The model folder's size on disk ("1.2 MB"), measured at each read;
    // empty when there is none.
    Q_PROPERTY(QString sizeOnDisk READ sizeOnDisk NOTIFY changed)

public:
    explicit SpeechToTextSection(GeneralSettingsViewModel& pane);

    static QString modelDescription(SpeechToTextModel model);
    static QString variantSize(WhisperModelVariant variant);
    static QString variantDescription(WhisperModelVariant variant);

    SpeechToTextModel effectiveModel() const;
    WhisperModelVariant effectiveVariant() const;
    // The stored microphone when it is connected now, else empty.
    QString effectiveMicrophone() const;

    QStringList modelLabels() const;
    QStringList variantLabels() const;
    QStringList microphoneLabels() const;
    int modelIndex() const;
    int variantIndex() const;
    int microphoneIndex() const;
    bool showsVariant() const;
    bool modelPickersEnabled() const;
    bool microphonePickerEnabled() const;
    QString status() const;
    QString statusText() const;
    QString modelTitle() const;
    QString modelDescription() const;
    QString variantDescription() const;
    QString sizeOnDisk() const;

    Q_INVOKABLE void chooseModel(int index);
    Q_INVOKABLE void chooseVariant(int index);
    // 0 is "System Default"; then the microphones in list order.
    Q_INVOKABLE void chooseMicrophone(int index);
    // "Download Model" and "Retry": the outcome shows in the status.
    Q_INVOKABLE void downloadModel();
    Q_INVOKABLE void removeModel();

    // The pane calls this when the record, the microphone list or the
    // manager's state changed.
    void notifyChanged() { emit changed(); }

signals:
    void changed();

private:
    SpeechToTextManager* manager() const;

    GeneralSettingsViewModel& m_pane;
};
