#include "platform/capture/TesseractOcr.h"
#include "Core/Modules/Modules.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Idle engines, ready for the next recognition. Initialising an engine loads
// the language data, which costs far more than a short recognition.
std::mutex g_poolMutex;
std::vector<std::unique_ptr<tesseract::TessBaseAPI>> g_idle;

// Tesseract runs its networks on OpenMP threads that spin while they wait.
// On a busy desktop that multiplies the cost many times over, so the runtime
// is allowed to give fewer threads than asked for when the machine is loaded
// (libgomp judges by the load average). Set per calling thread.
void allowFewerThreads()
{
    using SetDynamic = void (*)(int);
    static const auto setDynamic = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
    if (setDynamic)
        setDynamic(1);
}

struct EngineLease {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    EngineLease()
    {
        {
            std::lock_guard lock(g_poolMutex);
            if (!g_idle.empty()) {
                api = std::move(g_idle.back());
                g_idle.pop_back();
                return;
            }
        }
        auto fresh = std::make_unique<tesseract::TessBaseAPI>();
        if (fresh->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
            return;
        fresh->SetPageSegMode(tesseract::PSM_AUTO);
        api = std::move(fresh);
    }
    ~EngineLease()
    {
        if (!api)
            return;
        api->Clear();
        std::lock_guard lock(g_poolMutex);
        if (g_idle.size() < 2)
            g_idle.push_back(std::move(api));
    }
};

} // namespace

// The ocr module: Tesseract with its language data.
class TesseractEngine : public OcrEngine {
public:
    using Interface = OcrEngine;
    OcrOutcome recognize(const QImage& image, std::chrono::milliseconds limit) override;
};

KELM_MODULE(ocr, TesseractEngine)

OcrOutcome TesseractEngine::recognize(const QImage& image, std::chrono::milliseconds limit)
{
    OcrOutcome out;
    if (image.isNull() || image.width() < 1 || image.height() < 1) {
        out.ok = true;
        return out;
    }
    allowFewerThreads();
    EngineLease lease;
    if (!lease.api) {
        out.error = QStringLiteral("Text recognition is unavailable (English language data missing)");
        return out;
    }
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    lease.api->SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
    lease.api->SetSourceResolution(96);

    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(int(limit.count()));
    if (lease.api->Recognize(&monitor) != 0) {
        out.error = monitor.deadline_exceeded() ? QStringLiteral("Text recognition timed out")
                                                : QStringLiteral("Text recognition failed");
        return out;
    }
    std::unique_ptr<tesseract::ResultIterator> it(lease.api->GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text)
                continue;
            const QString line = QString::fromUtf8(text.get()).trimmed();
            if (!line.isEmpty())
                out.lines << line;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    out.ok = true;
    return out;
}
