/*
 * Creates transcripts with a fresh id and the current time, and compares all stored fields where
 * operator== checks only ids.
 */
#include "Core/Models/Transcript.h"

Transcript::Transcript(QString t, double d, QString s)
    : id(RecordIdentity::newId())
    , text(std::move(t))
    , duration(d)
    , createdAt(RecordIdentity::now())
    , source(std::move(s))
{
}

bool Transcript::hasSameFields(const Transcript& o) const
{
    return id == o.id && text == o.text && duration == o.duration && createdAt == o.createdAt && source == o.source;
}
