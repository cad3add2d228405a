/*
 * Forwards recognition to the engine of the "ocr" module and turns a failed load into an outcome
 * with ok left false.
 */
#include "platform/capture/TesseractOcr.h"

#include "Core/Modules/Modules.h"

OcrOutcome TesseractOcr::recognize(const QImage& image, std::chrono::milliseconds limit)
{
    OcrEngine* engine = Modules::load<OcrEngine>("ocr");
    if (!engine) {
        OcrOutcome out;
        out.error = QStringLiteral("Text recognition is unavailable (%1)").arg(Modules::lastError("ocr"));
        return out;
    }
    return engine->recognize(image, limit);
}
