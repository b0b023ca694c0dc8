#include "app/connections.h"

#include "app/entry.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "settings/settings.h"

#include <QApplication>
#include <QDebug>
#include <QKeySequence>
#include <QShortcut>

namespace
{

// How long the stop of the worker waits before it cuts off a dfu-util run.
constexpr unsigned long stop_grace_ms = 1000;
// How long it then waits for the thread to end.
constexpr unsigned long stop_after_cancel_ms = 5000;

void set_status(const QString &text)
{
    if (mainWindow && mainWindow->status_label)
        mainWindow->status_label->setText(text);
}

ProgressBar *progress_bar()
{
    return mainWindow ? mainWindow->progress_bar : nullptr;
}

void stop_worker()
{
    qInfo() << "Trying to stop sm_A";
    sm_A->do_stop();
    // A write cut short leaves the unit without complete firmware: the worker stops by
    // itself once the write has ended, and the window stays responsive meanwhile.
    if (sm_A->is_writing() || DFU::write_in_progress()) {
        qInfo() << "A write is in progress: sm_A stops once it has ended";
        return;
    }
    if (sm_A->wait(stop_grace_ms))
        return;
    qWarning() << "Oops, SM_A not dead yet";
    // Terminating the thread inside a run would leave dfu-util running and could leave
    // a lock held; killing the run lets the thread end by itself.
    DFU::cancel_runs();
    if (!sm_A->wait(stop_after_cancel_ms))
        qWarning() << "SM_A still not ended after its dfu-util run was cancelled";
}

void toggle_log_window()
{
    if (logWindow)
        logWindow->toggle_visibility(mainWindow.data());
}

} // namespace

QString device_text(const Settings::Settings &settings, const DFU::DeviceInfo &info)
{
    const QString name = info.OTP_info.product_name();
    const QString revision = info.FW_revision;
    if (!revision.isEmpty())
        return settings.gui.text("status_devRev").arg(name).arg(revision);
    return settings.gui.text("status_devRevUnknown").arg(name);
}

void add_connections(QApplication *app)
{
    MainWindow *window = mainWindow.data();

    QObject::connect(window, &MainWindow::finished, [] {
        qInstallMessageHandler(nullptr);
        qInfo() << "Msg-handler reset";
    });
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, stop_worker);

    QObject::connect(sm_B, &QState::finished, app, &QCoreApplication::quit);

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);

    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, [] {
        set_status(
            settings.gui.text("status_devConn").arg(sm_B->device_info.OTP_info.product_name()));
    });
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision,
                     [] { set_status(device_text(settings, sm_B->device_info)); });
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, [] {
        set_status(settings.gui.text("status_noDev"));
        if (ProgressBar *bar = progress_bar()) {
            bar->setFormat("This text should not be visible!");
            bar->hide();
        }
    });

    QObject::connect(window->install_button, &QAbstractButton::clicked, sm_B, &SM_B::do_download);

    QObject::connect(sm_B, &SM_B::sig_DoDownload, [] {
        if (ProgressBar *bar = progress_bar())
            bar->startAutoProgress("Upgrading firmware", 100.0);
    });
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, [] {
        if (ProgressBar *bar = progress_bar())
            bar->startAutoProgress("Uploading & verifying", 0.5);
    });
    QObject::connect(sm_B, &SM_B::sig_FwMatches, [] {
        if (ProgressBar *bar = progress_bar()) {
            bar->timer->stop();
            bar->setValue(bar->maximum());
            bar->setFormat("Done. Disconnect USB cable.");
        }
        set_status(device_text(settings, sm_B->device_info));
    });
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, [] {
        set_status(device_text(settings, sm_B->device_info));
        if (ProgressBar *bar = progress_bar()) {
            bar->timer->stop();
            bar->setValue(bar->minimum());
            bar->setFormat("FW differs");
            bar->hide();
        }
    });

    // A shortcut needs a parent widget; without the window or the dialog there is
    // nothing to press it in.
    const QKeySequence ctrl_l(Qt::CTRL + Qt::Key_L);
    if (window) {
        auto *shortcut = new QShortcut(ctrl_l, window, nullptr, nullptr, Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, toggle_log_window);
    }
    if (logWindow && logWindow->dialog) {
        auto *shortcut =
            new QShortcut(ctrl_l, logWindow->dialog, nullptr, nullptr, Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, toggle_log_window);
    }
}
