/*
 * Makes the Markdown C++ types available to QML under one module at version 1.0. The types are
 * registered once per process, while the desktop palette call runs on each call.
 */
#include "Features/Markdown/MarkdownQml.h"

#include "Features/Markdown/CodeTextSync.h"
#include "Features/Markdown/LazyColumn.h"
#include "Features/Markdown/MarkdownActions.h"
#include "Features/Markdown/MarkdownBlockModel.h"
#include "Features/Markdown/MarkdownTableCellModel.h"
#include "Features/Markdown/PlainTextRows.h"
#include "Features/Markdown/SymbolIcons.h"
#include "Features/Markdown/TableGrid.h"
#include "Features/Markdown/VariableAwareTextModel.h"
#include "platform/desktop/DesktopPalette.h"

#include <QQmlEngine>

void registerMarkdownQmlTypes()
{
    // Kelm's windows take the desktop's palette, controls and texts alike.
    DesktopPalette::follow();
    // Later calls return here, so no type is registered twice.
    static bool done = false;
    if (done)
        return;
    done = true;
    const char* uri = "Kelm.Markdown";
    qmlRegisterType<MarkdownBlockModel>(uri, 1, 0, "MarkdownBlockModel");
    qmlRegisterType<MarkdownTableCellModel>(uri, 1, 0, "MarkdownTableCellModel");
    qmlRegisterType<PlainTextRows>(uri, 1, 0, "PlainTextRows");
    qmlRegisterType<CodeTextSync>(uri, 1, 0, "CodeTextSync");
    qmlRegisterType<LazyColumn>(uri, 1, 0, "LazyColumn");
    qmlRegisterType<TableGrid>(uri, 1, 0, "TableGrid");
    qmlRegisterType<VariableAwareTextModel>(uri, 1, 0, "VariableAwareTextModel");
    // QML runs this factory when an engine first uses the singleton, so the SymbolIcons provider
    // is installed per engine and only from then on. The engine owns the returned object and
    // deletes it.
    qmlRegisterSingletonType<MarkdownActions>(uri, 1, 0, "MarkdownActions", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
        SymbolIcons::installProvider(engine);
        return new MarkdownActions;
    });
}
