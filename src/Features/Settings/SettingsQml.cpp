/*
 * Makes the settings view models known to QML, so that the panes' files can name them after
 * importing Kelm.Settings 1.0. Types that QML may create itself are registered as such; types that
 * C++ makes and hands over are registered as uncreatable, so QML can use their properties and
 * enums but not construct them. One function does it all and has to run before the first pane is
 * loaded, since type names are resolved at load.
 */
#include "Features/Settings/SettingsQml.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Settings/About/AboutViewModel.h"
#include "Features/Settings/Commands/CommandEditorModel.h"
#include "Features/Settings/Commands/CommandExportSheetModel.h"
#include "Features/Settings/Commands/CommandImportReviewModel.h"
#include "Features/Settings/Commands/IconPickerModel.h"
#include "Features/Settings/Controls/FocusScroller.h"
#include "Features/Settings/Commands/PromptEditorModel.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/Settings/General/PermissionsSection.h"
#include "Features/Settings/General/SpeechToTextSection.h"
#include "Features/Settings/MCP/AddMCPServerViewModel.h"
#include "Features/Settings/MCP/MCPServerDetailViewModel.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"
#include "Features/Settings/Models/AddProviderViewModel.h"
#include "Features/Settings/Models/ProviderDetailViewModel.h"
#include "Features/Settings/Models/ProvidersViewModel.h"
#include "Features/Settings/Tools/SystemToolsViewModel.h"
#include "Features/Updates/UpdaterController.h"
#include "platform/desktop/DesktopPalette.h"

#include <QQmlEngine>

void registerSettingsQmlTypes()
{
    // Kelm's windows take the desktop's palette, controls and texts alike.
    DesktopPalette::follow();
    // Guards only the registrations; the palette call above runs on each call.
    static bool done = false;
    if (done)
        return;
    done = true;
    const char* uri = "Kelm.Settings";
    // QML creates these objects without arguments, so a type registered this way must derive from
    // QObject and keep a constructor that can be called with none.
    qmlRegisterType<GeneralSettingsViewModel>(uri, 1, 0, "GeneralSettingsViewModel");
    // The text is the error QML reports when a file tries to create the type.
    qmlRegisterUncreatableType<SpeechToTextSection>(uri, 1, 0, "SpeechToTextSection",
                                                    QStringLiteral("Made by the General pane"));
    qmlRegisterUncreatableType<PermissionsSection>(uri, 1, 0, "PermissionsSection",
                                                   QStringLiteral("Made by the General pane"));
    // The registered name also gives QML the role numbers, as in ProvidersViewModel.SelectedRole,
    // because the Role enum carries Q_ENUM.
    qmlRegisterType<ProvidersViewModel>(uri, 1, 0, "ProvidersViewModel");
    qmlRegisterType<ProviderDetailViewModel>(uri, 1, 0, "ProviderDetailViewModel");
    qmlRegisterType<AddProviderViewModel>(uri, 1, 0, "AddProviderViewModel");
    qmlRegisterType<AboutViewModel>(uri, 1, 0, "AboutViewModel");
    qmlRegisterType<CommandsViewModel>(uri, 1, 0, "CommandsViewModel");
    qmlRegisterType<CommandEditorModel>(uri, 1, 0, "CommandEditorModel");
    qmlRegisterType<PromptEditorModel>(uri, 1, 0, "PromptEditorModel");
    qmlRegisterType<IconPickerModel>(uri, 1, 0, "IconPickerModel");
    qmlRegisterUncreatableType<CommandExportSheetModel>(uri, 1, 0, "CommandExportSheetModel",
                                                        QStringLiteral("Made by the commands pane"));
    qmlRegisterUncreatableType<CommandImportReviewModel>(uri, 1, 0, "CommandImportReviewModel",
                                                         QStringLiteral("Made by the commands pane"));
    qmlRegisterType<MCPServersViewModel>(uri, 1, 0, "MCPServersViewModel");
    qmlRegisterType<MCPServerDetailViewModel>(uri, 1, 0, "MCPServerDetailViewModel");
    qmlRegisterType<AddMCPServerViewModel>(uri, 1, 0, "AddMCPServerViewModel");
    qmlRegisterType<SystemToolsViewModel>(uri, 1, 0, "SystemToolsViewModel");
    qmlRegisterType<FocusScroller>(uri, 1, 0, "FocusScroller");
    qmlRegisterUncreatableType<UpdaterController>(uri, 1, 0, "UpdaterController",
                                                  QStringLiteral("The updater is made at start-up"));
    // ProvidersViewModel has an `appState` property of this type; QML passes the existing object
    // to it and never makes one.
    qmlRegisterUncreatableType<AppState>(uri, 1, 0, "AppState", QStringLiteral("AppState is made at start-up"));
}
