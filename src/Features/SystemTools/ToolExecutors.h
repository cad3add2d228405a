#pragma once

#include "Features/SystemTools/SystemToolDefinition.h"

#include <QHash>
#include <QPointer>
#include <QString>

class SystemToolManager;

// Where the executors of the built-in tools come from.
//
// Every tool is registered from the catalogue (ToolCatalogue.cpp) whether or
// not it has an executor; one without answers "Error: …" with the reason.
// Each family of tools keeps its executors in a file of its own and adds
// them here by tool name in its add…ToolExecutors function, which the
// registry calls once when it is made:
//
//   void addNotesToolExecutors(ToolExecutors& executors, const ToolHost& host)
//   {
//       executors.insert(QStringLiteral("notes_list"), [](llm::JsonValue input, llm::ToolCallContext) {
//           return listNotes(SystemTools::extractInt(input, QStringLiteral("count")).value_or(10));
//       });
//   }
//
// An executor throws to fail (see SystemTools::ToolExecutor); the wrapper
// turns that into the result text. Executors run on the main thread, where
// the agent runs, and must not block it: wait on child processes through
// ProcessRunner, on timers and on network replies asynchronously.

// The programs executors run; tests point them at stand-ins.
struct ToolPrograms {
    QString shell = QStringLiteral("/bin/bash");
    QString speech = QStringLiteral("/usr/bin/espeak-ng");
    QString list = QStringLiteral("/bin/ls");
    // File search by name: plocate with its database, when both are there.
    QString locate = QStringLiteral("/usr/bin/plocate");
    QString locateDatabase = QStringLiteral("/var/lib/plocate/plocate.db");
    QString grep = QStringLiteral("/usr/bin/grep");
};

// What an executor may use besides its input.
struct ToolHost {
    // The registry that owns the tools (its store, its MCP manager and its
    // switches); null once it is gone.
    QPointer<SystemToolManager> registry;
    ToolPrograms programs;
};

using ToolExecutors = QHash<QString, SystemTools::ToolExecutor>;

// One function per family, each in the family's own file.
void addCalendarToolExecutors(ToolExecutors& executors, const ToolHost& host);       // calendar_*, reminders_*
void addNotesToolExecutors(ToolExecutors& executors, const ToolHost& host);          // notes_*
void addFinderToolExecutors(ToolExecutors& executors, const ToolHost& host);         // finder_*, shortcut_*
void addSystemCategoryToolExecutors(ToolExecutors& executors, const ToolHost& host); // notify, say, wait, clipboard_*, shell
void addFileToolExecutors(ToolExecutors& executors, const ToolHost& host);           // file_*
void addDocumentToolExecutors(ToolExecutors& executors, const ToolHost& host);       // document_create_*
void addHttpToolExecutors(ToolExecutors& executors, const ToolHost& host);           // http_request
void addCommandToolExecutors(ToolExecutors& executors, const ToolHost& host);        // create_command, edit_command

// Every family's executors.
ToolExecutors allToolExecutors(const ToolHost& host);
