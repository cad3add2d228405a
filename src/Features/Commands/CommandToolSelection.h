#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The tools picker's reading and writing of Command::enabledToolNames, the
// comma-separated list of the tools a command may use (absent: all tools).
namespace CommandToolSelection {

// The names of a stored list: split at commas, each trimmed of spaces and
// tabs, empty parts dropped. An absent list reads as every tool of
// `allToolNames`, since it restricts nothing.
QSet<QString> read(const std::optional<QString>& stored, const QStringList& allToolNames);

// The stored form of a selection: absent when it holds every tool name
// there is (names offered twice count once), otherwise its names sorted
// (case-sensitive) and joined by "," without spaces.
std::optional<QString> write(const QSet<QString>& selection, const QStringList& allToolNames);

// The stored form after one switch changes, starting from what is stored.
std::optional<QString> toggle(const std::optional<QString>& stored, const QStringList& allToolNames,
                              const QString& name, bool on);

// The symbol of a system-tool category.
QString iconForCategory(const QString& category);

} // namespace CommandToolSelection
