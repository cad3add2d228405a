/*
 * Fetches a model archive over the network, hashing it while it is written to disk, then unpacks
 * it on a worker thread and swaps the result into the model folder. Everything happens inside one
 * temporary folder owned by the install coroutine, so each early return removes the archive, the
 * unpacked files and any old model moved aside. The order matters: length and checksum are tested
 * before unpacking, and the manifest is written before the folder is renamed.
 */
#include "Features/SpeechToText/SpeechModelInstaller.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Modules/Modules.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>

#include <cerrno>
#include <csignal>
#include <memory>

static const FeatureLogger sttLog(QStringLiteral("STT"));

namespace SpeechModelInstaller {

QString installFailed(const QString& reason)
{
    return QStringLiteral("Could not install the speech model: %1").arg(reason);
}

namespace {

QString downloadFailed(const QString& reason)
{
    return QStringLiteral("Could not download the speech model: %1").arg(reason);
}


// Staging folders are named ".download-<pid>-XXXXXX"; those of processes that
// are gone (a crash, a power cut) are removed before a new download.
void removeAbandonedStaging(const QString& parent)
{
    // ".download-4711-Ab3xYz" splits at the dashes into three parts, the second being the process
    // id. Names that don't yield a positive number are left alone, and so are this process's own
    // folders, which a running download may be using.
    const QDir dir(parent);
    for (const QString& name : dir.entryList({QStringLiteral(".download-*")}, QDir::Dirs | QDir::Hidden)) {
        const QStringList parts = name.split(QLatin1Char('-'));
        bool ok = false;
        const qint64 pid = parts.size() >= 3 ? parts[1].toLongLong(&ok) : 0;
        if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid())
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. Any error other than
        // ESRCH, such as a lack of permission, means that it may still be alive, so its folder
        // stays.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        QDir(dir.filePath(name)).removeRecursively();
    }
}

} // namespace

std::optional<QString> unpack(const QString& archivePath, const SpeechModelSpec& spec, const QString& folder)
{
    ModelArchiveReader* reader = Modules::load<ModelArchiveReader>("modelarchive");
    if (!reader)
        return installFailed(QStringLiteral("the archive reader could not be loaded (%1)").arg(Modules::lastError("modelarchive")));
    return reader->unpack(archivePath, spec, folder);
}

QCoro::Task<std::optional<QString>> install(QNetworkAccessManager* network, QUrl url, SpeechModelSpec spec,
                                            QString modelDirectory, std::function<void(double)> progress)
{
    const QString parent = QFileInfo(modelDirectory).path();
    if (!QDir().mkpath(parent))
        co_return installFailed(QStringLiteral("the model folder could not be made"));
    removeAbandonedStaging(parent);
    // Made beside the model folder so that the final renames stay on one file system and need no
    // copying.
    QTemporaryDir staging(parent + QStringLiteral("/.download-%1-XXXXXX").arg(QCoreApplication::applicationPid()));
    if (!staging.isValid())
        co_return installFailed(staging.errorString());

    sttLog.notice([&] { return QStringLiteral("[STT] Model download started url=%1").arg(LogRedaction::redactedURLString(url)); });
    QFile archiveFile(staging.filePath(QStringLiteral("archive.tar.bz2")));
    if (!archiveFile.open(QIODevice::WriteOnly))
        co_return installFailed(archiveFile.errorString());
    QCryptographicHash sha(QCryptographicHash::Sha256);
    QString writeError;

    QNetworkRequest request(url);
    // A stalled connection ends the download instead of leaving it waiting.
    request.setTransferTimeout(60000);
    QPointer<QNetworkReply> reply = network->get(request);
    // Moves what has arrived into the hash and the file, in the same order. After a failed write
    // it does nothing more. writeError is set before the abort, so the code after the wait reports
    // the disk's error and not a cancelled request.
    const auto drain = [&] {
        const QByteArray bytes = reply->readAll();
        if (bytes.isEmpty() || !writeError.isEmpty())
            return;
        sha.addData(bytes);
        if (archiveFile.write(bytes) != bytes.size()) {
            writeError = archiveFile.errorString();
            reply->abort();
        }
    };
    QObject::connect(reply, &QIODevice::readyRead, reply, drain);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [progress](qint64 received, qint64 total) {
        if (progress && total > 0)
            progress(std::min(1.0, double(received) / double(total)));
    });
    QNetworkReply* waiting = reply;
    co_await waiting;
    // The guarded pointer becomes null if the reply was deleted during the wait, for instance
    // together with its network manager.
    if (!reply)
        co_return downloadFailed(QStringLiteral("the request was dropped"));
    // Picks up bytes that were still unread when the reply finished.
    drain();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(), [](QNetworkReply* r) { r->deleteLater(); });
    archiveFile.close();
    if (!writeError.isEmpty())
        co_return installFailed(writeError);
    // The status is 0 when no HTTP answer came, and then the reply's own error text is used below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        sttLog.error([&] { return QStringLiteral("[STT] Model download failed error=%1 status=%2")
                                      .arg(LogRedaction::errorSummary(reply->error())).arg(status); });
        if (status >= 400)
            co_return downloadFailed(QStringLiteral("the server answered %1").arg(status));
        co_return downloadFailed(reply->errorString());
    }
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != archiveFile.size())
        co_return QStringLiteral("The speech model download was incomplete.");
    // toHex gives lower-case digits, so the expected checksum must be lower-case too. An empty one
    // skips the test.
    if (!spec.archiveSha256.isEmpty() && sha.result().toHex() != spec.archiveSha256)
        co_return QStringLiteral("The downloaded speech model archive is not the expected one.");

    const QString unpacked = staging.filePath(QStringLiteral("model"));
    const QString archivePath = archiveFile.fileName();
    // Unpacking blocks, so it runs off the event loop's thread. The lambda holds copies and shares
    // nothing with the coroutine.
    auto unpacking = QtConcurrent::run([archivePath, spec, unpacked] { return unpack(archivePath, spec, unpacked); });
    const std::optional<QString> unpackError = co_await unpacking;
    QFile::remove(archivePath);
    if (unpackError)
        co_return unpackError;
    if (!SpeechModelFiles::writeManifest(unpacked, spec.files))
        co_return installFailed(QStringLiteral("the model's manifest could not be written"));

    // Into place: the old folder (if any) moves aside first, so the model
    // folder is at every moment either the old one or the new one whole.
    const QString aside = staging.filePath(QStringLiteral("previous"));
    // The folder can exist without a model in it, since SpeechModelFiles::modelDirectory creates
    // Whisper's. It is moved aside all the same, because the rename below needs the name to be
    // free.
    const bool hadOld = QFileInfo::exists(modelDirectory);
    if (hadOld && !QDir().rename(modelDirectory, aside))
        co_return installFailed(QStringLiteral("the old model folder could not be replaced"));
    if (!QDir().rename(unpacked, modelDirectory)) {
        // Puts the old model back before the staging folder, which now contains it, is removed.
        // After a successful swap the old model goes with that folder.
        if (hadOld)
            QDir().rename(aside, modelDirectory);
        co_return installFailed(QStringLiteral("the model folder could not be put in place"));
    }
    sttLog.notice([] { return QStringLiteral("[STT] Model download installed"); });
    co_return std::nullopt;
}

} // namespace SpeechModelInstaller
