#include "Core/Persistence/StoreWriteGate.h"

#include <mutex>

namespace {

// Recursive: a write's change signal may start another write on the same
// thread.
std::recursive_timed_mutex& gate()
{
    static std::recursive_timed_mutex mutex;
    return mutex;
}

} // namespace

namespace StoreWriteGate {

Scope::Scope()
{
    gate().lock();
}

Scope::~Scope()
{
    gate().unlock();
}

bool closeFor(std::chrono::milliseconds timeout)
{
    // Never unlocked: the process is about to end.
    return gate().try_lock_for(timeout);
}

} // namespace StoreWriteGate
