#pragma once

#include "Core/Models/SpeechToTextModel.h"
#include "Core/Models/WhisperModelVariant.h"
#include "SpeechHelper/SpeechWire.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <map>
#include <optional>
#include <utility>

// A speech model as the manager selects it: the model, and for Whisper the
// size.
struct SpeechModelSelection {
    SpeechToTextModel model = SpeechToTextModel::parakeetTdtV3;
    WhisperModelVariant variant = WhisperModelVariant::tiny;

    // "whisper/tiny" … "whisper/largev3turbo", "parakeet_tdt_v3", "qwen3_asr".
    QString key() const;
    bool operator==(const SpeechModelSelection& other) const { return key() == other.key(); }
};

// What Kelm knows of one model archive: its name (the archive is
// "<name>.tar.bz2" and holds one folder of that name), the files kept from
// it, how the engine loads them and how much audio one call may take.
struct SpeechModelSpec {
    QString archiveName;
    QString engine;                                // "whisper", "nemo_transducer", "qwen3_asr"
    QStringList files;                             // relative paths inside the archive's folder
    QList<std::pair<QString, QString>> filePaths;  // load field → relative path (a file or folder)
    QList<std::pair<QString, QString>> settings;   // further load fields
    int windowSeconds = 30;                        // longest piece of audio per engine call
    QByteArray archiveSha256;                      // hex; empty when the build knows none
};

// The models Kelm can download, and from where.
struct SpeechModelCatalogue {
    QUrl baseUrl;
    std::map<QString, SpeechModelSpec> specs; // by SpeechModelSelection::key()

    // The six archives of sherpa-onnx's releases, at the build's base URL
    // with the checksums the build knows.
    static SpeechModelCatalogue builtIn();

    const SpeechModelSpec* spec(const SpeechModelSelection& selection) const;
    QUrl archiveUrl(const SpeechModelSpec& spec) const;
};

// Where model files live and whether a model is installed:
//   <data>/WhisperModels/<variant>  and  <data>/Models/<model>.
// A model folder counts only when its manifest (written last by the
// installer) lists every file of the model and each file has its listed
// size, so a download that stopped half-way never passes.
class SpeechModelFiles {
public:
    static constexpr const char* manifestName = ".kelm-model";

    SpeechModelFiles(QString dataDirectory, SpeechModelCatalogue catalogue);

    const SpeechModelCatalogue& catalogue() const { return m_catalogue; }

    // The selection's folder; a Whisper variant's folder is created.
    QString modelDirectory(const SpeechModelSelection& selection) const;
    bool modelExists(const SpeechModelSelection& selection) const;
    // The load request for the helper: engine, absolute file paths, settings.
    SpeechWire::Fields loadRequest(const SpeechModelSelection& selection) const;

    // Writes the manifest of `files` found in `folder` (sizes as they are).
    static bool writeManifest(const QString& folder, const QStringList& files);

private:
    QString m_dataDirectory;
    SpeechModelCatalogue m_catalogue;
};

// The bytes a folder tree takes on disk (allocated blocks, hidden entries
// included); nothing when an entry can't be read, 0 for a folder that can't
// be walked.
std::optional<quint64> allocatedSizeOfDirectory(const QString& folder);
