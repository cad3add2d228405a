#pragma once

#include <QUuid>

class ModelStore;
struct Transcript;

// Store writes the interface starts and nobody waits on: each runs at once
// when the store's worker is idle, otherwise behind the worker's writes
// (ModelStore::writeInOrder), so a delete or a transcript save made while a
// large answer is written never holds up the interface. A failure is logged
// (category "Store"); the change signals follow the write as usual.
namespace QueuedWrites {

void deleteConversation(ModelStore& store, const QUuid& id);
void saveTranscript(ModelStore& store, const Transcript& transcript);
void deleteTranscript(ModelStore& store, const QUuid& id);

} // namespace QueuedWrites
