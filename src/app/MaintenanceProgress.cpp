#include "app/MaintenanceProgress.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <memory>

namespace {

// Takes the progress dialog away before the first message box of the command, so that the box is
// never shown beneath a dialog that is still saying "please wait".
class AfterDialog : public MaintenanceReporter {
public:
    AfterDialog(MaintenanceReporter& report, QProgressDialog& dialog)
        : m_report(report), m_dialog(dialog) {}
    void messageBox(Box icon, const QString& caption, const QString& text) override {
        m_dialog.hide();
        m_report.messageBox(icon, caption, text);
    }
    void logLine(const QString& text, int level) override { m_report.logLine(text, level); }

private:
    MaintenanceReporter& m_report;
    QProgressDialog& m_dialog;
};

}  // namespace

MaintenanceProgress::MaintenanceProgress(QWidget* owner, const QString& title, const QString& text)
    : m_owner(owner), m_title(title), m_text(text) {}

void MaintenanceProgress::cancel() {
    if (m_control) m_control->cancel();
}

bool MaintenanceProgress::run(maintenance::Job& job, MaintenanceReporter& report) {
    QProgressDialog dialog(m_text, QString(), 0, job.steps(), m_owner);
    dialog.setObjectName(QStringLiteral("MaintenanceProgress"));
    dialog.setWindowTitle(m_title);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    const bool cancellable = job.cancellable();
    QPointer<QPushButton> cancelButton;
    if (cancellable) {
        cancelButton = new QPushButton(QStringLiteral("Отмена"));
        dialog.setCancelButton(cancelButton);
    } else {
        dialog.setCancelButton(nullptr);
    }

    maintenance::WorkControl control;
    bool working = true;
    // The dialog hides itself on Cancel, on Esc and on its close button; it stays on screen until
    // the work has stopped and the files it was writing are gone.
    const auto keepShown = [&dialog, &working] {
        if (working) dialog.show();
    };
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog,
                     [&dialog, &control, cancelButton, cancellable, keepShown] {
                         if (cancellable) {
                             control.cancel();
                             if (cancelButton) cancelButton->setEnabled(false);
                             dialog.setLabelText(QStringLiteral("Отмена..."));
                         }
                         keepShown();
                     });
    QObject::connect(&dialog, &QDialog::rejected, &dialog, keepShown);
    const QPointer<QProgressDialog> shown(&dialog);
    control.onStep = [shown](int step, const QString& text) {
        QMetaObject::invokeMethod(
            shown.data(),
            [shown, step, text] {
                if (!shown) return;
                shown->setValue(step);
                if (!shown->wasCanceled()) shown->setLabelText(text);
            },
            Qt::QueuedConnection);
    };

    dialog.show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    AfterDialog reports(report, dialog);
    if (!job.begin(reports)) return job.programGoesOn();

    m_control = &control;
    std::unique_ptr<QThread> worker(QThread::create([&job, &control] { job.work(control); }));
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    if (!worker->isFinished()) {
        // The application is ending and left this loop: what was begun stops here.
        control.cancel();
        worker->wait();
    }
    m_control = nullptr;
    working = false;
    dialog.hide();
    job.end(reports);
    return job.programGoesOn();
}
