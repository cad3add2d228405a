#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class AppState;
class QQmlEngine;
class QQuickWindow;
class QWindow;

// What one of Kelm's windows is: its identifier, the kind of content it
// names in the store-unavailable notice, its title and size, and the content
// it shows while the store is open.
struct SceneDefinition {
    QString identifier;
    QString kind;  // "Settings", "Chat history", "Transcripts"
    QString title; // the window title
    QSize size;
    bool fixedSize = false;
    // The smallest size of the window while it shows its content; empty for
    // the default.
    QSize minimumSize;
    QUrl content;
    // The content's initial properties; objects made here are owned by
    // `owner`, which lives as long as the window.
    std::function<QVariantMap(AppState&, QObject* owner)> contentProperties;
};

// What a window's QML reads: the notice texts (kept live: a later store
// failure text shows at once) and the content to load.
class SceneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString identifier READ identifier CONSTANT)
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int preferredWidth READ preferredWidth CONSTANT)
    Q_PROPERTY(int preferredHeight READ preferredHeight CONSTANT)
    Q_PROPERTY(bool fixedSize READ fixedSize CONSTANT)
    Q_PROPERTY(int minimumWidth READ minimumWidth CONSTANT)
    Q_PROPERTY(int minimumHeight READ minimumHeight CONSTANT)
    Q_PROPERTY(bool storeAvailable READ storeAvailable CONSTANT)
    Q_PROPERTY(QUrl contentSource READ contentSource CONSTANT)
    Q_PROPERTY(QVariantMap contentProperties READ contentProperties CONSTANT)
    Q_PROPERTY(QString noticeTitle READ noticeTitle CONSTANT)
    Q_PROPERTY(QString noticeExplanation READ noticeExplanation CONSTANT)
    Q_PROPERTY(QString noticeHint READ noticeHint CONSTANT)
    Q_PROPERTY(QString noticeDetails READ noticeDetails NOTIFY noticeDetailsChanged)
    Q_PROPERTY(bool showsNoticeDetails READ showsNoticeDetails NOTIFY noticeDetailsChanged)

public:
    SceneModel(const SceneDefinition& definition, AppState& appState, bool storeAvailable, QObject* parent = nullptr);

    QString identifier() const { return m_definition.identifier; }
    QString kind() const { return m_definition.kind; }
    QString title() const { return m_definition.title; }
    int preferredWidth() const { return m_definition.size.width(); }
    int preferredHeight() const { return m_definition.size.height(); }
    bool fixedSize() const { return m_definition.fixedSize; }
    // The window's smallest size: a fixed window's own, the content's when it
    // names one, else small enough for the content or the notice.
    int minimumWidth() const;
    int minimumHeight() const;
    bool storeAvailable() const { return m_storeAvailable; }
    QUrl contentSource() const { return m_storeAvailable ? m_definition.content : QUrl(); }
    QVariantMap contentProperties() const { return m_contentProperties; }
    QString noticeTitle() const;
    QString noticeExplanation() const;
    QString noticeHint() const;
    QString noticeDetails() const;
    bool showsNoticeDetails() const;

signals:
    void noticeDetailsChanged();

private:
    SceneDefinition m_definition;
    AppState& m_appState;
    bool m_storeAvailable;
    QVariantMap m_contentProperties;
};

// Kelm's three windows: settings, chat history ("chat-history") and
// transcripts ("transcripts"). Each exists at most once: opening an open
// window brings that same window forward. While the store is unavailable a
// window shows the store-unavailable notice instead of its content.
//
// A window switches Kelm to an ordinary application when it first appears
// and asks the state to go back to the tray alone when it closes (then it is
// destroyed; the next opening builds it anew).
class SceneWindows : public QObject {
    Q_OBJECT
public:
    static inline const QString settingsIdentifier = QStringLiteral("settings");
    static inline const QString chatHistoryIdentifier = QStringLiteral("chat-history");
    static inline const QString transcriptsIdentifier = QStringLiteral("transcripts");

    // `storeAvailable` is asked each time a window is built (it may open
    // the store, once per run).
    SceneWindows(AppState& appState, std::function<bool()> storeAvailable, QObject* parent = nullptr);
    ~SceneWindows() override;

    // The three windows, in the order the application declares them.
    static QList<SceneDefinition> definitions();
    // The settings window's tabs: key, label, icon, and the pane (when this
    // build has it) with what it needs.
    static QVariantList settingsTabs();

    // Opens the window, or brings the open one to the front. Returns it
    // (null when its QML could not be loaded).
    QQuickWindow* open(const QString& identifier);
    // The open window with this identifier, or null.
    QQuickWindow* window(const QString& identifier) const;
    // The engine of every window, made on the first opening.
    QQmlEngine* engine();

signals:
    void windowOpened(const QString& identifier, QQuickWindow* window);

private:
    QQuickWindow* create(const SceneDefinition& definition);

    AppState& m_appState;
    std::function<bool()> m_storeAvailable;
    QQmlEngine* m_engine = nullptr;
    QHash<QString, QPointer<QQuickWindow>> m_windows;
};

// Brings one window to the front with the keyboard focus (restoring it when
// minimised): the user asked for it.
void bringWindowForward(QWindow* window);
