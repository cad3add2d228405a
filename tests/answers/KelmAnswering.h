#pragma once

// The large answers, and the kelm executable asked a question in its bar
// against the loopback server: what the large-answer desktop test and the
// quit benchmark share. Needs the test desktop (X server, xdotool, the
// Secret Service).
#include "Core/Models/ProviderConfig.h"
#include "StreamingSseServer.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class ModelStore;

namespace answering {

struct LargeAnswer {
    const char* name;
    QStringList deltas;
    bool formattingStops; // past a budget: the rest is plain text after a note
    QString text() const { return deltas.join(QString()); }
};

// 10,000 one-character deltas, a 20,000-row table, a 2 MB line, a 5,000-deep
// nested list and a 20 MB answer in one event.
QList<LargeAnswer> largeAnswers();

// A provider of the custom kind pointing at `baseUrl`, saved in `store` as
// the active one, its key in the Secret Service (removed again at the end).
struct SavedProvider {
    ProviderConfig config;
    QString account;
    bool saved = false; // the key is in the Secret Service

    SavedProvider(ModelStore& store, const QString& baseUrl);
    ~SavedProvider();
};

// Whether SQLite's integrity check of the store at `path` passes.
bool storeIntact(const QString& path);

// One kelm executable with its own data, configuration and runtime folders,
// its provider the loopback server.
class AskedKelm {
public:
    AskedKelm();
    ~AskedKelm();
    AskedKelm(const AskedKelm&) = delete;
    AskedKelm& operator=(const AskedKelm&) = delete;

    // Starts Kelm, waits for its hotkeys, opens the bar (Alt+Space) and
    // types a question until it reaches the server. Empty on success, else
    // what failed.
    QString startAndAsk();
    // Starts Kelm (again, after it ended) and waits for its hotkeys. Empty on
    // success, else what failed.
    QString start();

    // How a user ends Kelm: "Quit Kelm" in its tray menu (opened with a
    // click on the tray icon, chosen with the keys), or the session's
    // SIGTERM.
    enum class Quit { menu, signal };
    static const char* name(Quit how) { return how == Quit::menu ? "Quit Kelm" : "SIGTERM"; }
    // Empty when the quit was asked, else what failed.
    QString quit(Quit how);
    // Opens the tray menu with "Quit Kelm" chosen, for a quit that must
    // come at once later (Return). Empty on success, else what failed.
    QString pointAtQuit();

    // Streams `events` as a fast provider sends them, and sends SIGTERM
    // while they still stream. The milliseconds from the signal to Kelm's
    // end, or -1 when it did not end within 5 s.
    double quitWhileStreaming(const QByteArray& events);

    QString storePath() const;
    QString logText() const;

    StreamingSseServer server;
    QProcess process; // Kelm's log goes to this process's error output

private:
    QTemporaryDir m_home;
    std::unique_ptr<SavedProvider> m_provider;
};

} // namespace answering
