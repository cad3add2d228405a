/*
 * Builds the JSON Schema objects that describe a tool's input. Each property builder returns the
 * schema of one argument, and objectSchema() joins such schemas by name into an object that admits
 * no other keys. emptySchema() takes the same two steps for a single required "reason".
 */
#include "Features/SystemTools/ToolSchema.h"

#include <QJsonArray>

namespace SystemTools {

QJsonObject objectSchema(const PropertySchemas& properties, const QStringList& required)
{
    QJsonObject props;
    // QJsonObject keeps its keys sorted, so the order of the list is lost here; a repeated name
    // keeps the last schema.
    for (const auto& [name, schema] : properties)
        props.insert(name, schema);
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), props},
                       {QStringLiteral("additionalProperties"), false}};
    // Left out when empty, because draft 4 of JSON Schema accepts no empty array here.
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return schema;
}

QJsonObject emptySchema()
{
    return objectSchema(
        {{QStringLiteral("reason"),
          propertySchema(QStringLiteral("string"), QStringLiteral("Brief reason for calling this tool"))}},
        {QStringLiteral("reason")});
}

QJsonObject propertySchema(const QString& type, const QString& description)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("description"), description}};
}

QJsonObject stringMapPropertySchema(const QString& description)
{
    // Here `additionalProperties` is a schema instead of false: any key is admitted as long as its
    // value is a string, so {"Accept": "text/html"} fits and {"Retries": 3} does not.
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("additionalProperties"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}};
}

QJsonObject stringArrayPropertySchema(const QString& description)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}};
}

QJsonObject enumPropertySchema(const QStringList& values, const QString& description)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("enum"), QJsonArray::fromStringList(values)}};
}

} // namespace SystemTools
