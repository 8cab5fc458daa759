/*
 * Shows each top-level window of the program in turn on a small, scaled screen and checks that its
 * frame, as the window manager places it, lies inside the screen geometry. One AppCore is started
 * in a temporary program folder and feeds the main window, which owns four dialogs reached through
 * its accessors; the report-interval, graph-parameter and graph windows are built here as its
 * children. The main window stays shown throughout, while each other window is shown, measured and
 * hidden again, so every case is measured alone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "about/TAboutForm.h"
#include "app/AppCore.h"
#include "app/PollControl.h"
#include "app/TDevParForm.h"
#include "app/TFrmPassword.h"
#include "app/TKovixFrm.h"
#include "app/TSettingsFrm.h"
#include "app/TSqlTestFrm.h"
#include "core/ProgramFolder.h"
#include "graphs/TFrmGraphParams.h"
#include "graphs/TGraphFrm.h"
#include "reports/TFrmDateSel.h"

namespace {

// Run by CTest under Xvfb with a 1366x768 screen and QT_SCALE_FACTOR=1.25 (a laptop at 125 %):
// every window's frame, title bar included where a window manager draws one, lies on the
// screen, so its buttons can be reached.
TEST(ScreenFitTest, everyWindowFitsASmallScaledScreen) {
    // Under any other platform plugin there is no window manager or real screen to measure
    // against, so the test skips rather than fails.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (run through CTest, which starts Xvfb)";
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Multiplying the logical size by the device pixel ratio turns it back into device pixels, so
    // this holds only when Xvfb and QT_SCALE_FACTOR are set up as the test expects.
    ASSERT_EQ(screen->size() * screen->devicePixelRatio(), QSize(1366, 768))
        << "the screen of this test is 1366x768 at 125 %";
    QTemporaryDir dir;
    // Points the program folder at a fresh directory before AppCore starts, so Startup creates its
    // files there.
    programfolder::set(dir.path());
    AppCore core;
    QString error;
    ASSERT_TRUE(core.Startup(&error)) << error.toStdString();
    PollControl poll(core);
    TKovixFrm window(core, poll);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TFrmDateSel dates(core.settingsFile(), &window);
    TFrmGraphParams params(core.settings(), core.settingsFile(), &window);
    TGraphFrm graphs(core.database(), core.devices(), core.settings(), core.settingsFile(),
                     core.log(), &window);
    struct Case {
        const char* name;
        QWidget* shown;
    };
    const Case cases[] = {{"main window", &window},
                          {"settings", window.settingsDialog()},
                          {"device", window.deviceDialog()},
                          {"SQL console", window.sqlConsole()},
                          {"password", window.passwordDialog()},
                          {"about", window.aboutBox()},
                          {"report interval", &dates},
                          {"graph parameters", &params},
                          {"graphs", &graphs}};
    // The full screen geometry, not the available area: a frame may cover panels but must not
    // leave the screen.
    const QRect area = screen->geometry();
    for (const Case& c : cases) {
        // The graph window is not opened by a plain show(): showFor is given an empty string and
        // the screen's available area.
        if (c.shown == &graphs)
            graphs.showFor(QString(), screen->availableGeometry());
        else
            c.shown->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.shown)) << c.name;
        QTest::qWait(50);  // the window manager's frame, where there is one
        const QRect frame = c.shown->frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << c.name << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << " on a screen of " << area.width() << "x" << area.height();
        // The main window stays open as the parent of the others; hiding each other window keeps
        // the next case from being measured beside it.
        if (c.shown != &window) c.shown->hide();
    }
}

}  // namespace
