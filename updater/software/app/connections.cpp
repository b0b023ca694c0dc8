#include "app/connections.h"

#include "app/entry.h"
#include "app/log.h"
#include "app/support_misc.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "gui/status_presenter.h"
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
    qCInfo(Log::app) << "Trying to stop sm_A";
    sm_A->do_stop();
    // A write cut short leaves the unit without complete firmware: the worker stops by
    // itself once the write has ended, and the window stays responsive meanwhile.
    if (sm_A->is_writing() || sm_A->runner.write_in_progress()) {
        qCInfo(Log::app) << "A write is in progress: sm_A stops once it has ended";
        return;
    }
    if (sm_A->wait(stop_grace_ms))
        return;
    qCWarning(Log::app) << "Oops, SM_A not dead yet";
    // Terminating the thread inside a run would leave dfu-util running and could leave
    // a lock held; killing the run lets the thread end by itself.
    sm_A->runner.cancel_runs();
    if (!sm_A->wait(stop_after_cancel_ms))
        qCWarning(Log::app) << "SM_A still not ended after its dfu-util run was cancelled";
}

void toggle_log_window()
{
    if (logWindow)
        logWindow->toggle_visibility(mainWindow.data());
}

bool in_state(const QState *state)
{
    return sm_B && state && sm_B->configuration().contains(const_cast<QState *>(state));
}

void apply_bar(const StatusPresenter::Bar &shown)
{
    ProgressBar *bar = progress_bar();
    if (!bar)
        return;
    switch (shown.mode) {
    case StatusPresenter::Bar::hidden:
        bar->timer->stop();
        if (shown.percent >= 0)
            bar->setValue(shown.percent);
        bar->setFormat(shown.text);
        bar->hide();
        return;
    case StatusPresenter::Bar::running:
        bar->startAutoProgress(shown.text, shown.duration_s);
        return;
    case StatusPresenter::Bar::fixed:
        bar->show_progress(shown.percent, shown.text);
        return;
    }
}

} // namespace

void add_connections(QApplication *app)
{
    MainWindow *window = mainWindow.data();

    QObject::connect(window, &MainWindow::finished, [] {
        qInstallMessageHandler(nullptr);
        qCInfo(Log::app) << "Msg-handler reset";
    });
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, stop_worker);

    QObject::connect(sm_B, &QState::finished, app, &QCoreApplication::quit);

    // The presenter says what the window shows; here it is only fed and applied.
    auto *presenter = new StatusPresenter(settings.gui, settings.desired_type,
                                          DFU::dfu_util::helper_problem(), window);
    QObject::connect(presenter, &StatusPresenter::status_changed, window, set_status);
    QObject::connect(presenter, &StatusPresenter::bar_changed, window, apply_bar);
    QObject::connect(presenter, &StatusPresenter::button_changed, window, [window](bool enabled) {
        if (enabled)
            window->enableDownload();
        else
            window->disableDownload();
    });

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, presenter,
                     [presenter] { presenter->upgrade_possible(false); });
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, presenter,
                     [presenter] { presenter->upgrade_possible(true); });
    QObject::connect(window, &MainWindow::finished, presenter,
                     [presenter] { presenter->stopped(sm_A && sm_A->is_writing()); });

    // The state machine's signals come from the GUI thread; each handler reads the record
    // of the unit being served as the machine holds it.
    QObject::connect(sm_B->B1, &QState::entered, presenter, [presenter] { presenter->idle(); });
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, presenter,
                     [presenter] { presenter->unit_connected(sm_B->device_info); });
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, presenter,
                     [presenter] { presenter->upgrade_offered(sm_B->device_info); });
    QObject::connect(sm_B->B8, &QState::entered, presenter,
                     [presenter] { presenter->refused(sm_B->device_info); });
    QObject::connect(sm_B->B9, &QState::entered, presenter,
                     [presenter] { presenter->blank_record(sm_B->device_info); });

    QObject::connect(window->install_button, &QAbstractButton::clicked, sm_B, &SM_B::do_download);

    QObject::connect(sm_B, &SM_B::sig_DownloadStarted, presenter,
                     [presenter] { presenter->download_started(sm_B->device_info); });
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, presenter,
                     [presenter] { presenter->verifying(); });
    QObject::connect(sm_B, &SM_B::sig_FwMatches, presenter,
                     [presenter] { presenter->matches(sm_B->device_info); });
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, presenter, [presenter] {
        presenter->differs(sm_B->device_info, sm_B->check_failures_in_a_row);
    });

    // The worker's reports come from its thread; the presenter is their context, so they
    // arrive queued, in the order they were sent and before the state changes they
    // lead to.
    QObject::connect(sm_A, &SM_A::sig_Progress, presenter,
                     [presenter](int percent, const QString &, qint64, int seconds_left) {
                         presenter->progress(percent, seconds_left);
                     });
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, presenter,
                     [presenter] { presenter->writing(); });
    QObject::connect(sm_A, &SM_A::sig_FwDownloadFailed, presenter,
                     [presenter](const QString &) { presenter->write_failed(sm_B->device_info); });
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, presenter,
                     [presenter] { presenter->written(sm_B->device_info); });
    QObject::connect(sm_A, &SM_A::sig_FwCheckFailed, presenter,
                     [presenter](const QString &reason) { presenter->check_failed(reason); });
    QObject::connect(sm_A, &SM_A::sig_BusProblem, presenter,
                     [presenter](int problem, const QString &detail) {
                         presenter->bus_problem(problem, detail, in_state(sm_B->B1));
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
        // The main window takes Ctrl+Q itself; from the log window it closes that one too.
        auto *quit = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_Q), logWindow->dialog, nullptr,
                                   nullptr, Qt::WindowShortcut);
        QObject::connect(quit, &QShortcut::activated, [] {
            if (mainWindow)
                mainWindow->close();
        });
    }
}
