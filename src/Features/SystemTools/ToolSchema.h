#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Builders of the JSON input schemas of the built-in tools. Every input
// schema is an object schema that allows no other members.
namespace SystemTools {

// A property schema by name, in the order the tool lists them (the JSON
// object itself keeps no order).
using PropertySchemas = QList<QPair<QString, QJsonObject>>;

// {"type": "object", "properties": …, "additionalProperties": false,
// "required": […]}; "required" is left out when the list is empty.
QJsonObject objectSchema(const PropertySchemas& properties, const QStringList& required);

// The schema of a tool without arguments: a single required string "reason",
// which its executor ignores.
QJsonObject emptySchema();

// A plain property: "type" ("string", "integer", "number", "boolean") and
// "description".
QJsonObject propertySchema(const QString& type, const QString& description);
// An object of named texts.
QJsonObject stringMapPropertySchema(const QString& description);
// An array of texts.
QJsonObject stringArrayPropertySchema(const QString& description);
// A text that must be one of `values` (listed in the given order).
QJsonObject enumPropertySchema(const QStringList& values, const QString& description);

} // namespace SystemTools
