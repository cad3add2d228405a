#pragma once

// Errors of the screen captures. Callers treat any of them as "no OCR text" or
// "no screenshot"; descriptions are for logs and the rare surface that shows
// them.
#include "Core/Logging/LogRedaction.h"

#include <QString>

class ScreenOCRError : public SummarizableError {
public:
    enum class Kind {
        noWindow,          // "No active window found for screen capture"
        captureFailed,     // the screen could not be grabbed
        recognitionFailed, // Tesseract failed or ran out of time
    };
    explicit ScreenOCRError(Kind kind, QString detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const { return m_kind; }
    QString description() const;
    QString errorDomain() const override { return QStringLiteral("Kelm.ScreenOCRError"); }
    int errorCode() const override { return int(m_kind); }
    friend bool operator==(const ScreenOCRError& a, const ScreenOCRError& b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
    QString m_detail;
};

class ScreenshotError : public SummarizableError {
public:
    enum class Kind {
        noWindow,      // "No active window found for screenshot"
        captureFailed, // the screen could not be grabbed
    };
    explicit ScreenshotError(Kind kind, QString detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const { return m_kind; }
    QString description() const;
    QString errorDomain() const override { return QStringLiteral("Kelm.ScreenshotError"); }
    int errorCode() const override { return int(m_kind); }
    friend bool operator==(const ScreenshotError& a, const ScreenshotError& b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
    QString m_detail;
};
