/*
 * Turns the pane's settings record and the speech manager's state into what the pickers and the
 * status row show, and passes picks back to both. The getters cache nothing: they read the record,
 * the microphone list or the manager on each call. A pick runs in a fixed order: the index is
 * checked, the record changed, the manager told if there is one, and changed() sent so that the
 * getters are read again. Download and removal go to the manager alone.
 */
#include "Features/Settings/General/SpeechToTextSection.h"

#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechToTextManager.h"

#include <QCoro/QCoroTask>

// The pane becomes the QObject parent and so deletes this section; the reference relies on that
// lifetime.
SpeechToTextSection::SpeechToTextSection(GeneralSettingsViewModel& pane)
    : QObject(&pane)
    , m_pane(pane)
{
}

QString SpeechToTextSection::modelDescription(SpeechToTextModel model)
{
    switch (model) {
    case SpeechToTextModel::whisper:
        return QStringLiteral("OpenAI Whisper running locally. Best compatibility, with selectable model sizes.");
    case SpeechToTextModel::parakeetTdtV3:
        return QStringLiteral("Fast on-device transcription. Best for English dictation.");
    case SpeechToTextModel::qwen3ASR:
        return QStringLiteral("Multilingual on-device transcription. Larger download and slower load.");
    }
    return {};
}

QString SpeechToTextSection::variantSize(WhisperModelVariant variant)
{
    switch (variant) {
    case WhisperModelVariant::tiny: return QStringLiteral("~75 MB");
    case WhisperModelVariant::base: return QStringLiteral("~142 MB");
    case WhisperModelVariant::small: return QStringLiteral("~466 MB");
    case WhisperModelVariant::largev3turbo: return QStringLiteral("~1.5 GB");
    }
    return {};
}

QString SpeechToTextSection::variantDescription(WhisperModelVariant variant)
{
    switch (variant) {
    case WhisperModelVariant::tiny: return QStringLiteral("Fastest, good for quick notes.");
    case WhisperModelVariant::base: return QStringLiteral("Balanced speed and accuracy.");
    case WhisperModelVariant::small: return QStringLiteral("Higher accuracy with moderate speed.");
    case WhisperModelVariant::largev3turbo: return QStringLiteral("Best accuracy, highest memory use.");
    }
    return {};
}

SpeechToTextManager* SpeechToTextSection::manager() const
{
    // Asked for on each use and not kept. It can be null, so callers test it.
    return m_pane.speechManager();
}

SpeechToTextModel SpeechToTextSection::effectiveModel() const
{
    return m_pane.settings().selectedSTTModel();
}

WhisperModelVariant SpeechToTextSection::effectiveVariant() const
{
    return m_pane.settings().selectedWhisperVariant();
}

QString SpeechToTextSection::effectiveMicrophone() const
{
    const QString stored = m_pane.settings().selectedSTTMicrophoneID;
    if (stored.isEmpty())
        return {};
    // Matched by uid, not by name. With "b" stored and only "a" and "c" connected the result is
    // empty, and "b" is found again once it is back in the list.
    for (const AudioInputDevice& device : m_pane.availableMicrophones())
        if (device.uid == stored)
            return stored;
    return {};
}

QStringList SpeechToTextSection::modelLabels() const
{
    QStringList labels;
    // Rows follow the order of allCases, which chooseModel() uses to turn a row back into a model.
    for (SpeechToTextModel model : allCases<SpeechToTextModel>())
        labels << speechToTextModelLabel(model);
    return labels;
}

QStringList SpeechToTextSection::variantLabels() const
{
    QStringList labels;
    // The two-argument arg() fills both places in one pass, so a percent sign in the name could
    // not be taken for the second marker.
    for (WhisperModelVariant variant : allCases<WhisperModelVariant>())
        labels << QStringLiteral("%1 (%2)").arg(displayName(variant), variantSize(variant));
    return labels;
}

QStringList SpeechToTextSection::microphoneLabels() const
{
    // The extra first row shifts the devices by one: device i sits at row i + 1.
    QStringList labels{QStringLiteral("System Default")};
    for (const AudioInputDevice& device : m_pane.availableMicrophones())
        labels << device.name;
    return labels;
}

int SpeechToTextSection::modelIndex() const
{
    // The enum's number serves as the row, which is right only while the enumerators count up from
    // 0 in the order of allCases. Reordering one without the other would select the wrong row.
    return int(effectiveModel());
}

int SpeechToTextSection::variantIndex() const
{
    // Depends on the same match between enum numbers and allCases order as modelIndex().
    return int(effectiveVariant());
}

int SpeechToTextSection::microphoneIndex() const
{
    const QString uid = effectiveMicrophone();
    if (uid.isEmpty())
        return 0;
    // With devices "a" and "b" and "b" stored, i is 1 and the row is 2.
    const QList<AudioInputDevice>& devices = m_pane.availableMicrophones();
    for (qsizetype i = 0; i < devices.size(); ++i)
        if (devices[i].uid == uid)
            return int(i + 1);
    return 0;
}

bool SpeechToTextSection::showsVariant() const
{
    return effectiveModel() == SpeechToTextModel::whisper;
}

bool SpeechToTextSection::modelPickersEnabled() const
{
    const SpeechToTextManager* m = manager();
    if (!m)
        return true;
    // A pick reconfigures the manager, so the model and variant pickers are locked while it
    // downloads, records or transcribes. Without a manager there is no such work to disturb.
    return m->modelStatus().kind != STTModelStatus::Kind::downloading && !m->isRecording() && !m->isTranscribing();
}

bool SpeechToTextSection::microphonePickerEnabled() const
{
    const SpeechToTextManager* m = manager();
    // Only a recording locks this picker; a download or a transcription leaves it usable.
    return !m || !m->isRecording();
}

QString SpeechToTextSection::status() const
{
    const SpeechToTextManager* m = manager();
    // A missing manager reads as a model that is not downloaded.
    switch (m ? m->modelStatus().kind : STTModelStatus::Kind::notDownloaded) {
    case STTModelStatus::Kind::notDownloaded: return QStringLiteral("notDownloaded");
    case STTModelStatus::Kind::downloading: return QStringLiteral("downloading");
    case STTModelStatus::Kind::ready: return QStringLiteral("ready");
    case STTModelStatus::Kind::error: return QStringLiteral("error");
    }
    return {};
}

QString SpeechToTextSection::statusText() const
{
    const SpeechToTextManager* m = manager();
    return m ? m->modelStatus().text : QString();
}

QString SpeechToTextSection::modelTitle() const
{
    return speechToTextModelLabel(effectiveModel()) + QStringLiteral(" (on-device)");
}

QString SpeechToTextSection::modelDescription() const
{
    return modelDescription(effectiveModel());
}

QString SpeechToTextSection::variantDescription() const
{
    return showsVariant() ? variantDescription(effectiveVariant()) : QString();
}

QString SpeechToTextSection::sizeOnDisk() const
{
    const SpeechToTextManager* m = manager();
    return m ? m->modelSizeOnDisk().value_or(QString()) : QString();
}

void SpeechToTextSection::chooseModel(int index)
{
    // An index outside the list, such as the -1 of a picker with no selection, changes nothing and
    // sends no signal.
    const auto models = allCases<SpeechToTextModel>();
    if (index < 0 || index >= int(models.size()))
        return;
    const SpeechToTextModel model = models[std::size_t(index)];
    // configure() takes model and variant together, so the one not picked is read from the record.
    // Only the model's text is stored below, which leaves the chosen size in place for a return to
    // Whisper.
    const WhisperModelVariant variant = effectiveVariant();
    m_pane.changeSettings([&](AppSettings& s) { s.selectedSTTModelRawValue = rawValue(model); });
    if (SpeechToTextManager* m = manager())
        m->configure(model, variant, true);
    emit changed();
}

void SpeechToTextSection::chooseVariant(int index)
{
    const auto variants = allCases<WhisperModelVariant>();
    if (index < 0 || index >= int(variants.size()))
        return;
    const WhisperModelVariant variant = variants[std::size_t(index)];
    // The unpicked half of the pair again, this time the model.
    const SpeechToTextModel model = effectiveModel();
    m_pane.changeSettings([&](AppSettings& s) { s.setSelectedWhisperVariant(variant); });
    if (SpeechToTextManager* m = manager())
        m->configure(model, variant, true);
    emit changed();
}

void SpeechToTextSection::chooseMicrophone(int index)
{
    const QList<AudioInputDevice>& devices = m_pane.availableMicrophones();
    // The upper bound itself is allowed because of the "System Default" row: with two devices,
    // rows 0 to 2 are valid and row 2 is devices[1].
    if (index < 0 || index > devices.size())
        return;
    // Copied out of the list, so the later steps do not depend on the pane's list staying as it
    // is.
    const QString uid = index == 0 ? QString() : devices[index - 1].uid;
    m_pane.changeSettings([&](AppSettings& s) { s.selectedSTTMicrophoneID = uid; });
    // The record marks the system default with an empty text, the manager with no value.
    if (SpeechToTextManager* m = manager())
        m->setSelectedInputDeviceUID(uid.isEmpty() ? std::nullopt : std::optional(uid));
    emit changed();
}

void SpeechToTextSection::downloadModel()
{
    // The download is a coroutine task, so this returns without waiting for it to finish. The
    // continuation is empty because progress and outcome are read from the manager's status, and
    // no changed() is sent here: the pane calls notifyChanged() when that state moves.
    if (SpeechToTextManager* m = manager())
        QCoro::connect(m->downloadModel(), this, [] {});
}

void SpeechToTextSection::removeModel()
{
    if (SpeechToTextManager* m = manager())
        m->removeModel();
}
