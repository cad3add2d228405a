#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class ModelStore;

// A thread with a connection of its own to a store file, for writes too
// large for the interface thread (an answer of megabytes). Jobs run one after
// another in the order they were posted; the connection opens with the first.
class StoreWorker {
public:
    // `store` is null when the worker could not open the file.
    using Job = std::function<void(ModelStore* store)>;

    explicit StoreWorker(QString path);
    // Runs the jobs still waiting, then ends the thread: a write posted is
    // never dropped by quitting.
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    void post(Job job);

private:
    void run();

    const QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};
