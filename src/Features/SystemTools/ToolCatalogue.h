#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What the model sees of each of Kelm's thirty-five built-in tools (name,
// category, description, arguments), as one table in catalogue order. The
// executors are not part of it: see ToolExecutors.h.
namespace ToolCatalogue {

enum class PropertyKind { string, integer, number, boolean, stringMap, stringList, enumeration };

struct Property {
    const char* name;
    PropertyKind kind;
    bool required;
    const char* description;
    QStringList allowedValues = {}; // enumeration only
};

struct Entry {
    const char* name;
    const char* category;
    const char* description;
    // Empty: the tool takes no arguments and asks only for a "reason".
    QList<Property> properties;
};

// All entries, in catalogue order: calendar, reminders, notes, Finder,
// shortcuts, system, files, documents, network, then the two command tools.
const QList<Entry>& entries();

// The input schema of one entry.
QJsonObject inputSchema(const Entry& entry);

} // namespace ToolCatalogue
