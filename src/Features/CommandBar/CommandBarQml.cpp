/*
 * Prepares the process for the bar's QML: the palette on each call, then, the first time only, the
 * Markdown and chat types followed by those of Kelm.CommandBar 1.0.
 */
#include "Features/CommandBar/CommandBarQml.h"

#include "Features/BackgroundTask/BackgroundTaskWindow.h"
#include "Features/CommandBar/AppLogoItem.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/Chat/ChatQml.h"
#include "Features/Markdown/MarkdownQml.h"
#include "platform/desktop/DesktopPalette.h"

#include <QtQml>

void registerCommandBarQmlTypes()
{
    // Kelm's windows take the desktop's palette, controls and texts alike.
    DesktopPalette::follow();
    static bool registered = false;
    // A second call ends here, having only followed the palette again.
    if (registered)
        return;
    registered = true;
    registerMarkdownQmlTypes();
    // The bar draws its chat with the chat views.
    registerChatQmlTypes();
    // QML can name this type and bind to its properties but not create it; an attempt reports the
    // text given here.
    qmlRegisterUncreatableType<CommandBarViewModel>("Kelm.CommandBar", 1, 0, "CommandBarViewModel",
                                                    QStringLiteral("made by the command-bar controller"));
    qmlRegisterType<AppLogoItem>("Kelm.CommandBar", 1, 0, "AppLogo");
    qmlRegisterUncreatableType<BackgroundTaskWidgetViewModel>("Kelm.CommandBar", 1, 0, "BackgroundTaskWidgetViewModel",
                                                              QStringLiteral("made by the background widget"));
}
