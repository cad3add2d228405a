#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

// Finding files by name for the file-search tool: plocate's index when it is
// installed and built, else a bounded walk of the home folder.
namespace FileSearch {

inline constexpr int hitLimit = 20;

struct WalkLimits {
    int hits = hitLimit;
    std::chrono::milliseconds budget{5000};
};

// The files and folders under `root` whose name contains `query`, without
// regard to case: breadth first (shallow hits first, names in order),
// skipping hidden entries, never following symbolic links, and stopping at
// `limits.hits` hits or once `limits.budget` is spent. An empty query
// finds nothing.
QStringList walk(const QString& root, const QString& query, const WalkLimits& limits = {});

// plocate's arguments for a search of base names, without regard to case,
// limited to `hitLimit`; the query follows "--".
QStringList plocateArguments(const QString& query, const QString& database);

// The result text: the paths one to a line, or "No files found matching: "
// and the query.
QString resultText(const QString& query, const QString& paths);

} // namespace FileSearch
