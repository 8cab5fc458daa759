// The device list of a large station: how long a keystroke in the filter and a sort by status
// take with 512 meters while rows keep being refreshed as polling refreshes them. Goal: one
// frame (16 ms) each.
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include "BenchUtil.h"
#include "app/AppCore.h"
#include "app/DeviceRows.h"
#include "app/PollControl.h"
#include "app/TKovixFrm.h"
#include "core/ProgramFolder.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    programfolder::set(dir.path());
    AppCore core;
    QString error;
    if (!core.Startup(&error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    const int statuses[] = {StatusNormal, StatusLinkError, StatusWaiting, StatusPolling};
    for (int i = 0; i < DeviceTable::size(); ++i) {
        TDevItem d;
        d.InUse = true;
        d.Checked = true;
        d.DevName = QStringLiteral("УЛМ-12.03С");
        d.DevNumber = QString::number(100000 + i * 7);
        d.DevInfo = QStringLiteral("Котельная %1, ввод %2").arg(i / 4).arg(i % 4 + 1);
        d.Status = statuses[i % 4];
        d.Vplus = float(i * 13.5);
        core.devices().FillSlot(i, d);
    }
    PollControl poll(core);
    TKovixFrm window(core, poll);
    window.resize(1200, 800);
    window.show();
    for (int i = 0; i < DeviceTable::size(); ++i) window.RefreshRow(i);
    QCoreApplication::processEvents();

    // Polling's row refreshes go on meanwhile: one meter every 2 ms.
    int next = 0;
    QTimer refresher;
    QObject::connect(&refresher, &QTimer::timeout, [&] {
        TDevItem& d = core.devices()[next];
        d.Status = statuses[(next + d.Status + 1) % 4];
        d.Vplus += 1;
        window.RefreshRow(next);
        next = (next + 1) % DeviceTable::size();
    });
    refresher.start(2);

    // One keystroke: the text changes, the list filters and is drawn again.
    auto keystroke = [&](const QString& text) {
        window.filterField()->setText(text);
        window.deviceList()->viewport()->repaint();
    };
    const QStringList typed = {"к",           "ко",  "кот",  "котельная 1", "котельная 12",
                               "котельная 1", "кот", "1003", "100",         ""};
    const int runs = 21;
    std::size_t k = 0;
    const double filter = bench::medianSeconds(runs * typed.size(), [&] {
        keystroke(typed[k++ % typed.size()]);
        QCoreApplication::processEvents();
    });
    bench::print("window.filter_keystroke_512_meters", filter * 1000, "ms");
    bench::print("window.filter_keystroke_512_meters.goal", 16, "ms");

    bool descending = false;
    const double sort = bench::medianSeconds(runs, [&] {
        DeviceSort s;
        s.column = ColStatus;
        s.order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
        descending = !descending;
        window.setSort(s);
        window.deviceList()->viewport()->repaint();
        QCoreApplication::processEvents();
    });
    bench::print("window.sort_by_status_512_meters", sort * 1000, "ms");
    bench::print("window.sort_by_status_512_meters.goal", 16, "ms");
    refresher.stop();
    return 0;
}
