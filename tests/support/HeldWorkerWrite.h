#pragma once
// A store's worker kept inside a write, for tests of what waits for it.
#include "Core/Persistence/ModelStore.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// Keeps the store's worker inside a write transaction, with the store's
// write lock, until released: a turn of tens of megabytes as SQLite writes
// it. A write made on the interface thread meanwhile would wait for it, so a
// hold that was never released (the test's thread waited instead) ends by
// itself after a while and says so, failing the test rather than hanging it.
class HeldWorkerWrite {
public:
    explicit HeldWorkerWrite(ModelStore& store)
    {
        store.writeInBackground(
            [state = m_state](ModelStore& worker) {
                worker.transaction([&] {
                    std::unique_lock lock(state->mutex);
                    state->holding = true;
                    state->changed.notify_all();
                    state->gaveUp =
                        !state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
                    return true;
                });
            },
            {});
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->holding; });
    }
    ~HeldWorkerWrite() { release(); }

    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }
    // Whether the hold ended by itself: someone waited for it.
    bool gaveUp() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->gaveUp;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
        bool gaveUp = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

