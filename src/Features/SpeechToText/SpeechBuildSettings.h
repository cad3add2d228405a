#pragma once

#include <QByteArray>
#include <QString>

// Speech settings a build is made with (CMake cache variables).
namespace SpeechBuildSettings {

// KELM_SPEECH_MODELS_BASE_URL: where the model archives are downloaded from.
QString modelsBaseURL();
// KELM_SPEECH_MODEL_SHA256: the SHA-256 (hex) of the archive with this name
// (without ".tar.bz2"), or empty when the build knows none.
QByteArray archiveSha256(const QString& archiveName);

} // namespace SpeechBuildSettings
