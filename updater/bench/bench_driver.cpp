// The program itself, started in-process as its main does, with hooks that take
// time stamps (the first frame of the main window among them), click the install
// button when the unit is offered for an upgrade, and measure the idle cost.
// Only the bench runs it.
//
// usage: bench_driver --mode cycle|idle|startup --result FILE
//                     [--child-env NAME=VALUE]... [--idle-ms N] [--limit-ms N] [-- PROGRAM_ARGS]
#include "bench_frame.h"
#include "bench_measure.h"
#include "bench_timeline.h"

#include "app/entry.h"
#include "app/files.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Starts the updater's window in this process, collects clock and CPU stamps in one JSON object
// and writes that object to the result file. main parses the options, builds the application and
// hands GUI_init the wire callback, which stamps the moment of readiness and connects the handlers
// of the chosen mode to the state machines. Success, failure and the time limit all end in finish,
// which writes the file once and closes the window so that the event loop returns. The handlers
// share main's locals by reference and therefore depend on the block around the event loop.
struct Options {
    QString mode;
    QString result_path;
    std::vector<std::string> child_env;
    int idle_ms = 60000;
    int limit_ms = 600000;
    std::vector<char *> program_argv;
};

// Reads options up to `--` and passes everything after it to the program unread. The vector gets
// the shape of main's own argv, with argv[0] first and a null pointer last: for `--mode idle
// --result r -- --verbose` it holds the name, --verbose and null, and main takes one off its size
// to get an argc of 2.
bool parse(int argc, char **argv, Options *o)
{
    o->program_argv.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--") {
            for (++i; i < argc; ++i)
                o->program_argv.push_back(argv[i]);
        } else if (a == "--mode" && has_value) {
            o->mode = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--result" && has_value) {
            o->result_path = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--child-env" && has_value && std::strchr(argv[i + 1], '=')) {
            // A value without '=' is refused by falling through to the last branch, since glibc's
            // putenv removes the variable when it gets a bare name.
            o->child_env.push_back(argv[++i]);
        } else if (a == "--idle-ms" && has_value) {
            // atoi gives 0 for text that is no number, and the check after the loop turns 0 away
            // with the usage text.
            o->idle_ms = std::atoi(argv[++i]);
        } else if (a == "--limit-ms" && has_value) {
            o->limit_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "bench_driver: unexpected argument %s\n", argv[i]);
            return false;
        }
    }
    o->program_argv.push_back(nullptr);
    const bool mode_known = o->mode == QLatin1String("cycle") || o->mode == QLatin1String("idle") ||
                            o->mode == QLatin1String("startup");
    if (!mode_known || o->result_path.isEmpty() || o->idle_ms <= 0 || o->limit_ms <= 0) {
        std::fprintf(
            stderr, "usage: bench_driver --mode cycle|idle|startup --result FILE "
                    "[--child-env NAME=VALUE]... [--idle-ms N] [--limit-ms N] [-- PROGRAM_ARGS]\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Taken before the arguments are read, so that the time from spawn to here is the loading of
    // the process alone.
    const double main_ms = bench::monotonic_ms();
    // Has to live until main returns: putenv keeps pointers into the strings of child_env instead
    // of copying them, and QApplication goes on using the argv it was given.
    Options options;
    if (!parse(argc, argv, &options))
        return 64;
    // Set here, not in our own environment, so that only the dfu-util runs see
    // them: binding every symbol at load would slow the tool's own start.
    for (std::string &kv : options.child_env)
        putenv(kv.data());

    // As main() does.
    int program_argc = int(options.program_argv.size()) - 1;
    read_command_line(program_argc, options.program_argv.data());
    paint_without_gl();
    QJsonObject result{{QStringLiteral("mode"), options.mode},
                       {QStringLiteral("main_ms"), main_ms}};
    bool finished = false;
    int exit_code = 0;
    {
        bench::FirstFrameApplication app(program_argc, options.program_argv.data());
        // Another top-level window painted earlier, such as a message box, does not count as the
        // first frame.
        app.counts = [](const QWidget *window) {
            return qobject_cast<const MainWindow *>(window) != nullptr;
        };

        // The first call decides. The time limit's timer, or a signal that comes while the window
        // closes, finds finished set and leaves the file as it is. An empty error means success;
        // any other text sets ok to false and the exit code to 1.
        auto finish = [&](const QString &error) {
            if (finished)
                return;
            finished = true;
            result[QStringLiteral("ok")] = error.isEmpty();
            if (!error.isEmpty()) {
                result[QStringLiteral("error")] = error;
                qWarning().noquote() << "bench:" << error;
                exit_code = 1;
            }
            result[QStringLiteral("painted_ms")] = app.first_frame_ms;
            result[QStringLiteral("painted_cpu_ms")] = app.first_frame_cpu_ms;
            result[QStringLiteral("peak_rss_kib")] = double(bench::peak_rss_kib_self());
            // QFileInfo gives a size of 0 for a file that does not exist, so a missing image shows
            // up as a number in the result and not as an error here.
            result[QStringLiteral("firmware_size")] =
                double(QFileInfo(Files::external_dir.path() + QLatin1Char('/') +
                                 Files::desired_FW_fileName_bin)
                           .size());
            // Without the controller both keys are left out, and a reader that uses toInt gets 0
            // for them.
            if (sm_A) {
                result[QStringLiteral("rescan_delay_ms")] = sm_A->rescan_delay_ms;
                result[QStringLiteral("poll_interval_ms")] = sm_A->poll_interval_ms;
            }
            QFile out(options.result_path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write(QJsonDocument(result).toJson()) < 0) {
                qWarning().noquote() << "bench: cannot write" << options.result_path;
                exit_code = 1;
            }
            out.close();
            // Closing the last window ends the event loop; the program's own shutdown follows.
            QTimer::singleShot(0, [] {
                if (mainWindow)
                    mainWindow->close();
                else
                    QCoreApplication::quit();
            });
        };

        // The controllers exist once the window's first frame is on screen; from here on a
        // click on install reaches them.
        std::function<void()> wire = [&] {
            result[QStringLiteral("ready_ms")] = bench::monotonic_ms();
            result[QStringLiteral("ready_cpu_ms")] =
                bench::cpu_self().total_ms() + bench::cpu_children().total_ms();
            if (!mainWindow || !sm_A || !sm_B) {
                finish(QStringLiteral("start-up left no window or no controllers"));
            } else if (options.mode == QLatin1String("cycle")) {
                // wire has returned by the time the signal comes, so the flag is shared with the
                // handler by value; a local taken by reference would be gone.
                auto clicked = std::make_shared<bool>(false);
                QObject::connect(sm_B, &SM_B::sig_DifferingRevision, &app, [&, clicked] {
                    if (*clicked) {
                        finish(QStringLiteral(
                            "the unit was offered for an upgrade again after the write"));
                        return;
                    }
                    *clicked = true;
                    result[QStringLiteral("connected_ms")] = bench::monotonic_ms();
                    // After the state machine has finished its step, as a user's click would come.
                    QTimer::singleShot(0, &app, [&] {
                        MainWindow *w = mainWindow.data();
                        if (!w || !w->install_button || !w->status_label) {
                            finish(
                                QStringLiteral("the window has no install button or status line"));
                            return;
                        }
                        // click() does nothing on a disabled button, and the run would then sit
                        // until the time limit. Checking first gives an error that tells what the
                        // window showed instead.
                        if (!w->status_label->text().contains(QLatin1String("Connected")) ||
                            !w->install_button->isEnabled()) {
                            finish(
                                QStringLiteral(
                                    "offered for an upgrade, but the status line reads \"%1\" and "
                                    "the install button is %2")
                                    .arg(w->status_label->text(),
                                         w->install_button->isEnabled()
                                             ? QStringLiteral("enabled")
                                             : QStringLiteral("disabled")));
                            return;
                        }
                        // Logged before the click, so that this line stands ahead of whatever the
                        // click itself makes the program log.
                        qInfo().noquote() << bench::click_line;
                        result[QStringLiteral("click_ms")] = bench::monotonic_ms();
                        w->install_button->click();
                    });
                });
                QObject::connect(sm_B, &SM_B::sig_FwMatches, &app, [&] {
                    const QString shown = mainWindow && mainWindow->progress_bar
                                              ? mainWindow->progress_bar->format()
                                              : QString();
                    // Stamped on the signal, before the result file is written, so that the
                    // bench's own work stays out of the cycle time.
                    result[QStringLiteral("done_ms")] = bench::monotonic_ms();
                    qInfo().noquote() << bench::done_line;
                    finish(shown == QLatin1String("Done. Disconnect USB cable.")
                               ? QString()
                               : QStringLiteral("verified, but the progress bar reads \"%1\"")
                                     .arg(shown));
                });
                QObject::connect(sm_B, &SM_B::sig_FwDiffers, &app, [&] {
                    finish(QStringLiteral("the read-back differs from the image"));
                });
                QObject::connect(sm_B, &SM_B::sig_InvalidProduct, &app, [&] {
                    finish(QStringLiteral("the unit was taken for another product"));
                });
            } else if (options.mode == QLatin1String("idle")) {
                // Idle: measured from one second after the worker has started, so the
                // start-up's own work is left out.
                auto listings = std::make_shared<std::atomic<int>>(0);
                auto counting = std::make_shared<std::atomic<bool>>(false);
                // The direct connection runs the counter in whichever thread emits the signal. A
                // queued one would wake an event loop for each listing and add to the very idle
                // cost being measured; the counter and its switch are atomic for the same reason.
                QObject::connect(
                    sm_A, &SM_A::sig_scanning, sm_A,
                    [listings, counting] {
                        if (*counting)
                            ++*listings;
                    },
                    Qt::DirectConnection);
                // Has to be connected before sm_B starts. A started signal that has already gone
                // by would leave the run waiting for the time limit.
                QObject::connect(sm_B, &QStateMachine::started, &app, [&, listings, counting] {
                    QTimer::singleShot(1000, Qt::PreciseTimer, &app, [&, listings, counting] {
                        const double t0 = bench::monotonic_ms();
                        const bench::CpuTimes self0 = bench::cpu_self(),
                                              children0 = bench::cpu_children();
                        *counting = true;
                        QTimer::singleShot(
                            options.idle_ms, Qt::PreciseTimer, &app,
                            [&, listings, counting, t0, self0, children0] {
                                *counting = false;
                                // The counters run from the start of the process, so the window's
                                // share is a difference: 900 ms at its start and 1000 ms at its
                                // end make 100 ms.
                                const bench::CpuTimes self = bench::cpu_self() - self0;
                                const bench::CpuTimes children = bench::cpu_children() - children0;
                                result[QStringLiteral("idle_wall_ms")] = bench::monotonic_ms() - t0;
                                result[QStringLiteral("idle_tool_cpu_ms")] = self.total_ms();
                                result[QStringLiteral("idle_children_cpu_ms")] =
                                    children.total_ms();
                                result[QStringLiteral("idle_listings")] = int(*listings);
                                finish(QString());
                            });
                    });
                });
            }
        };
        if (options.mode == QLatin1String("startup"))
            wire = [&, wire] {
                // This is the earlier wire, captured by value. By reference the name would mean
                // the new function, which would call itself without end.
                wire();
                finish(app.first_frame_ms > 0 ? QString()
                                              : QStringLiteral("ready before the first frame"));
            };
        GUI_init([wire](DFU::Runner *) { wire(); });
        if (!mainWindow)
            finish(QStringLiteral("start-up left no window"));
        // With app as its context the timer dies with the application and cannot fire into locals
        // that are gone.
        QTimer::singleShot(options.limit_ms, &app, [&] {
            finish(QStringLiteral("no result within %1 ms").arg(options.limit_ms));
        });
        // A bad result of the loop or the clean-up is passed on when finish has set no error of
        // its own.
        const int loop_result = GUI_cleanup(app.exec());
        if (loop_result != 0 && exit_code == 0)
            exit_code = loop_result;
    }
    // A window closed before any result was written counts as a failure, even when the loop ended
    // with 0.
    return finished ? exit_code : 1;
}
