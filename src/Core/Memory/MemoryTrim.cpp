/*
 * Hands freed heap memory back to the system through glibc, at once or after a delay.
 */
#include "Core/Memory/MemoryTrim.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>

#include <malloc.h>

namespace {
std::atomic<bool> g_pending{false};
constexpr int mmapThresholdBytes = 256 * 1024;
constexpr int trimDelayMs = 1000;
} // namespace

namespace MemoryTrim {

bool now()
{
    return malloc_trim(0) != 0;
}

void soon()
{
    QCoreApplication* app = QCoreApplication::instance();
    // The application is tested first; otherwise the flag could be set with no timer to clear it.
    if (!app || g_pending.exchange(true))
        return;
    QTimer::singleShot(trimDelayMs, app, [] {
        // Cleared before trimming, so a request arriving meanwhile schedules another trim.
        g_pending = false;
        now();
    });
}

void configureAllocator()
{
    mallopt(M_MMAP_THRESHOLD, mmapThresholdBytes);
}

} // namespace MemoryTrim
