#pragma once

#include <QString>

#include <concepts>
#include <source_location>
#include <utility>

// Log levels in increasing severity. Each maps to a Qt message type (the
// system log half) and to the label written in the daily log file.
enum class AppLogLevel { debug, info, notice, warning, error };

// The label a level gets in the log file ("DEBUG", "INFO", "NOTICE", "WARN",
// "ERROR").
const char* fileLabel(AppLogLevel level);

// A small immutable value: one per logging source file, with a fixed
// category. Each call builds its message exactly once, sends it to the Qt
// logging category "io.kelm.Kelm.<category>" and hands a line to the daily log
// file in the background; the caller never waits for file work.
//
//   static const FeatureLogger chatLog("Chat");
//   chatLog.info([&] { return QStringLiteral("Run started id=%1").arg(id); });
class FeatureLogger {
public:
    explicit FeatureLogger(QString category);

    const QString& category() const { return m_category; }

    template <typename Producer>
    void debug(Producer&& message, std::source_location where = std::source_location::current()) const
    {
        log(AppLogLevel::debug, evaluate(std::forward<Producer>(message)), where);
    }
    template <typename Producer>
    void info(Producer&& message, std::source_location where = std::source_location::current()) const
    {
        log(AppLogLevel::info, evaluate(std::forward<Producer>(message)), where);
    }
    template <typename Producer>
    void notice(Producer&& message, std::source_location where = std::source_location::current()) const
    {
        log(AppLogLevel::notice, evaluate(std::forward<Producer>(message)), where);
    }
    template <typename Producer>
    void warning(Producer&& message, std::source_location where = std::source_location::current()) const
    {
        log(AppLogLevel::warning, evaluate(std::forward<Producer>(message)), where);
    }
    template <typename Producer>
    void error(Producer&& message, std::source_location where = std::source_location::current()) const
    {
        log(AppLogLevel::error, evaluate(std::forward<Producer>(message)), where);
    }

    // The single entry behind the five levels; public for callers that carry
    // a level in a variable.
    void log(AppLogLevel level, const QString& message, std::source_location where) const;

private:
    template <typename Producer>
    static QString evaluate(Producer&& message)
    {
        if constexpr (std::is_invocable_v<Producer>)
            return QString(std::forward<Producer>(message)());
        else
            return QString(std::forward<Producer>(message));
    }

    QString m_category;
    QByteArray m_qtCategoryName; // kept alive for the QLoggingCategory
    const void* m_qtCategory;     // QLoggingCategory*, created once per name
};
