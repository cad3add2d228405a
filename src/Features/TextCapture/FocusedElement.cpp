#include "Features/TextCapture/FocusedElement.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/atspi/AtspiAccessibility.h"

static const FeatureLogger focusedElementLog(QStringLiteral("TextCapture"));

namespace FocusedElement {

QCoro::Task<QString> of(qint32 pid, std::chrono::milliseconds limit)
{
    if (pid <= 0)
        co_return QString();
    auto reading = AtspiAccessibility::focusedText(pid, limit);
    const AxResult<AxFocusedText> focus = co_await reading;
    co_return focus.ok() || focus.status == AxStatus::protectedField ? focus.value.element : QString();
}

bool stillFocused(const QString& recorded, const QString& now)
{
    return recorded.isEmpty() || now.isEmpty() || recorded == now;
}

QCoro::Task<bool> stillFocused(qint32 pid, QString recorded)
{
    if (recorded.isEmpty())
        co_return true;
    using namespace std::chrono_literals;
    auto reading = of(pid, 1000ms);
    const QString now = co_await reading;
    const bool same = stillFocused(recorded, now);
    if (!same) {
        focusedElementLog.info([&] {
            return QStringLiteral("The focus moved from %1 to %2 in pid=%3").arg(recorded, now).arg(pid);
        });
    }
    co_return same;
}

QString movedText()
{
    return QStringLiteral("The answer was not pasted: the tab or field you started from no longer has the focus.");
}

} // namespace FocusedElement
