#pragma once

#include <QFont>
#include <QObject>
#include <QQuickView>
#include <QString>

class QPropertyAnimation;

enum class BackgroundTaskState { running, completed, failed };

// The pill's state: the command's name and its badge, and the fonts and
// badge sizes the view draws with (the window is sized from the same
// values). Setters notify only on change.
class BackgroundTaskWidgetViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString commandName READ commandName NOTIFY commandNameChanged)
    Q_PROPERTY(QString stateName READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY stateChanged)
    Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
    Q_PROPERTY(QFont badgeFont READ badgeFont CONSTANT)
    Q_PROPERTY(int badgeIconWidth READ badgeIconWidth NOTIFY stateChanged)
    Q_PROPERTY(int badgeSpacing READ badgeSpacing NOTIFY stateChanged)
public:
    using QObject::QObject;
    const QString& commandName() const { return m_commandName; }
    void setCommandName(const QString& name);
    BackgroundTaskState state() const { return m_state; }
    void setState(BackgroundTaskState state);
    QString stateName() const;
    QString badgeText() const;
    QFont titleFont() const;
    QFont badgeFont() const;
    int badgeIconWidth() const;
    int badgeSpacing() const;

signals:
    void commandNameChanged();
    void stateChanged();

private:
    QString m_commandName;
    BackgroundTaskState m_state = BackgroundTaskState::running;
};

namespace BackgroundTaskRules {
constexpr int height = 40;
constexpr int minimumWidth = 168;
constexpr int maximumWidth = 340;
constexpr int bottomMargin = 80;
// Left padding, logo, two gaps, right padding.
constexpr double fixedWidth = 62;
// The badge's padding on each side.
constexpr int badgePadding = 10;
// "Running" / "Done" / "Failed".
QString badgeText(BackgroundTaskState state);
// The spinner, or the check or exclamation mark, and the gap after it.
int badgeIconWidth(BackgroundTaskState state);
int badgeSpacing(BackgroundTaskState state);
// The room the badge needs beyond its label: padding, icon and gap.
double badgeAllowance(BackgroundTaskState state);
// The fonts the pill draws its name and its badge label in (pixel sizes,
// as everything else in the pill).
QFont titleFont();
QFont badgeFont();
// The measured width rounded up and held to 168…340.
int fittedWidth(double measured);
// Title width + fixed part + allowance + badge label width, in the fonts
// the pill draws with.
double measuredWidth(const QString& commandName, BackgroundTaskState state);
} // namespace BackgroundTaskRules

// The pill near the bottom of the primary screen that shows a background
// command's progress. Never takes the keyboard focus.
class BackgroundTaskWindow : public QQuickView {
    Q_OBJECT
public:
    explicit BackgroundTaskWindow(QWindow* parent = nullptr);

    BackgroundTaskWidgetViewModel* viewModel() const { return m_viewModel; }
    void updateContent(const QString& commandName, BackgroundTaskState state);
    void showWidget();
    void hideWidget();
    bool isShownWidget() const { return isVisible() && !m_hiding; }

private:
    void resizeToFitContent(bool reposition);
    void placeOnPrimaryScreen();

    BackgroundTaskWidgetViewModel* m_viewModel;
    QPropertyAnimation* m_fade;
    bool m_hiding = false;
};
