#include "app/connections.h"

#include "app/entry.h"
#include "app/support_misc.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "settings/settings.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QShortcut>
#include <QTextDocument>

#include <memory>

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

// What the bar stands for at the moment.
enum class Bar { hidden, writing, checking, written, done };

// What the window knows beyond the state machine's state: the worker's reports and
// what became of the last write and check. Shared by the handlers below.
struct View {
    bool stopped = false;
    int problem = SM_A::no_problem;
    QString problem_detail;
    QString hung_detail;   // a run was cut off as hung; kept until a unit is served again
    bool written = false;  // a write ended and the unit has not been listed since
    QString written_name;  // product name of the unit written last
    QString failed_serial; // the unit whose last write did not complete
    QString check_failure; // why the read-back itself failed, when it did
    Bar bar = Bar::hidden;
    QElapsedTimer run_clock; // since the first progress report of the bar's run
    int first_percent = -1;

    bool write_running = false; // the worker announced a write that has not ended yet
    bool write_failed = false;  // the last write did not complete
};

QString text(const char *id)
{
    return settings.gui.text(QLatin1String(id));
}

// A layout text with its placeholders filled in one pass. Names and dfu-util's words
// must read as they are, also inside a text that is rich text.
QString fill(const QString &layout_text, QStringList values)
{
    if (Qt::mightBeRichText(layout_text)) {
        for (QString &value : values)
            value = value.toHtmlEscaped();
    }
    switch (values.size()) {
    case 1:
        return layout_text.arg(values[0]);
    case 2:
        return layout_text.arg(values[0], values[1]);
    default:
        return layout_text.arg(values.value(0), values.value(1), values.value(2));
    }
}

QString unit_name()
{
    return sm_B->device_info.OTP_info.product_name();
}

QString desired_name()
{
    Device::ProductInfo desired;
    desired.type = settings.desired_type;
    return desired.product_name();
}

bool in_state(const QState *state)
{
    return sm_B && state && sm_B->configuration().contains(const_cast<QState *>(state));
}

void hide_bar(View &view)
{
    view.bar = Bar::hidden;
    if (ProgressBar *bar = progress_bar()) {
        bar->timer->stop();
        bar->setFormat("This text should not be visible!");
        bar->hide();
    }
}

void start_bar(View &view, Bar kind, const QString &format, double duration_s)
{
    view.bar = kind;
    view.first_percent = -1;
    if (ProgressBar *bar = progress_bar())
        bar->startAutoProgress(format, duration_s);
}

QString bar_phase(Bar kind)
{
    return kind == Bar::writing ? QStringLiteral("Upgrading firmware")
                                : QStringLiteral("Uploading & verifying");
}

void show_progress(View &view, int percent)
{
    if (view.bar != Bar::writing && view.bar != Bar::checking)
        return;
    if (view.first_percent < 0) {
        view.first_percent = percent;
        view.run_clock.start();
    }
    const int left = seconds_left(view.first_percent, percent, view.run_clock.elapsed());
    const QString phase = bar_phase(view.bar);
    const QString shown = left >= 0 ? fill(text("bar_progressTimeLeft"),
                                           {phase, QString::number(percent), QString::number(left)})
                                    : fill(text("bar_progress"), {phase, QString::number(percent)});
    if (ProgressBar *bar = progress_bar())
        bar->show_progress(percent, shown);
}

QString problem_text(int problem, const QString &detail)
{
    switch (problem) {
    case SM_A::no_access:
        return text("status_noAccess");
    case SM_A::several_units:
        return text("status_severalUnits");
    case SM_A::not_this_bootloader:
        return text("status_notThisBootloader");
    case SM_A::unreadable_unit:
        return text("status_unreadable");
    case SM_A::helper_cannot_run:
        return fill(text("status_helperCannotRun"), {detail});
    case SM_A::run_hung:
        return fill(text("status_runHung"), {detail});
    case SM_A::earlier_write:
        return fill(text("status_earlierWrite"), {detail});
    case SM_A::other_program:
        return fill(text("status_otherProgram"), {detail});
    default:
        return QString();
    }
}

// No unit is being served: say why, or what the user has to do next.
void show_idle(View &view)
{
    if (view.stopped)
        return;
    const QString helper = DFU::dfu_util::helper_problem();
    QString status;
    if (!helper.isEmpty())
        status = problem_text(SM_A::helper_cannot_run, helper);
    else if (view.problem != SM_A::no_problem && view.problem != SM_A::run_hung)
        status = problem_text(view.problem, view.problem_detail);
    else if (!view.hung_detail.isEmpty())
        status = problem_text(SM_A::run_hung, view.hung_detail);
    else if (view.written && !view.failed_serial.isEmpty())
        status = fill(text("status_downloadFailedAway"), {view.written_name});
    else if (view.written)
        status = text("status_written");

    if (status.isEmpty()) {
        set_status(text("status_noDev"));
        hide_bar(view);
        return;
    }
    set_status(status);
    if (view.written && status == text("status_written")) {
        // The unit has left to run its new firmware; the check needs it back.
        view.bar = Bar::written;
        if (ProgressBar *bar = progress_bar())
            bar->show_progress(bar->maximum(), text("bar_written"));
    } else {
        hide_bar(view);
    }
}

// Escape or Q came while this write ran: only now may the window be closed.
void show_stopped_after_write(View &view)
{
    if (view.write_failed) {
        hide_bar(view);
        set_status(fill(text("status_stoppedWriteFailed"), {view.written_name}));
        return;
    }
    view.bar = Bar::written;
    if (ProgressBar *bar = progress_bar())
        bar->show_progress(bar->maximum(), text("bar_writtenNotChecked"));
    set_status(text("status_stoppedWritten"));
}

// The status for a unit that may be upgraded (B2).
QString offer_text(const View &view)
{
    if (!view.failed_serial.isEmpty() && view.failed_serial == sm_B->device_info.serial)
        return fill(text("status_downloadFailed"), {unit_name()});
    return device_text(settings, sm_B->device_info);
}

// The status after a verification that did not match (B7).
QString differs_text(const View &view)
{
    const int failures = sm_B->check_failures_in_a_row;
    if (failures >= 3)
        return fill(text("status_mayBeFaulty"), {unit_name(), QString::number(failures)});
    if (!view.hung_detail.isEmpty())
        return problem_text(SM_A::run_hung, view.hung_detail);
    if (!view.failed_serial.isEmpty() && view.failed_serial == sm_B->device_info.serial)
        return fill(text("status_downloadFailed"), {unit_name()});
    if (!view.check_failure.isEmpty())
        return fill(text("status_checkFailed"), {unit_name(), view.check_failure});
    return fill(text("status_fwDiffers"), {unit_name()});
}

// Why this unit is refused (B8).
QString refusal_text()
{
    const DFU::DeviceInfo &info = sm_B->device_info;
    if (!Device::is_known(info.OTP_info.product.type))
        return fill(text("status_unknownProduct"), {desired_name()});
    return fill(text("status_otherProduct"), {desired_name(), unit_name()});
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

    auto view = std::make_shared<View>();

    // After Escape or Q nothing new starts and the window stays quiet. A write in progress
    // runs to its end (connected before this, the worker's stop lets it), and a unit
    // pulled meanwhile would be left without complete firmware: the bar stays and the
    // window says so until the write has ended.
    QObject::connect(window, &MainWindow::finished, window, [window, view] {
        view->stopped = true;
        window->disableDownload();
        if (view->write_running || (sm_A && sm_A->is_writing())) {
            set_status(text("status_stoppingAfterWrite"));
            return;
        }
        hide_bar(*view);
        set_status(text("status_stopped"));
    });

    QObject::connect(sm_B->B1, &QState::entered, [view] { show_idle(*view); });
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, [view] {
        if (view->stopped)
            return;
        // The unit is listed again: whatever was waiting for its return is over.
        view->written = false;
        view->hung_detail.clear();
        if (view->failed_serial != sm_B->device_info.serial)
            view->failed_serial.clear();
        if (view->bar == Bar::written)
            hide_bar(*view);
        set_status(text("status_devConn").arg(unit_name()));
    });
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, [view] {
        if (!view->stopped)
            set_status(offer_text(*view));
    });
    QObject::connect(sm_B->B8, &QState::entered, [view] {
        if (view->stopped)
            return;
        set_status(refusal_text());
        hide_bar(*view);
    });
    // Entered after sig_DifferingRevision, so this wording stands.
    QObject::connect(sm_B->B9, &QState::entered, [view] {
        if (view->stopped)
            return;
        set_status(have_service_build() ? device_text(settings, sm_B->device_info)
                                        : text("status_blankRecord"));
        hide_bar(*view);
    });

    QObject::connect(window->install_button, &QAbstractButton::clicked, sm_B, &SM_B::do_download);

    // The bar starts when the state machine takes the click, not on the click itself.
    QObject::connect(sm_B, &SM_B::sig_DownloadStarted, [view] {
        if (view->stopped)
            return;
        view->written = false;
        view->failed_serial.clear();
        view->hung_detail.clear();
        view->check_failure.clear();
        start_bar(*view, Bar::writing, "Upgrading firmware", 100.0);
        // Also replaces what an earlier write that failed left there.
        set_status(fill(text("status_writing"), {unit_name()}));
    });
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, [view] {
        if (view->stopped)
            return;
        view->check_failure.clear();
        view->hung_detail.clear();
        start_bar(*view, Bar::checking, "Uploading & verifying", 0.5);
    });
    QObject::connect(sm_B, &SM_B::sig_FwMatches, [view] {
        if (view->stopped)
            return;
        view->failed_serial.clear();
        view->bar = Bar::done;
        if (ProgressBar *bar = progress_bar()) {
            bar->timer->stop();
            bar->setValue(bar->maximum());
            bar->setFormat("Done. Disconnect USB cable.");
            bar->show();
        }
        set_status(device_text(settings, sm_B->device_info));
    });
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, [view] {
        if (view->stopped)
            return;
        set_status(differs_text(*view));
        view->bar = Bar::hidden;
        if (ProgressBar *bar = progress_bar()) {
            bar->timer->stop();
            bar->setValue(bar->minimum());
            bar->setFormat("FW differs");
            bar->hide();
        }
    });

    // The worker's reports come from its thread; the window is their context, so they
    // arrive queued, in the order they were sent and before the state changes they
    // lead to.
    // A write that Escape or Q came during keeps its bar up to its end.
    QObject::connect(
        sm_A, &SM_A::sig_Progress, window,
        [view](int percent, const QString &, qint64) { show_progress(*view, percent); });
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, window, [view] {
        view->write_running = true;
        view->write_failed = false;
        // Escape or Q came after the write had started but before this report.
        if (view->stopped)
            set_status(text("status_stoppingAfterWrite"));
    });
    QObject::connect(sm_A, &SM_A::sig_FwDownloadFailed, window, [view](const QString &) {
        view->failed_serial = sm_B->device_info.serial;
        view->write_failed = true;
    });
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, window, [view] {
        view->write_running = false;
        view->written = true;
        view->written_name = unit_name();
        if (view->stopped)
            show_stopped_after_write(*view);
    });
    QObject::connect(sm_A, &SM_A::sig_FwCheckFailed, window,
                     [view](const QString &reason) { view->check_failure = reason; });
    QObject::connect(sm_A, &SM_A::sig_BusProblem, window,
                     [view](int problem, const QString &detail) {
                         view->problem = problem;
                         view->problem_detail = detail;
                         if (problem == SM_A::run_hung) {
                             view->hung_detail = detail;
                             if (view->bar == Bar::writing || view->bar == Bar::checking)
                                 hide_bar(*view);
                         } else if (problem != SM_A::no_problem) {
                             view->hung_detail.clear();
                         }
                         if (in_state(sm_B->B1))
                             show_idle(*view);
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
