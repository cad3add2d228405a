#pragma once
// Model archives made in the test: .tar.bz2 files laid out like sherpa-onnx's
// (one folder named after the archive holding the model files), written with
// libarchive.
#include "Features/SpeechToText/SpeechModelFiles.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

namespace ModelArchives {

using Entries = QList<std::pair<QString, QByteArray>>; // path inside the archive → bytes

// A tar.bz2 of these entries.
QByteArray tarBz2(const Entries& entries);

// Every file of `spec` under its folder, with distinct small contents, plus
// a README and a test wave the installer should leave out.
Entries modelEntries(const SpeechModelSpec& spec);

// A small catalogue entry with two files, for installer tests.
SpeechModelSpec tinySpec(const QString& archiveName = QStringLiteral("sherpa-onnx-test-model"));

} // namespace ModelArchives
