/*
 * Copies the application's palette into Qt Quick windows, reaching their colours by property name.
 * follow() installs one event filter on the application object and then treats the windows that
 * already exist. From there the filter calls apply() for a window being shown, and for the whole
 * window list when the application's palette changes. apply() goes from window and content item to
 * group to role.
 */
#include "platform/desktop/DesktopPalette.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QWindow>

namespace {

// The roles of a Qt Quick palette group, as its properties name them.
struct Role {
    const char* property;
    QPalette::ColorRole role;
};
// The names are looked up at run time, so the compiler can't catch a misspelt one: setProperty()
// would just add a dynamic property of that name and the control would keep its old colour.
constexpr Role roles[] = {
    {"alternateBase", QPalette::AlternateBase},
    {"base", QPalette::Base},
    {"brightText", QPalette::BrightText},
    {"button", QPalette::Button},
    {"buttonText", QPalette::ButtonText},
    {"dark", QPalette::Dark},
    {"highlight", QPalette::Highlight},
    {"highlightedText", QPalette::HighlightedText},
    {"light", QPalette::Light},
    {"link", QPalette::Link},
    {"linkVisited", QPalette::LinkVisited},
    {"mid", QPalette::Mid},
    {"midlight", QPalette::Midlight},
    {"placeholderText", QPalette::PlaceholderText},
    {"shadow", QPalette::Shadow},
    {"text", QPalette::Text},
    {"toolTipBase", QPalette::ToolTipBase},
    {"toolTipText", QPalette::ToolTipText},
    {"window", QPalette::Window},
    {"windowText", QPalette::WindowText},
};

struct Group {
    const char* property;
    QPalette::ColorGroup group;
};
constexpr Group groups[] = {
    {"active", QPalette::Active},
    {"inactive", QPalette::Inactive},
    {"disabled", QPalette::Disabled},
};

// Sees every window shown and every change of the application's palette.
class PaletteFollower : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning false lets the event go on to its receiver; true would swallow it, and a window
    // would miss its own Show.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
            if (watched->isWindowType())
                DesktopPalette::apply(static_cast<QWindow*>(watched));
            break;
        case QEvent::ApplicationPaletteChange:
            // Reacting to the application's own event gives one pass over the windows per change,
            // whichever other objects receive the event.
            if (watched == QCoreApplication::instance()) {
                for (QWindow* window : QGuiApplication::allWindows())
                    DesktopPalette::apply(window);
            }
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

namespace DesktopPalette {

void follow()
{
    static bool following = false;
    // Without an application object the flag stays false, so a later call can still install the
    // filter.
    if (following || !QCoreApplication::instance())
        return;
    following = true;
    QCoreApplication::instance()->installEventFilter(new PaletteFollower(QCoreApplication::instance()));
    // Windows shown before the filter was installed sent their Show event unseen.
    for (QWindow* window : QGuiApplication::allWindows())
        apply(window);
}

void apply(QWindow* window)
{
    // Reached through the objects' properties: the platform layer does not
    // link Qt Quick.
    if (!window->inherits("QQuickWindow"))
        return;
    const QPalette source = QGuiApplication::palette();
    // The window's own palette, and its content item's: the items of a plain
    // Window (not an ApplicationWindow) take theirs from the content item.
    for (QObject* owner : {static_cast<QObject*>(window), window->property("contentItem").value<QObject*>()}) {
        // A missing property gives an invalid QVariant and so a null pointer, which skips that
        // owner; the same holds for the groups below.
        auto* palette = owner ? owner->property("palette").value<QObject*>() : nullptr;
        if (!palette)
            continue;
        for (const Group& group : groups) {
            auto* colours = palette->property(group.property).value<QObject*>();
            if (!colours)
                continue;
            for (const Role& role : roles) {
                const QColor colour = source.color(group.group, role.role);
                // Equal colours are skipped, so showing a window again under an unchanged palette
                // sets nothing off.
                if (colours->property(role.property).value<QColor>() != colour)
                    colours->setProperty(role.property, colour);
            }
        }
    }
}

} // namespace DesktopPalette
