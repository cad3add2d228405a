#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QTypeInfo>
#include <QString>
#include <QUuid>

// Persistent records are plain values. Two values are equal, and hash alike,
// when they denote the same stored record (the same id), whatever their field
// values; `hasSameFields` compares the stored values.
namespace RecordIdentity {

// The canonical text of a UUID: upper-case hex digits in groups of 8-4-4-4-12.
inline QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A fresh random id for a new record.
inline QUuid newId()
{
    return QUuid::createUuid();
}

// The current moment, as stored (millisecond precision, UTC).
inline QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

} // namespace RecordIdentity

// Records hold only Qt's implicitly shared types and plain values, so lists
// of them may move elements in memory without copying (listing 10,000
// conversations would otherwise copy each one as the list grows).
#define KELM_RECORD_TYPEINFO(Type) Q_DECLARE_TYPEINFO(Type, Q_RELOCATABLE_TYPE);

#define KELM_RECORD_IDENTITY(Type)                                                                                 \
    friend bool operator==(const Type& a, const Type& b) { return a.id == b.id; }                                  \
    friend size_t qHash(const Type& record, size_t seed = 0) { return qHash(record.id, seed); }
