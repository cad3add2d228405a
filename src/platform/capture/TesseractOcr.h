#pragma once

// Text recognition with Tesseract (English data from tesseract-ocr-eng):
// one line per recognised text line, in Tesseract's reading order. Blocking;
// call it on a worker thread. Engines are initialised once and reused.
#include <QImage>
#include <QString>
#include <QStringList>

#include <chrono>

struct OcrOutcome {
    bool ok = false;
    QString error;     // set when ok is false
    QStringList lines;
};

namespace TesseractOcr {
OcrOutcome recognize(const QImage& image, std::chrono::milliseconds limit);
}
