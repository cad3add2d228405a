/*
 * Holds the fixed table of downloadable speech models and decides from a folder's contents whether
 * one of them is installed. A selection's key finds its spec in the catalogue; the spec names the
 * files to look for, the fields of the load request and the archive to fetch. writeManifest
 * records each file's size after unpacking, and modelExists later compares the files on disk with
 * that record, so both must agree on the line format. The last function measures the disk space of
 * a folder tree independently of any spec.
 */
#include "Features/SpeechToText/SpeechModelFiles.h"

#include "Features/SpeechToText/SpeechBuildSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

// The variant counts for Whisper alone. Two Parakeet selections with different variants therefore
// have the same key and compare equal.
QString SpeechModelSelection::key() const
{
    if (model == SpeechToTextModel::whisper)
        return QStringLiteral("whisper/") + rawValue(variant);
    return rawValue(model);
}

namespace {

// Derives all names from the size: "tiny" gives the archive "sherpa-onnx-whisper-tiny" and files
// such as "tiny-encoder.int8.onnx".
SpeechModelSpec whisperSpec(const QString& name)
{
    SpeechModelSpec spec;
    spec.archiveName = QStringLiteral("sherpa-onnx-whisper-") + name;
    spec.engine = QStringLiteral("whisper");
    const QString encoder = name + QStringLiteral("-encoder.int8.onnx");
    const QString decoder = name + QStringLiteral("-decoder.int8.onnx");
    const QString tokens = name + QStringLiteral("-tokens.txt");
    spec.files = {encoder, decoder, tokens};
    spec.filePaths = {{QStringLiteral("encoder"), encoder},
                      {QStringLiteral("decoder"), decoder},
                      {QStringLiteral("tokens"), tokens}};
    // Whisper hears 30 s at a time and keeps room for its end padding.
    spec.windowSeconds = 29;
    return spec;
}

} // namespace

SpeechModelCatalogue SpeechModelCatalogue::builtIn()
{
    SpeechModelCatalogue catalogue;
    catalogue.baseUrl = QUrl(SpeechBuildSettings::modelsBaseURL());
    // The archive's name for a size can differ from the variant's own: largev3turbo is stored
    // under its variant key but fetched as "turbo".
    const std::pair<WhisperModelVariant, const char*> whisper[] = {{WhisperModelVariant::tiny, "tiny"},
                                                                    {WhisperModelVariant::base, "base"},
                                                                    {WhisperModelVariant::small, "small"},
                                                                    {WhisperModelVariant::largev3turbo, "turbo"}};
    for (const auto& [variant, name] : whisper)
        catalogue.specs[SpeechModelSelection{SpeechToTextModel::whisper, variant}.key()]
            = whisperSpec(QString::fromLatin1(name));

    SpeechModelSpec parakeet;
    parakeet.archiveName = QStringLiteral("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
    parakeet.engine = QStringLiteral("nemo_transducer");
    parakeet.files = {QStringLiteral("encoder.int8.onnx"), QStringLiteral("decoder.int8.onnx"),
                      QStringLiteral("joiner.int8.onnx"), QStringLiteral("tokens.txt")};
    parakeet.filePaths = {{QStringLiteral("encoder"), QStringLiteral("encoder.int8.onnx")},
                          {QStringLiteral("decoder"), QStringLiteral("decoder.int8.onnx")},
                          {QStringLiteral("joiner"), QStringLiteral("joiner.int8.onnx")},
                          {QStringLiteral("tokens"), QStringLiteral("tokens.txt")}};
    // Attention over the whole piece: a minute keeps memory moderate.
    parakeet.windowSeconds = 60;
    // This must be the same text that SpeechModelSelection::key() gives for the model, or spec()
    // will not find the entry.
    catalogue.specs[rawValue(SpeechToTextModel::parakeetTdtV3)] = parakeet;

    SpeechModelSpec qwen;
    qwen.archiveName = QStringLiteral("sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
    qwen.engine = QStringLiteral("qwen3_asr");
    qwen.files = {QStringLiteral("conv_frontend.onnx"), QStringLiteral("encoder.int8.onnx"),
                  QStringLiteral("decoder.int8.onnx"), QStringLiteral("tokenizer/vocab.json"),
                  QStringLiteral("tokenizer/merges.txt"), QStringLiteral("tokenizer/tokenizer_config.json")};
    // The tokenizer is passed to the engine as a folder, while `files` above lists the three files
    // in it, so that each one is unpacked and checked.
    qwen.filePaths = {{QStringLiteral("conv_frontend"), QStringLiteral("conv_frontend.onnx")},
                      {QStringLiteral("encoder"), QStringLiteral("encoder.int8.onnx")},
                      {QStringLiteral("decoder"), QStringLiteral("decoder.int8.onnx")},
                      {QStringLiteral("tokenizer"), QStringLiteral("tokenizer")}};
    qwen.settings = {{QStringLiteral("max_total_len"), QStringLiteral("512")},
                     {QStringLiteral("max_new_tokens"), QStringLiteral("512")}};
    // The audio, the prompt and the answer share 512 tokens; audio takes
    // 12.5 a second, so 20 s leaves room for the longest spoken answer.
    qwen.windowSeconds = 20;
    catalogue.specs[rawValue(SpeechToTextModel::qwen3ASR)] = qwen;

    // Runs after the last entry is added, so that every spec gets its checksum by archive name.
    for (auto& [key, spec] : catalogue.specs)
        spec.archiveSha256 = SpeechBuildSettings::archiveSha256(spec.archiveName);
    return catalogue;
}

// Gives null for a selection without an entry. The pointer leads into the map, so it is valid only
// as long as this catalogue keeps the entry.
const SpeechModelSpec* SpeechModelCatalogue::spec(const SpeechModelSelection& selection) const
{
    const auto it = specs.find(selection.key());
    return it == specs.end() ? nullptr : &it->second;
}

QUrl SpeechModelCatalogue::archiveUrl(const SpeechModelSpec& spec) const
{
    // A base ending in "/models" and one ending in "/models/" both lead to
    // "/models/<archiveName>.tar.bz2".
    QString base = baseUrl.toString();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QUrl(base + spec.archiveName + QStringLiteral(".tar.bz2"));
}

SpeechModelFiles::SpeechModelFiles(QString dataDirectory, SpeechModelCatalogue catalogue)
    : m_dataDirectory(std::move(dataDirectory))
    , m_catalogue(std::move(catalogue))
{
}

// Although const, this makes the Whisper folder on disk. An existing folder is therefore no sign
// of an installed model; modelExists has to decide that.
QString SpeechModelFiles::modelDirectory(const SpeechModelSelection& selection) const
{
    if (selection.model == SpeechToTextModel::whisper) {
        const QString folder = m_dataDirectory + QStringLiteral("/WhisperModels/") + rawValue(selection.variant);
        QDir().mkpath(folder); // a failure shows in the presence test instead
        return folder;
    }
    return m_dataDirectory + QStringLiteral("/Models/") + rawValue(selection.model);
}

bool SpeechModelFiles::modelExists(const SpeechModelSelection& selection) const
{
    const SpeechModelSpec* spec = m_catalogue.spec(selection);
    if (!spec)
        return false;
    const QString folder = modelDirectory(selection);
    QFile manifest(folder + QLatin1Char('/') + QLatin1String(manifestName));
    if (!manifest.open(QIODevice::ReadOnly))
        return false;
    std::map<QString, qint64> listed;
    // Each line is "<size>\t<relative path>". Lines without a tab, with nothing before it or with
    // an unreadable size are skipped, as is the empty part after the last newline. If a path is
    // listed twice, the later line counts.
    for (const QByteArray& line : manifest.readAll().split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab <= 0)
            continue;
        bool ok = false;
        const qint64 size = line.left(tab).toLongLong(&ok);
        if (ok)
            listed[QString::fromUtf8(line.mid(tab + 1))] = size;
    }
    // Goes by the spec and not by the manifest: a file the spec has gained since the installation
    // makes the model count as missing, while extra listed files do no harm.
    for (const QString& file : spec->files) {
        const auto it = listed.find(file);
        if (it == listed.end())
            return false;
        const QFileInfo info(folder + QLatin1Char('/') + file);
        // An empty file fails even when the manifest lists it with size 0. Contents are not
        // compared, only sizes.
        if (!info.isFile() || info.size() != it->second || info.size() == 0)
            return false;
    }
    return true;
}

SpeechWire::Fields SpeechModelFiles::loadRequest(const SpeechModelSelection& selection) const
{
    SpeechWire::Fields fields;
    const SpeechModelSpec* spec = m_catalogue.spec(selection);
    // An unknown selection gives an empty request, without even the engine field.
    if (!spec)
        return fields;
    const QString folder = modelDirectory(selection);
    fields["engine"] = spec->engine.toStdString();
    for (const auto& [role, path] : spec->filePaths)
        fields[role.toStdString()] = (folder + QLatin1Char('/') + path).toStdString();
    // Settings are written after the paths, so a setting with the same name as a role would
    // replace that path.
    for (const auto& [key, value] : spec->settings)
        fields[key.toStdString()] = value.toStdString();
    return fields;
}

bool SpeechModelFiles::writeManifest(const QString& folder, const QStringList& files)
{
    QByteArray text;
    for (const QString& file : files) {
        const QFileInfo info(folder + QLatin1Char('/') + file);
        // Every file is checked before the manifest is opened, so a missing one leaves no new
        // manifest behind.
        if (!info.isFile())
            return false;
        text += QByteArray::number(info.size()) + '\t' + file.toUtf8() + '\n';
    }
    QFile manifest(folder + QLatin1Char('/') + QLatin1String(manifestName));
    // The flush brings out a write error, such as a full disk, that closing the file in the
    // destructor would not report.
    return manifest.open(QIODevice::WriteOnly | QIODevice::Truncate) && manifest.write(text) == text.size()
           && manifest.flush();
}

std::optional<quint64> allocatedSizeOfDirectory(const QString& folder)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    quint64 total = 0;
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        struct stat st {};
        // lstat measures a symbolic link itself and not its target, so nothing outside the tree is
        // counted through a link.
        if (::lstat(path.constData(), &st) != 0)
            return std::nullopt;
        // st_blocks counts units of 512 bytes whatever the file system's block size: a one-byte
        // file that occupies 8 of them adds 4096. The top folder's own blocks are not included.
        total += quint64(st.st_blocks) * 512u;
    }
    return total;
}
