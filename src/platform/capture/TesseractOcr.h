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
// Loads the ocr module on first use; an error outcome when it can't be had.
OcrOutcome recognize(const QImage& image, std::chrono::milliseconds limit);
}

// What the ocr module offers.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    virtual OcrOutcome recognize(const QImage& image, std::chrono::milliseconds limit) = 0;
};
