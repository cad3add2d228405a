#pragma once

#include <QPointer>
#include <QQuickView>

#include <functional>

class CommandBarViewModel;
class QPropertyAnimation;

// The floating panel of the command bar: a frameless, always-on-top tool
// window (no taskbar entry) on every desktop, 600 wide. Placed on its first
// show on the screen under the pointer; takes the keyboard focus with the
// shortcut's X timestamp; Escape fades it out; plain Ctrl+Return, Ctrl+K,
// Ctrl+N and Ctrl+M become the bar's actions before the field sees them.
class CommandBarWindow : public QQuickView {
    Q_OBJECT
public:
    explicit CommandBarWindow(CommandBarViewModel* viewModel, QWindow* parent = nullptr);
    ~CommandBarWindow() override;

    // Shows a new view on `viewModel` (the old view goes); the next show
    // places the panel again.
    void setViewModel(CommandBarViewModel* viewModel);

    // `timestamp`: the X server time of the key event that opened the bar.
    void showPanel(quint32 timestamp = 0);
    // Fades out (0.1 s), then unmaps; the panel and its chat stay.
    void hidePanel();
    bool hasBeenShown() const { return m_hasBeenShown; }
    // Resizes to the content's height, keeping the top edge. While shown,
    // after the frame being drawn: a new line of an answer is painted at
    // once, and the window follows a frame later.
    void followContentHeight(double height);
    // Whether the panel is mapped and not fading out.
    bool isShownPanel() const;

    // Called after the panel hid itself on Escape.
    std::function<void()> onEscape;

signals:
    void shortcutTriggered(const QString& action);
    // The panel was shown: the view puts the focus in its field.
    void focusRequested();
    // The first frame after a show is on screen (emitted on the GUI thread):
    // the view builds what the empty bar does not show.
    void shownFramePresented();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void placeOnPointerScreen();
    void loadView();

    QPointer<CommandBarViewModel> m_viewModel;
    QPropertyAnimation* m_fade = nullptr;
    bool m_hasBeenShown = false;
    bool m_hiding = false;
    double m_pendingHeight = -1;
};
