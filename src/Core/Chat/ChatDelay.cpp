#include "Core/Chat/ChatPartStream.h"

#include "platform/time/ContinuousTimer.h"

#include <QCoro/QCoroSignal>

namespace {

// The title's wait counts on the clock that goes on while the computer
// sleeps, so a chat saved just before a suspend is titled at once after it.
QCoro::Task<> waitFor(std::chrono::milliseconds duration)
{
    ContinuousTimer timer;
    timer.start(duration);
    co_await qCoro(&timer, &ContinuousTimer::timeout);
}

} // namespace

ChatDelay defaultChatDelay()
{
    return [](std::chrono::milliseconds duration) { return waitFor(duration); };
}
