#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// What one request knows of the application that was in front when it
// began. Each bar chat and each command run holds its own, so a run that
// overlaps another never reads or clears the other's context.
struct SourceSnapshot {
    bool useSourceContext = true;
    std::optional<qint32> pid;
    std::optional<QString> appName;
    std::optional<QString> selectedText;
    std::optional<QString> appContextText;
    std::optional<QString> ocrText;
    std::optional<QString> windowContentText;
    std::optional<QString> transcriptText;
    std::optional<QByteArray> screenshotData;
};

using SourceSnapshotPtr = std::shared_ptr<SourceSnapshot>;
