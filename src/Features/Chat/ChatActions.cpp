/*
 * Carries out the button actions of the chat views: copying text, opening a screenshot through a
 * file on disk, and choosing the unfolded tool group. The path of the last screenshot is kept
 * between calls, so the next successful write can replace it. The opener and base folder get
 * defaults in the constructor and can be replaced by setters.
 */
#include "Features/Chat/ChatActions.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/Chat/ChatViewLogic.h"
#include "Features/Chat/ScreenshotFiles.h"
#include "platform/process/UserLaunch.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QUrl>

static const FeatureLogger chatViewLog(QStringLiteral("ChatView"));

ChatActions::ChatActions(QObject* parent)
    : QObject(parent)
    , m_opener([](const QString& path) { return UserLaunch::openUrl(QUrl::fromLocalFile(path)); })
    , m_base(ScreenshotFiles::defaultBase())
{
}

void ChatActions::copyText(const QString& text)
{
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

bool ChatActions::openScreenshot(const QByteArray& bytes)
{
    const auto path = ScreenshotFiles::writePrivateCopy(bytes, m_base);
    if (!path) {
        chatViewLog.warning([] { return QStringLiteral("Screenshot could not be written to a private file; not opened"); });
        return false;
    }
    // One screenshot file at a time, as before: the previous one goes.
    if (!m_lastPath.isEmpty() && m_lastPath != *path)
        QFile::remove(m_lastPath);
    // Stored before opening, so the next screenshot removes this file even if the opener reports
    // failure.
    m_lastPath = *path;
    return m_opener(*path);
}

int ChatActions::toggledGroup(int expanded, int index, bool running) const
{
    return ChatViewLogic::toggledGroup(expanded, index, running);
}
