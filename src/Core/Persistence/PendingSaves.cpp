#include "Core/Persistence/PendingSaves.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<quint64, QString> pending;
    quint64 next = 1;
};

// Never destroyed: the quit watchdog may ask while the process exits.
Registry& registry()
{
    static auto* shared = new Registry;
    return *shared;
}

} // namespace

namespace PendingSaves {

Hold::Hold(const QString& what)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    m_id = r.next++;
    r.pending.emplace(m_id, what);
}

Hold::~Hold()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pending.erase(m_id);
}

int count()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return int(r.pending.size());
}

QStringList descriptions()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    QStringList out;
    for (const auto& [id, what] : r.pending)
        out.append(what);
    return out;
}

} // namespace PendingSaves
