// The captures over ordinary X11 programs that give nothing on the
// accessibility bus and, like Tk, name no process on their windows: xterm
// and a Tk window on the test desktop.
#include "DesktopTestSupport.h"

#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/ScreenOCR.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/capture/ScreenGrab.h"
#include "platform/x11/X11Connection.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace DesktopTest;

namespace {

template <typename T>
T awaitTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

class ForeignAppCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(true));
    }
};

struct TitledProgram {
    const char* name;
    std::function<std::unique_ptr<ForeignApp>()> start;
    const char* title;
};

TEST_F(ForeignAppCaptureTest, AppContextNamesTheWindowTitleThatX11Holds)
{
    const std::vector<TitledProgram> programs = {
        {"xterm", [] { return ForeignApp::xterm(QStringLiteral("Kelm Terminal Title")); }, "Kelm Terminal Title"},
        {"tk", [] { return ForeignApp::tk(QStringLiteral("wm title . {Kelm Tk Title}\n")); }, "Kelm Tk Title"},
    };
    for (const TitledProgram& program : programs) {
        auto app = program.start();
        ASSERT_TRUE(app->isReady()) << program.name;
        const std::optional<QString> context = awaitTask(AppContextCapture().capture(qint32(app->pid()), std::nullopt));
        ASSERT_TRUE(context.has_value()) << program.name;
        const QStringList lines = context->split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << program.name << ": " << context->toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("App: ")) && lines[0].size() > 5) << lines[0].toStdString();
        EXPECT_EQ(lines[1], QStringLiteral("Window Title: ") + QString::fromUtf8(program.title)) << program.name;
    }
}

TEST_F(ForeignAppCaptureTest, OcrReadsATkWindowThatNamesNoProcess)
{
    auto tk = ForeignApp::tk(QStringLiteral("wm title . {Kelm Tk Words}\n"
                                            "wm geometry . 900x240+60+60\n"
                                            "label .l -text {HARBOR LANTERN MEADOW} -font {Helvetica 36 bold}\n"
                                            "pack .l -expand 1 -fill both\n"));
    ASSERT_TRUE(tk->isReady());
    const qint32 pid = qint32(tk->pid());

    // The window is found by its X client's process (Tk sets no _NET_WM_PID).
    std::shared_ptr<const ScreenGrab> grab;
    ASSERT_TRUE(waitUntil([&] {
        grab = ScreenGrab::take();
        return grab->windowOf(pid) != nullptr;
    })) << "the Tk window is not in the grab's window list";
    const ClientWindow* window = grab->windowOf(pid);
    EXPECT_FALSE(X11::cardinalProperty(window->id, X11::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).has_value());

    // A window just mapped may not have drawn its words yet: a later picture.
    // Reading takes Tesseract far longer on a loaded machine than Kelm would
    // wait, so the test gives it room.
    const ScreenOCR ocr(ApplicationDirectory::system(), 120s);
    QString text;
    waitUntil([&] {
        text = awaitTask(ocr.captureWindowText(pid, ScreenGrab::take()));
        return text.contains(QStringLiteral("MEADOW"));
    }, 120s);
    for (const char* word : {"HARBOR", "LANTERN", "MEADOW"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(word))) << word << "\n" << text.toStdString();
}

} // namespace
