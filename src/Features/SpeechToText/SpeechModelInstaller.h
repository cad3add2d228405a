#pragma once

#include "Features/SpeechToText/SpeechModelFiles.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QNetworkAccessManager;

// Downloads one model archive and puts its files in place in one step: the
// archive goes to a private temporary folder beside the model folder (with
// progress, the SHA-256 checked where the build knows it), the files the
// model needs are unpacked there and checked against the archive's sizes,
// the manifest is written, and only then is the folder renamed into place.
// Any failure leaves the model folder as it was and removes the rest.
namespace SpeechModelInstaller {

// The error's description, or nothing on success. `progress` receives the
// completed fraction (0 to 1) while the size is known.
QCoro::Task<std::optional<QString>> install(QNetworkAccessManager* network, QUrl url, SpeechModelSpec spec,
                                            QString modelDirectory, std::function<void(double)> progress);

// Unpacks the spec's files from a .tar.bz2 archive whose single folder is
// named after the spec, into `folder`. The error's description, or nothing.
// Blocking; runs on a worker thread. The reading is the "modelarchive"
// module's (libarchive), loaded on first use.
std::optional<QString> unpack(const QString& archivePath, const SpeechModelSpec& spec, const QString& folder);

// "Could not install the speech model: " and the reason.
QString installFailed(const QString& reason);

} // namespace SpeechModelInstaller

// What the "modelarchive" module offers: SpeechModelInstaller::unpack's work.
class ModelArchiveReader {
public:
    virtual ~ModelArchiveReader() = default;
    virtual std::optional<QString> unpack(const QString& archivePath, const SpeechModelSpec& spec,
                                          const QString& folder) = 0;
};
