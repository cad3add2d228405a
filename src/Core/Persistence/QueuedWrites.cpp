/*
 * Wraps store writes as jobs for ModelStore::writeInOrder and turns a failed write into a log
 * line, since the caller gets no result back. Each job writes through the `writer` it is handed,
 * not through `store`, because the job may run on another connection.
 */
#include "Core/Persistence/QueuedWrites.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/Transcript.h"
#include "Core/Persistence/ModelStore.h"

static const FeatureLogger queuedLog(QStringLiteral("Store"));

namespace {

void logFailure(const QString& what, const StoreError& error)
{
    queuedLog.error([&] { return QStringLiteral("Failed to %1: %2").arg(what, error.description()); });
}

} // namespace

namespace QueuedWrites {

void deleteConversation(ModelStore& store, const QUuid& id)
{
    store.writeInOrder([id](ModelStore& writer) {
        StoreError error;
        if (!writer.deleteConversation(id, &error))
            logFailure(QStringLiteral("delete a conversation"), error);
    });
}

void saveTranscript(ModelStore& store, const Transcript& transcript)
{
    // The transcript is captured by value, so the caller may change or drop its own while the
    // write waits.
    store.writeInOrder([transcript](ModelStore& writer) {
        StoreError error;
        if (!writer.save(transcript, &error))
            logFailure(QStringLiteral("save a transcript"), error);
    });
}

void deleteTranscript(ModelStore& store, const QUuid& id)
{
    store.writeInOrder([id](ModelStore& writer) {
        StoreError error;
        if (!writer.deleteTranscript(id, &error))
            logFailure(QStringLiteral("delete a transcript"), error);
    });
}

} // namespace QueuedWrites
