/*
 * Runs queued jobs on one thread that has its own store connection. post() appends under the mutex
 * and wakes the loop in run(), which takes one job at a time and runs it outside the lock, so
 * posting does not wait for a write.
 */
#include "Core/Persistence/StoreWorker.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Persistence/ModelStore.h"

#include <QFileInfo>

static const FeatureLogger workerLog(QStringLiteral("Store"));

// The thread starts inside the initializer list and uses the path, mutex and queue at once, so
// `m_thread` must stay the last member declared.
StoreWorker::StoreWorker(QString path)
    : m_path(std::move(path))
    , m_thread([this] { run(); })
{
}

StoreWorker::~StoreWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void StoreWorker::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void StoreWorker::run()
{
    std::unique_ptr<ModelStore> store;
    bool opened = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                break; // stopping, and nothing left to write
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Opening is tried once, at the first job. If it fails, that job and later ones still run,
        // but receive null.
        if (!opened) {
            opened = true;
            StoreError error;
            // A file gone meanwhile is not made again here, apart from the
            // one the interface thread still holds.
            if (QFileInfo::exists(m_path))
                store = ModelStore::open(m_path, &error);
            else
                error = StoreError(StoreError::Kind::openFailed, QStringLiteral("The store file is gone"));
            if (!store) {
                const QString reason = LogRedaction::redactingPaths(error.description(), {m_path});
                workerLog.error([&] { return QStringLiteral("Store worker could not open the store: ") + reason; });
            }
        }
        job(store.get());
    }
    // The connection belongs to this thread: closed here.
    store.reset();
}
