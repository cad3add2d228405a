#include "platform/atspi/reader/AtspiWorker.h"

#include <atspi/atspi.h>

#include <algorithm>

AtspiWorker& AtspiWorker::instance()
{
    static AtspiWorker worker;
    return worker;
}

AtspiWorker::AtspiWorker()
{
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

void AtspiWorker::prepareThread(const QDeadlineTimer& deadline)
{
    if (!m_initialized) {
        m_initialized = true;
        auto* context = g_main_context_new();
        m_context = context;
        atspi_init();
        // Signals from the bus (cache updates) are dispatched on this thread
        // only, between jobs, never on Qt's main loop.
        atspi_set_main_context(context);
    }
    auto* context = static_cast<GMainContext*>(m_context);
    for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); ++i) {
    }
    const qint64 left = deadline.remainingTime();
    const int perCall = left < 0 ? 2000 : int(std::clamp<qint64>(left, 50, 5000));
    atspi_set_timeout(perCall, perCall);
}
