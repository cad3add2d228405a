#pragma once

#include "Core/Logging/FeatureLogger.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>

// The daily log files: <data folder>/Logs/yyyy-MM-dd.log.
namespace AppLogger {

// The log folder. Computed once on first use.
QString logsDirectory();

// Creates the log folder in the background and returns at once.
void prepare();

} // namespace AppLogger

// The single log store: a background writer that appends one line per entry,
// one entry at a time, opening and closing the day's file each time.
class AppLogStore {
public:
    static AppLogStore& shared();

    // Queue work for the writer thread; both return at once.
    void prepare();
    void write(AppLogLevel level, const QString& category, const QString& message, const QString& fileID,
               int line);

    // Blocks until every entry queued so far was written. For tests and for
    // a clean exit.
    void flush();
    // The same, for at most `timeout`; false when entries were still left.
    bool flushFor(std::chrono::milliseconds timeout);

    // One formatted line (with its final line feed) for the given moment.
    static QByteArray formatLine(const QDateTime& moment, AppLogLevel level, const QString& category,
                                 const QString& message, const QString& fileID, int line);
    // "yyyy-MM-dd.log" for the given moment.
    static QString fileNameFor(const QDateTime& moment);

    // Tests point the store at another folder (and back with an empty path).
    void setDirectoryForTesting(const QString& path);

    ~AppLogStore();

private:
    AppLogStore();
    struct Impl;
    std::unique_ptr<Impl> d;
};
