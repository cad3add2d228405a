#pragma once

#include "Core/Logging/LogRedaction.h"

#include <QCoro/QCoroTask>
#include <QHashFunctions>
#include <QString>

#include <optional>

// Why the accessibility selected-text capture failed. An empty selection is
// no error.
class TextCaptureError : public SummarizableError {
public:
    enum class Kind { accessibilityNotGranted, noSelectedText, captureTimeout, clipboardError };

    TextCaptureError(Kind kind)
        : m_kind(kind)
    {
    }

    Kind kind() const { return m_kind; }
    // The text shown to the user; never empty.
    QString description() const;

    QString errorDomain() const override { return QStringLiteral("Kelm.TextCaptureError"); }
    int errorCode() const override { return static_cast<int>(m_kind); }

    friend bool operator==(const TextCaptureError& a, const TextCaptureError& b) { return a.m_kind == b.m_kind; }
    friend size_t qHash(const TextCaptureError& e, size_t seed = 0) { return qHash(static_cast<int>(e.m_kind), seed); }

private:
    Kind m_kind;
};

// What a selected-text capture gives: each part optional.
struct CapturedContext {
    std::optional<QString> selectedText;
    // The focused text element told its selection over the accessibility
    // bus: without one, nothing is selected there (no copy is needed).
    bool selectionAnswered = false;
    // Which element had the focus (accessibility bus name and path), empty
    // when unknown.
    QString focusedElement;
    std::optional<QString> appName;
    std::optional<QString> bundleIdentifier;
};

// Implemented by the capture types (accessibility, clipboard and the manager
// that combines them). Callers use the concrete types.
class TextCaptureStrategy {
public:
    virtual ~TextCaptureStrategy() = default;
    // Whether this way of capturing can work right now (e.g. permission).
    virtual bool isAvailable() const = 0;
    virtual QCoro::Task<CapturedContext> captureSelectedText() = 0;
};

// Implemented by the paste insertion.
class TextInsertionStrategy {
public:
    virtual ~TextInsertionStrategy() = default;
    virtual QCoro::Task<void> insertText(const QString& text) = 0;
};
