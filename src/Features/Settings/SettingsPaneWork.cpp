/*
 * Relays one pane's share of a store's SettingsWork, swapping signal connections when the store
 * changes and holding the note itself when there is no work.
 */
#include "Features/Settings/SettingsPaneWork.h"

SettingsPaneWork::SettingsPaneWork(SettingsWork::Pane pane, QObject* parent)
    : QObject(parent)
    , m_pane(pane)
{
}

void SettingsPaneWork::follow(ModelStore* store)
{
    SettingsWork* next = SettingsWork::of(store);
    if (next == m_work)
        return;
    // Otherwise the old work's signals would still arrive here.
    if (m_work)
        disconnect(m_work, nullptr, this, nullptr);
    m_work = next;
    if (next) {
        connect(next, &SettingsWork::noteChanged, this, [this](SettingsWork::Pane pane) {
            if (pane == m_pane)
                emit noteChanged();
        });
        // Passed on without a pane filter; a receiver tells by the id whether it is concerned.
        connect(next, &SettingsWork::deletingChanged, this, &SettingsPaneWork::deletingChanged);
        if (m_pane == SettingsWork::Pane::models)
            connect(next, &SettingsWork::providerDeleted, this, &SettingsPaneWork::deleted);
        else
            connect(next, &SettingsWork::mcpServerDeleted, this, &SettingsPaneWork::deleted);
    }
    emit noteChanged();
    emit deletingChanged(QUuid());
}

QString SettingsPaneWork::note() const
{
    return m_work ? m_work->note(m_pane) : m_ownNote;
}

void SettingsPaneWork::setNote(const QString& text)
{
    if (m_work) {
        // Nothing is emitted here: a change comes back as the work's noteChanged, through the
        // connection made in follow().
        m_work->setNote(m_pane, text);
        return;
    }
    if (m_ownNote == text)
        return;
    m_ownNote = text;
    emit noteChanged();
}
