// updater-bench: measures what the tool costs beside dfu-util on the virtual
// bootloader, each figure against a floor taken in the same run, and writes
// report.md, figures.json and timeline.png into the output directory.
//
// usage: updater-bench --out DIR [--rounds N] [--idle-s S] [--starts N] [--listings N]
//                      [--timing fast|realistic] [--reconnect-ms MS] [--sequential]
//                      [--display DISPLAY]
#include "bench_measure.h"
#include "bench_report.h"
#include "bench_timeline.h"
#include "device/otp_record.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <QThread>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

namespace
{

// Runs the tool, a minimal Qt program, a plain script, listing loops and the command-line front
// end against virtual buses, and gathers their times, CPU use and memory in one figures object,
// from which the report, the JSON file and the picture are made. The work is split into functions
// that start a process or thread and functions that wait for it and take its figures, so that runs
// can overlap. A failed run is noted as a problem and the bench goes on where it can; the exit
// code is 0 when no problem was noted and the outputs were written. The start-up runs come before
// the rounds because they supply the rescan delay the idle floors are paced by.
const QString unit_name = QStringLiteral("bench");
const QString unit_serial = QStringLiteral("3276365C3433");
// The unit of the cycle on X, which runs beside a round: a unit is the program's alone, by
// its serial, so the two must not share one.
const QString x_unit_serial = QStringLiteral("3276365C3434");
constexpr int product_type = 0x8C; // the product of the carried image
// Where the image for the repair differs: in the 128 KB sector from 0x08020000.
constexpr int repair_offset = 0x30000;
// A realistic cycle takes about 76 s; one that takes far longer is stuck.
constexpr int cycle_limit_ms = 300000;

QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

// main sets every field from the parsed options, so the defaults that take effect are those given
// to the parser; the ones here need to be kept equal to them. Times are in milliseconds, while the
// option for the idle time is in seconds.
struct Config {
    QString out_dir;
    int rounds = 5;
    int idle_ms = 60000;
    int starts = bench::min_pairs;
    int listings = 20;
    QString timing = QStringLiteral("realistic");
    int reconnect_ms = 1;
    bool sequential =
        false;       // alternate the tool and the plain script instead of running them side by side
    QString display; // an X display to use instead of one of the bench's own
};

// A file that cannot be opened reads as an empty one. Callers lean on that: an absent result file
// becomes an empty JSON object, which finish_driver reports as no result.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_all(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

bench::Machine this_machine()
{
    bench::Machine m;
    // The first "model name" line stands for all cores. On machines whose cpuinfo has no such line
    // the architecture's name is used below.
    for (const QByteArray &line : read_all(QStringLiteral("/proc/cpuinfo")).split('\n'))
        if (line.startsWith("model name")) {
            m.cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
            break;
        }
    if (m.cpu.isEmpty())
        m.cpu = QSysInfo::currentCpuArchitecture();
    m.cores = QThread::idealThreadCount();
    m.os = QSysInfo::prettyProductName();
    m.kernel = QSysInfo::kernelVersion();
    m.qt = QString::fromLatin1(qVersion());
    return m;
}

// The environment under which a dfu-util run meets the virtual bootloader.
QStringList vdfu_environment(const QString &bus)
{
    // Kept as NAME=VALUE strings because start_child takes them in that form; run_cli splits them
    // again at the first '=' for its QProcess.
    return {QStringLiteral("VDFU_STATE_DIR=") + bus,
            QStringLiteral("LD_LIBRARY_PATH=" BENCH_VDFU_LIBRARY_DIR),
            QStringLiteral("LD_BIND_NOW=1")};
}

// figures_ and problem() belong to the main thread. The front end's thread fills a CliFigures of
// its own, and a watch's thread writes to the IdleFigures it was given, which nobody reads before
// the thread has been joined. Anything new that runs in those threads has to hand its results over
// in the same way.
class Bench
{
  public:
    explicit Bench(const Config &config) : config_(config) {}

    bool prepare();
    void start_display();
    void stop_display();
    void run_startups();
    void run_rounds();
    void run_simulator_listings();
    void run_cli_info();
    void start_parallel();
    void finish_parallel();
    bool write_outputs();

  private:
    // A process the bench started and waits for.
    struct Job {
        QString name;
        // Null in a Job that was never started; take_x_cycle takes that as nothing to wait for.
        std::unique_ptr<QProcess> process;
        // Filled by start_plain alone. The directory is deleted together with the Job, so the Job
        // has to outlive the script that works in it.
        std::unique_ptr<QTemporaryDir> work;
        double spawn_ms = 0;
        // finish_driver counts this from the spawn and adds a minute for the shutdown;
        // finish_plain counts it from the moment it begins to wait.
        int limit_ms = 0;
        QString result_path;
        QString log_path;
    };
    struct DriverRun {
        bool ok = false;
        QString error;
        double spawn_ms = 0;
        QJsonObject result;
        QString log_path;
    };
    struct PlainRun {
        bool ok = false;
        QString error;
        double ms = 0;
        QString output;
    };
    // The idle tool and, beside it, the shell loop.
    struct IdleJobs {
        Job tool;
        bench::Child loop;
        QString loop_output;
        bench::Child spawn;
        QString spawn_output;
        // Points into figures_ and not into the jobs, so it stays good while the jobs are moved
        // about in a vector.
        bench::IdleFigures *figures = nullptr;
        QString what;
    };

    bool vdfu(const QString &bus, const QStringList &args, QString *error) const;
    bool fresh_unit(const QString &bus, QString *error, const QString &serial = unit_serial) const;
    bool two_units(const QString &bus, QString *error) const;
    // The front end's watch waiting on a bus, run twice at once: interrupted after a short
    // time and after the idle time, so that the difference leaves its start out.
    struct WatchIdle {
        std::unique_ptr<QThread> thread;
        // Shared with the thread's function, which may still be running while the WatchIdle itself
        // is moved into a vector.
        std::shared_ptr<QString> problem = std::make_shared<QString>();
    };
    WatchIdle start_watch_idle(const QString &long_bus, const QString &short_bus,
                               const QString &name, bench::IdleFigures *figures);
    void finish_watch_idle(WatchIdle &watch);
    IdleJobs start_idle(const QString &tool_bus, const QString &loop_bus, const QString &spawn_bus,
                        const QString &name, bench::IdleFigures *figures);
    void finish_idle(IdleJobs &jobs);
    Job start_hello(const QString &name, bool on_x = false);
    void set_platform(QProcessEnvironment *env, bool on_x) const;
    // The command-line front end's figures; runs in a thread of its own.
    struct CliFigures {
        // Each list gets at most one value in a run; an empty one means that step failed, and the
        // reason is then in problems.
        QVector<double> parallel_ms, single_ms, full_write_ms, repair_write_ms;
        QStringList problems;
    };
    CliFigures run_cli() const;
    Job start_driver(const QString &bus, const QString &mode, const QString &name,
                     const QStringList &extra, int limit_ms, bool on_x = false);
    DriverRun finish_driver(Job &job);
    Job start_plain(const QString &bus, const QString &name);
    PlainRun finish_plain(Job &job);
    void take_cycle(const DriverRun &run, const QString &name);
    void take_plain(const PlainRun &run);
    void take_x_cycle(Job &job);
    void problem(const QString &text);

    Config config_;
    // Each kind of run has a bus of its own, so that runs at the same time never meet.
    QTemporaryDir tool_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir plain_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir idle_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir loop_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir idle2_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir loop2_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir spawn_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir spawn2_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir cli_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir x_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir info_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir watch_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir watch_short_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir watch2_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir watch2_short_bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    // A display of the bench's own, for the figures on X; empty when there is none.
    QProcess xvfb_;
    QString display_;
    std::unique_ptr<QThread> cli_thread_;
    // Written by cli_thread_ and read after finish_parallel has waited for it; in between the main
    // thread must leave it alone.
    CliFigures cli_figures_;
    QTemporaryDir scratch_{QDir::tempPath() + QStringLiteral("/updater_bench_XXXXXX")};
    QString log_dir_;
    QString otp_path_;
    bench::Figures figures_;
    // Timelines of the successful rounds, beside their figures, to draw the one nearest the median.
    QVector<QVector<bench::Span>> tool_phases_;
    QVector<QVector<bench::Span>> plain_runs_;
};

// Noting a problem does not stop the bench, but it makes write_outputs return false and so the
// exit code 1. The text begins on a new line because the line of progress is often still open.
// Call it from the main thread.
void Bench::problem(const QString &text)
{
    figures_.problems << text;
    out() << Qt::endl << "bench: " << text << Qt::endl;
}

bool Bench::vdfu(const QString &bus, const QStringList &args, QString *error) const
{
    QProcess p;
    p.start(QStringLiteral(BENCH_VDFU_TOOL), QStringList{QStringLiteral("-C"), bus} + args);
    // waitForFinished also returns false for a program that could not be started, so that case
    // takes the same path as a time-out or a bad exit. The error is written on failure alone,
    // which lets callers reuse one string for several calls.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("vdfu %1 failed: %2")
                     .arg(args.join(QLatin1Char(' ')),
                          QString::fromUtf8(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

// Every cycle starts from the same unit: older firmware, the product's OTP record.
bool Bench::fresh_unit(const QString &bus, QString *error, const QString &serial) const
{
    QString ignored;
    // There is no unit to remove the first time a bus is used, so a failure here means nothing and
    // its text is dropped. The create below is what decides.
    vdfu(bus, {QStringLiteral("remove"), unit_name}, &ignored);
    return vdfu(bus,
                {QStringLiteral("create"), unit_name, QStringLiteral("--serial"), serial,
                 QStringLiteral("--flash"), QStringLiteral(BENCH_OLDER_FIRMWARE),
                 QStringLiteral("--otp"), otp_path_, QStringLiteral("--timing"), config_.timing,
                 QStringLiteral("--reconnect"), QString::number(config_.reconnect_ms)},
                error);
}

bool Bench::prepare()
{
    // The bus of the command-line front end is not in this list: start_parallel checks it, so that
    // a failure there costs the front end's figures and not the whole bench.
    if (!tool_bus_.isValid() || !plain_bus_.isValid() || !idle_bus_.isValid() ||
        !loop_bus_.isValid() || !idle2_bus_.isValid() || !loop2_bus_.isValid() ||
        !spawn_bus_.isValid() || !spawn2_bus_.isValid() || !x_bus_.isValid() ||
        !info_bus_.isValid() || !watch_bus_.isValid() || !watch_short_bus_.isValid() ||
        !watch2_bus_.isValid() || !watch2_short_bus_.isValid() || !scratch_.isValid()) {
        out() << "bench: cannot create temporary directories" << Qt::endl;
        return false;
    }
    log_dir_ = config_.out_dir + QStringLiteral("/logs");
    if (!QDir().mkpath(log_dir_)) {
        out() << "bench: cannot create " << log_dir_ << Qt::endl;
        return false;
    }
    // One product record at the start of the OTP area, the rest erased.
    namespace layout = Device::otp_record;
    QByteArray otp(layout::area_size, char(0xFF));
    const layout::Bytes record = layout::make(uint8_t(product_type));
    // Overwrites the first bytes in place, which keeps the array at the full size of the area for
    // the file given to vdfu.
    otp.replace(0, layout::size,
                QByteArray(reinterpret_cast<const char *>(record.data()), int(record.size())));
    otp_path_ = scratch_.path() + QStringLiteral("/otp.bin");
    if (!write_all(otp_path_, otp)) {
        out() << "bench: cannot write " << otp_path_ << Qt::endl;
        return false;
    }
    figures_.date =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
    figures_.machine = this_machine();
    figures_.timing = config_.timing;
    figures_.simultaneous = !config_.sequential;
    figures_.image_bytes = QFileInfo(QStringLiteral(BENCH_FIRMWARE)).size();
    return true;
}

// Returns while the driver is still running; the Job has to go to finish_driver. The library
// settings travel as --child-env and not in the driver's own environment. extra is put last
// because a `--` in it ends the driver's own options: with `-- --verbose` the word after the
// dashes reaches the program.
Bench::Job Bench::start_driver(const QString &bus, const QString &mode, const QString &name,
                               const QStringList &extra, int limit_ms, bool on_x)
{
    Job job;
    job.name = name;
    job.limit_ms = limit_ms;
    job.result_path = scratch_.path() + QLatin1Char('/') + name + QStringLiteral(".json");
    job.log_path = log_dir_ + QLatin1Char('/') + name + QStringLiteral(".log");
    // finish_driver judges a run by this file, so one left by an earlier run of the same name must
    // not be there to be read.
    QFile::remove(job.result_path);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VDFU_STATE_DIR"), bus);
    set_platform(&env, on_x);
    // The phases are later cut from this log, so its lines have to carry the stamps in the form
    // parse_log reads.
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QLatin1String(bench::log_message_pattern));
    // Logging rules from the user's environment could silence the very lines the phases begin at.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    job.process = std::make_unique<QProcess>();
    job.process->setProcessEnvironment(env);
    job.process->setStandardErrorFile(job.log_path);
    job.process->setStandardOutputFile(log_dir_ + QLatin1Char('/') + name + QStringLiteral(".out"));
    const QStringList args = QStringList{QStringLiteral("--mode"),
                                         mode,
                                         QStringLiteral("--result"),
                                         job.result_path,
                                         QStringLiteral("--limit-ms"),
                                         QString::number(limit_ms),
                                         QStringLiteral("--child-env"),
                                         QStringLiteral("LD_LIBRARY_PATH=" BENCH_VDFU_LIBRARY_DIR),
                                         QStringLiteral("--child-env"),
                                         QStringLiteral("LD_BIND_NOW=1")} +
                             extra;
    // Taken just before the start, so the creation of the process is part of the figure. The
    // driver's stamps are set against this one, which works because both processes read the same
    // monotonic clock.
    job.spawn_ms = bench::monotonic_ms();
    job.process->start(QStringLiteral(BENCH_DRIVER), args);
    return job;
}

Bench::DriverRun Bench::finish_driver(Job &job)
{
    DriverRun run;
    run.spawn_ms = job.spawn_ms;
    run.log_path = job.log_path;
    // The driver gives up by itself at its limit; the program's shutdown takes a few seconds more.
    const double left = job.spawn_ms + job.limit_ms + 60000 - bench::monotonic_ms();
    // The wait is what is left of the limit plus the minute: with a limit of 300000 ms and 80000
    // ms gone since the spawn it is 280000 ms. A driver that is collected late still gets one
    // second, so that one which has long ended is not taken for stuck.
    if (!job.process->waitForFinished(std::max(1000, int(left)))) {
        job.process->kill();
        job.process->waitForFinished(5000);
        run.error = QStringLiteral("%1 did not end").arg(job.name);
        return run;
    }
    // A missing, empty or broken file gives an empty object here, and the run is then reported
    // with its exit code, since there is no message from the driver to show.
    run.result = QJsonDocument::fromJson(read_all(job.result_path)).object();
    if (run.result.isEmpty()) {
        run.error = QStringLiteral("%1 left no result (exit code %2, see logs/%1.log)")
                        .arg(job.name)
                        .arg(job.process->exitCode());
        return run;
    }
    run.ok = run.result.value(QStringLiteral("ok")).toBool();
    if (!run.ok)
        run.error = QStringLiteral("%1: %2").arg(
            job.name, run.result.value(QStringLiteral("error")).toString());
    return run;
}

// The script gets the library path in its own environment, unlike the driver, because nothing but
// bash and the programs it runs will see it. Its standard output stays in the pipe for
// finish_plain, and a working directory made for this run keeps its files apart from those of
// other rounds.
Bench::Job Bench::start_plain(const QString &bus, const QString &name)
{
    Job job;
    job.name = name;
    job.limit_ms = 600000;
    job.log_path = log_dir_ + QLatin1Char('/') + name + QStringLiteral(".log");
    job.work = std::make_unique<QTemporaryDir>(scratch_.path() + QStringLiteral("/plain_XXXXXX"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VDFU_STATE_DIR"), bus);
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(BENCH_VDFU_LIBRARY_DIR));
    env.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
    job.process = std::make_unique<QProcess>();
    job.process->setProcessEnvironment(env);
    job.process->setStandardErrorFile(job.log_path);
    job.spawn_ms = bench::monotonic_ms();
    job.process->start(QStringLiteral("bash"),
                       {QStringLiteral(BENCH_PLAIN_SCRIPT), QStringLiteral(BENCH_DFU_UTIL),
                        job.work->path(), QStringLiteral(BENCH_FIRMWARE)});
    return job;
}

Bench::PlainRun Bench::finish_plain(Job &job)
{
    PlainRun run;
    const bool ended = job.process->waitForFinished(job.limit_ms);
    // Read straight after the wait and before the output is fetched and saved, so that neither is
    // in the time. A caller that does other work before calling this for a script already ended
    // would add that work to the figure.
    run.ms = bench::monotonic_ms() - job.spawn_ms;
    run.output = QString::fromUtf8(job.process->readAllStandardOutput());
    write_all(log_dir_ + QLatin1Char('/') + job.name + QStringLiteral(".out"), run.output.toUtf8());
    if (!ended) {
        job.process->kill();
        job.process->waitForFinished(5000);
        run.error = QStringLiteral("%1 did not end").arg(job.name);
    } else if (job.process->exitStatus() != QProcess::NormalExit || job.process->exitCode() != 0) {
        run.error = QStringLiteral("%1 failed with exit code %2 (see logs/%1.log)")
                        .arg(job.name)
                        .arg(job.process->exitCode());
    } else {
        run.ok = true;
    }
    return run;
}

// A failed run adds one problem and no figures, so the medians are taken over the runs that
// succeeded. The time of a cycle goes from the spawn to the driver's done stamp: with 1000 and
// 77000 it is 76000 ms, and the shutdown after it is left out.
void Bench::take_cycle(const DriverRun &tool, const QString &name)
{
    if (!tool.ok) {
        problem(tool.error);
        return;
    }
    const double done = tool.result.value(QStringLiteral("done_ms")).toDouble();
    figures_.tool_ms << done - tool.spawn_ms;
    figures_.peak_rss_kib << tool.result.value(QStringLiteral("peak_rss_kib")).toDouble();
    figures_.rescan_delay_ms = tool.result.value(QStringLiteral("rescan_delay_ms")).toInt();
    figures_.poll_interval_ms = tool.result.value(QStringLiteral("poll_interval_ms")).toInt();
    QVector<bench::LogLine> lines = bench::parse_log(QString::fromUtf8(read_all(tool.log_path)));
    // The stamps in the log wrap around, so they are first laid on the monotonic clock, with the
    // spawn as the reference.
    bench::unwrap_stamps(&lines, tool.spawn_ms);
    // The log cannot hold a line from before the program ran. This one is put in front after the
    // unwrapping, because its stamp is on the monotonic clock already.
    lines.prepend({tool.spawn_ms, QLatin1String(bench::process_started_line)});
    QString missing;
    const QVector<bench::Span> phases =
        bench::phases_from_log(lines, bench::upgrade_markers(), &missing);
    if (!missing.isEmpty())
        problem(QStringLiteral("%1: the log shows no beginning of the phase \"%2\"")
                    .arg(name, missing));
    // Appended even when a phase was missing. write_outputs picks an index from tool_ms and uses
    // it here, so the two lists have to grow together.
    tool_phases_ << bench::shifted(phases, tool.spawn_ms);
    const qint64 carried =
        tool.result.value(QStringLiteral("firmware_size")).toVariant().toLongLong();
    const qint64 plain = QFileInfo(QStringLiteral(BENCH_FIRMWARE)).size();
    // The two times can be held against each other when both write the same amount. A difference
    // is noted as a problem, and the figures are kept all the same.
    if (carried != plain)
        problem(QStringLiteral(
                    "%1: the tool carries an image of %2 bytes, the plain script writes one of %3")
                    .arg(name)
                    .arg(carried)
                    .arg(plain));
    out() << "tool " << QString::number(figures_.tool_ms.last() / 1000.0, 'f', 2) << " s  "
          << Qt::flush;
}

void Bench::take_plain(const PlainRun &plain)
{
    if (!plain.ok) {
        problem(plain.error);
        return;
    }
    figures_.plain_ms << plain.ms;
    const QVector<bench::Span> runs = bench::spans_from_plain_cycle(plain.output);
    // The first run of the script becomes time 0, whatever clock its output uses. An empty list is
    // passed on as it is, since first() must not be called on it; the entry is still added, to
    // keep step with plain_ms.
    plain_runs_ << (runs.isEmpty() ? runs : bench::shifted(runs, runs.first().start_ms));
    out() << "plain script " << QString::number(plain.ms / 1000.0, 'f', 2) << " s  " << Qt::flush;
}

void Bench::take_x_cycle(Job &job)
{
    // No process means there was no display, or the unit for this cycle could not be made, which
    // has been noted by then.
    if (!job.process)
        return;
    const DriverRun run = finish_driver(job);
    if (!run.ok)
        problem(run.error);
    else
        figures_.peak_rss_x_kib << run.result.value(QStringLiteral("peak_rss_kib")).toDouble();
}

// Expects an empty bus, as nothing is removed first; run_rounds calls it once for each of its five
// buses. No serial is given, so the two units get whatever vdfu chooses. A failure at the second
// unit leaves the first one in place.
bool Bench::two_units(const QString &bus, QString *error) const
{
    for (const char *name : {"left", "right"})
        if (!vdfu(bus,
                  {QStringLiteral("create"), QLatin1String(name), QStringLiteral("--flash"),
                   QStringLiteral(BENCH_OLDER_FIRMWARE), QStringLiteral("--otp"), otp_path_,
                   QStringLiteral("--timing"), config_.timing},
                  error))
            return false;
    return true;
}

Bench::IdleJobs Bench::start_idle(const QString &tool_bus, const QString &loop_bus,
                                  const QString &spawn_bus, const QString &name,
                                  bench::IdleFigures *figures)
{
    IdleJobs jobs;
    jobs.figures = figures;
    jobs.what = name;
    // The limit is the idle time and a minute more, which has to cover the start-up and the second
    // the driver waits before it measures: 60 s of idling get 120 s.
    jobs.tool = start_driver(tool_bus, QStringLiteral("idle"), name,
                             {QStringLiteral("--idle-ms"), QString::number(config_.idle_ms)},
                             config_.idle_ms + 60000);
    // The tool waits one rescan delay before each listing while it has no unit
    // to serve; the loop takes the same pause.
    jobs.loop_output = log_dir_ + QLatin1Char('/') + name + QStringLiteral("-loop.out");
    // The loop takes whole seconds, and idle_ms is a multiple of 1000 because it comes from an
    // option in seconds. The rescan delay comes from the start-up runs, so run_startups has to be
    // done before any idle run begins.
    jobs.loop = bench::start_child(
        {QStringLiteral("bash"), QStringLiteral(BENCH_LISTING_LOOP), QStringLiteral(BENCH_DFU_UTIL),
         QString::number(config_.idle_ms / 1000), QString::number(figures_.rescan_delay_ms)},
        vdfu_environment(loop_bus), jobs.loop_output,
        log_dir_ + QLatin1Char('/') + name + QStringLiteral("-loop.log"));
    if (!jobs.loop.error.isEmpty())
        problem(jobs.loop.error);
    jobs.spawn_output = log_dir_ + QLatin1Char('/') + name + QStringLiteral("-spawn.out");
    // The second floor gets the same length and the same pause as the loop, so that the two differ
    // in what starts dfu-util and not in the pace.
    jobs.spawn = bench::start_child(
        {QStringLiteral(BENCH_LISTING_SPAWN), QStringLiteral(BENCH_DFU_UTIL),
         QString::number(config_.idle_ms / 1000), QString::number(figures_.rescan_delay_ms)},
        vdfu_environment(spawn_bus), jobs.spawn_output,
        log_dir_ + QLatin1Char('/') + name + QStringLiteral("-spawn.log"));
    if (!jobs.spawn.error.isEmpty())
        problem(jobs.spawn.error);
    return jobs;
}

// Waits for all three processes before it judges any of them, so a failed tool leaves no floor
// running behind. The driver goes first, as it takes longest: its start-up and one second come on
// top of the idle time.
void Bench::finish_idle(IdleJobs &jobs)
{
    const DriverRun idle = finish_driver(jobs.tool);
    const bench::ChildEnd loop = bench::wait_child(jobs.loop, config_.idle_ms + 60000);
    const bench::ChildEnd spawn = bench::wait_child(jobs.spawn, config_.idle_ms + 60000);
    if (!idle.ok) {
        problem(idle.error);
    } else {
        jobs.figures->wall_ms = idle.result.value(QStringLiteral("idle_wall_ms")).toDouble();
        jobs.figures->tool_cpu_ms =
            idle.result.value(QStringLiteral("idle_tool_cpu_ms")).toDouble();
        jobs.figures->children_cpu_ms =
            idle.result.value(QStringLiteral("idle_children_cpu_ms")).toDouble();
        jobs.figures->listings = idle.result.value(QStringLiteral("idle_listings")).toInt();
    }
    // Both floors print "LISTINGS ELAPSED_SECONDS".
    auto take_floor = [&](const bench::ChildEnd &end, const QString &output, const QString &what,
                          int *listings, double *wall_ms, double *cpu_ms) {
        // An output of "12 60.03" gives 12 listings in 60030 ms. An empty file yields one empty
        // word, and value() gives an empty string for a place that is not there, so both end as
        // failed conversions and not as an access out of range.
        const QStringList words =
            QString::fromUtf8(read_all(output)).simplified().split(QLatin1Char(' '));
        bool count_ok = false, elapsed_ok = false;
        const int count = words.value(0).toInt(&count_ok);
        const double elapsed_s = words.value(1).toDouble(&elapsed_ok);
        if (!end.exited || end.exit_code != 0 || words.size() != 2 || !count_ok || !elapsed_ok) {
            problem(QStringLiteral("%1: the %2 failed (see logs/%1-%3.log)")
                        .arg(jobs.what, what,
                             what == QLatin1String("listing loop") ? QStringLiteral("loop")
                                                                   : QStringLiteral("spawn")));
            return;
        }
        *listings = count;
        *wall_ms = elapsed_s * 1000.0;
        *cpu_ms = end.cpu.total_ms();
    };
    // The figures of a floor are written after all its checks have passed; a failed floor leaves
    // them as they were.
    take_floor(loop, jobs.loop_output, QStringLiteral("listing loop"), &jobs.figures->loop_listings,
               &jobs.figures->loop_wall_ms, &jobs.figures->loop_cpu_ms);
    take_floor(spawn, jobs.spawn_output, QStringLiteral("spawn-only launcher"),
               &jobs.figures->spawn_listings, &jobs.figures->spawn_wall_ms,
               &jobs.figures->spawn_cpu_ms);
    out() << jobs.what << " " << QString::number(jobs.figures->wall_ms / 1000.0, 'f', 1) << " s  "
          << Qt::flush;
}

// Runs the cycles of the tool and of the plain script, side by side or in turn, and lets the idle
// runs share the first round. In sequential mode the idle runs are finished before the first round
// begins, so that no cycle has company from them.
void Bench::run_rounds()
{
    // The idle tools sleep nearly all the time, so they share the first round's
    // time; each has a bus of its own, as has the loop beside it.
    QString error;
    if (!two_units(idle2_bus_.path(), &error) || !two_units(loop2_bus_.path(), &error) ||
        !two_units(spawn2_bus_.path(), &error) || !two_units(watch2_bus_.path(), &error) ||
        !two_units(watch2_short_bus_.path(), &error))
        problem(error);
    std::vector<IdleJobs> idle;
    std::vector<WatchIdle> watches;
    auto start_all_idle = [&] {
        watches.push_back(start_watch_idle(watch_bus_.path(), watch_short_bus_.path(),
                                           QStringLiteral("idle-watch"), &figures_.watch_idle));
        watches.push_back(start_watch_idle(watch2_bus_.path(), watch2_short_bus_.path(),
                                           QStringLiteral("idle-watch-two-units"),
                                           &figures_.watch_idle_two_units));
        idle.push_back(start_idle(idle_bus_.path(), loop_bus_.path(), spawn_bus_.path(),
                                  QStringLiteral("idle"), &figures_.idle));
        idle.push_back(start_idle(idle2_bus_.path(), loop2_bus_.path(), spawn2_bus_.path(),
                                  QStringLiteral("idle-two-units"), &figures_.idle_two_units));
    };
    auto finish_all_idle = [&] {
        for (IdleJobs &jobs : idle)
            finish_idle(jobs);
        for (WatchIdle &watch : watches)
            finish_watch_idle(watch);
        // The spawn figures are filled by finish_idle, so they can be copied once the loop over
        // the idle runs is done and not earlier.
        if (!watches.empty()) {
            // The same floor as the window's: the cost of a listing does not depend on who waits.
            for (auto [from, to] :
                 {std::make_pair(&figures_.idle, &figures_.watch_idle),
                  std::make_pair(&figures_.idle_two_units, &figures_.watch_idle_two_units)}) {
                to->spawn_wall_ms = from->spawn_wall_ms;
                to->spawn_cpu_ms = from->spawn_cpu_ms;
                to->spawn_listings = from->spawn_listings;
            }
        }
        // Emptying both lists is what lets this be called again without waiting twice for the same
        // processes.
        idle.clear();
        watches.clear();
    };
    if (config_.sequential) {
        out() << "idle: " << config_.idle_ms / 1000 << " s" << Qt::endl;
        start_all_idle();
        finish_all_idle();
        out() << Qt::endl;
    } else {
        start_all_idle();
    }
    for (int round = 1; round <= config_.rounds; ++round) {
        out() << "round " << round << "/" << config_.rounds << ": " << Qt::flush;
        // The cycle before has written the new firmware, so without a unit made afresh there would
        // be no upgrade to offer and the tool's run would not get its click. A failure ends the
        // rounds; those already measured still count.
        if (!fresh_unit(tool_bus_.path(), &error) || !fresh_unit(plain_bus_.path(), &error)) {
            problem(error);
            break;
        }
        // Once, beside the first round: a whole cycle on the X display, for its memory.
        Job x_cycle;
        if (round == 1 && !display_.isEmpty()) {
            // Failing to make this unit costs the memory figure on X and leaves the round itself
            // untouched.
            if (fresh_unit(x_bus_.path(), &error, x_unit_serial))
                x_cycle = start_driver(x_bus_.path(), QStringLiteral("cycle"),
                                       QStringLiteral("tool-x"), {}, cycle_limit_ms, true);
            else
                problem(error);
        }
        const QString tool_name = QStringLiteral("tool-%1").arg(round);
        // The phases of the timeline come from the program's log, which says them only when
        // asked to; its other runs log as a user's start does.
        const QStringList verbose_program{QStringLiteral("--"), QStringLiteral("--verbose")};
        const QString plain_name = QStringLiteral("plain-%1").arg(round);
        if (config_.sequential) {
            // Here the tool's whole run, its shutdown included, is over before the script starts,
            // so neither slows the other.
            Job tool = start_driver(tool_bus_.path(), QStringLiteral("cycle"), tool_name,
                                    verbose_program, cycle_limit_ms);
            take_cycle(finish_driver(tool), tool_name);
            Job plain = start_plain(plain_bus_.path(), plain_name);
            take_plain(finish_plain(plain));
        } else {
            Job tool = start_driver(tool_bus_.path(), QStringLiteral("cycle"), tool_name,
                                    verbose_program, cycle_limit_ms);
            Job plain = start_plain(plain_bus_.path(), plain_name);
            // Its end is taken when the wait returns, so wait for it first; the
            // tool's end is in its result.
            const PlainRun plain_run = finish_plain(plain);
            take_cycle(finish_driver(tool), tool_name);
            take_plain(plain_run);
        }
        if (round == 1) {
            // The idle runs may outlast the round, as with 60 s of idling and fast timing. Waiting
            // here keeps them out of the second round.
            finish_all_idle();
            take_x_cycle(x_cycle);
        }
        out() << Qt::endl;
    }
    // Finds nothing to do after a first round that ran to its end. It matters when a unit could
    // not be made in that round and the loop was left early: the idle processes and threads are
    // then still running and have to be collected.
    finish_all_idle();
}

// Both branches set the platform outright, since main may have put offscreen into the environment
// that is inherited here. on_x asks for a display that has already been found; callers check
// display_ first.
void Bench::set_platform(QProcessEnvironment *env, bool on_x) const
{
    if (on_x) {
        env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env->insert(QStringLiteral("DISPLAY"), display_);
    } else {
        env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
}

// Gives back the same kind of Job as start_driver, and the minimal program writes the same "ok"
// field, so finish_driver serves for both.
Bench::Job Bench::start_hello(const QString &name, bool on_x)
{
    Job job;
    job.name = name;
    job.limit_ms = 30000;
    job.result_path = scratch_.path() + QLatin1Char('/') + name + QStringLiteral(".json");
    job.log_path = log_dir_ + QLatin1Char('/') + name + QStringLiteral(".log");
    QFile::remove(job.result_path);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    set_platform(&env, on_x);
    job.process = std::make_unique<QProcess>();
    job.process->setProcessEnvironment(env);
    job.process->setStandardErrorFile(job.log_path);
    job.process->setStandardOutputFile(QProcess::nullDevice());
    job.spawn_ms = bench::monotonic_ms();
    job.process->start(QStringLiteral(BENCH_HELLO), {QStringLiteral("--result"), job.result_path});
    return job;
}

// The tool and the minimal program in turn, so that both meet the same drift of
// the machine: each pair gives a ratio. The first start of each is not counted: it
// fills the file cache. A failed run leaves NaN in its place, so the pairs stay pairs.
void Bench::run_startups()
{
    const double nan = std::nan("");
    // Each start of the tool is followed by one of the minimal program on the same platform. The
    // two sets of pairs that come out, to the first frame and to readiness, share one floor, since
    // the minimal program has nothing that answers to readiness.
    auto run_pairs = [&](bool on_x, bench::Pairs *frame, bench::Pairs *ready) {
        const QString where = on_x ? QStringLiteral("-x") : QString();
        // Runs one time more than asked: 30 starts mean i from 0 to 30, and i = 0 is thrown away
        // further down.
        for (int i = 0; i <= config_.starts; ++i) {
            Job job =
                start_driver(idle_bus_.path(), QStringLiteral("startup"),
                             QStringLiteral("startup%1-%2").arg(where).arg(i), {}, 30000, on_x);
            const DriverRun start = finish_driver(job);
            Job hello_job = start_hello(QStringLiteral("hello%1-%2").arg(where).arg(i), on_x);
            const DriverRun hello = finish_driver(hello_job);
            if (!start.ok)
                problem(start.error);
            if (!hello.ok)
                problem(hello.error);
            // Read from the uncounted start too, so a single good start off X is enough to give
            // the idle runs their pace.
            if (start.ok && !on_x) {
                figures_.rescan_delay_ms =
                    start.result.value(QStringLiteral("rescan_delay_ms")).toInt();
                figures_.poll_interval_ms =
                    start.result.value(QStringLiteral("poll_interval_ms")).toInt();
            }
            if (i == 0)
                continue;
            // Turns a field into a figure. A stamp is made relative to the spawn, so 5300 with a
            // spawn at 5000 gives 300, while CPU time counts from the start of the process
            // already. A missing field reads as 0 and becomes NaN, as does any field of a failed
            // run.
            auto value = [&](const DriverRun &run, const char *key, bool stamp) {
                if (!run.ok)
                    return nan;
                const double v = run.result.value(QLatin1String(key)).toDouble();
                return v > 0 ? (stamp ? v - run.spawn_ms : v) : nan;
            };
            const double hello_ms = value(hello, "painted_ms", true);
            const double hello_cpu_ms = value(hello, "painted_cpu_ms", false);
            frame->tool_ms << value(start, "painted_ms", true);
            frame->tool_cpu_ms << value(start, "painted_cpu_ms", false);
            ready->tool_ms << value(start, "ready_ms", true);
            ready->tool_cpu_ms << value(start, "ready_cpu_ms", false);
            // The same floor value goes into both sets, so that index i means the same pair of
            // starts in each of the four lists.
            for (bench::Pairs *p : {frame, ready}) {
                p->floor_ms << hello_ms;
                p->floor_cpu_ms << hello_cpu_ms;
            }
        }
    };
    out() << "start-up: " << config_.starts
          << " starts of the tool and of a minimal program in turn" << Qt::endl;
    run_pairs(false, &figures_.first_frame, &figures_.ready);
    if (figures_.rescan_delay_ms <= 0)
        problem(QStringLiteral("no start of the tool told its rescan delay"));
    if (display_.isEmpty())
        return;
    out() << "start-up on X: the same again on " << display_ << Qt::endl;
    run_pairs(true, &figures_.first_frame_x, &figures_.ready_x);
}

// An X server of the bench's own, on a display number it picks itself, reached only
// through its local socket.
void Bench::start_display()
{
    // A display given by the user is taken as it is. xvfb_ stays unstarted, and so stop_display
    // will not touch a server the bench did not start.
    if (!config_.display.isEmpty()) {
        display_ = config_.display;
        return;
    }
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        // A machine without Xvfb is no failure: it gets a note in place of a problem, the exit
        // code is not affected, and display_ stays empty, which makes the runs on X drop out.
        figures_.x_note = QStringLiteral("this machine has no Xvfb (Debian package xvfb).");
        return;
    }
    xvfb_.setStandardErrorFile(log_dir_ + QStringLiteral("/xvfb.log"));
    xvfb_.start(xvfb,
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                 QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("1280x1024x24")});
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    // The number may come in pieces, so it is read up to the end of its line: "9" and then "9\n"
    // make 99. The loop also ends when the server dies or after 20 seconds, and what has been read
    // then most likely fails to convert.
    while (!number.contains('\n') && xvfb_.state() != QProcess::NotRunning &&
           clock.elapsed() < 20000) {
        xvfb_.waitForReadyRead(500);
        number += xvfb_.readAllStandardOutput();
    }
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (!ok) {
        problem(QStringLiteral("Xvfb gave no display number (see logs/xvfb.log)"));
        stop_display();
        return;
    }
    display_ = QStringLiteral(":%1").arg(display);
}

void Bench::stop_display()
{
    if (xvfb_.state() == QProcess::NotRunning)
        return;
    // Asked to end before it is killed, because an X server killed outright leaves its lock file
    // and socket behind. A server that never started, or has ended by itself, was sorted out
    // above.
    xvfb_.terminate();
    if (!xvfb_.waitForFinished(10000)) {
        xvfb_.kill();
        xvfb_.waitForFinished(5000);
    }
}

// A listing as the program runs it in simulator mode, the script and everything
// it starts, on a simulated bus with one unit; in turn with it, the bare dfu-util
// listing on a virtual bus with one unit, the part no simulator can save.
void Bench::run_simulator_listings()
{
    // Lies inside the scratch directory and is deleted on return, so this unit never meets the
    // buses of the rounds.
    QTemporaryDir bare_bus(scratch_.path() + QStringLiteral("/bare_bus_XXXXXX"));
    QString error;
    if (!bare_bus.isValid() ||
        !vdfu(bare_bus.path(),
              {QStringLiteral("create"), unit_name, QStringLiteral("--flash"),
               QStringLiteral(BENCH_OLDER_FIRMWARE), QStringLiteral("--otp"), otp_path_},
              &error)) {
        problem(error.isEmpty() ? QStringLiteral("cannot create a bus") : error);
        return;
    }
    out() << "simulator: " << config_.listings << " listings" << Qt::endl;
    const QString script = QStringLiteral(BENCH_SIMULATOR_DIR "/dfu-util_simulator.sh");
    QTemporaryDir state(scratch_.path() + QStringLiteral("/simulator_XXXXXX"));
    // A folder the simulator makes itself: it may refuse one it did not make.
    const QStringList env{QStringLiteral("DFU_UTIL_SIMULATOR_STATE=") + state.path() +
                          QStringLiteral("/bus")};
    const QString log = log_dir_ + QStringLiteral("/simulator.log");
    // Creates the simulated unit in the folder the listings below are pointed at by the same
    // environment. Its cost is not counted.
    const bench::ChildEnd setup =
        bench::wait_child(bench::start_child({script, QStringLiteral("--dfu-util-command"),
                                              QStringLiteral("setup_prepared_config"),
                                              QStringLiteral("needs_upgrade")},
                                             env, QString(), log),
                          30000);
    if (!setup.exited || setup.exit_code != 0) {
        problem(QStringLiteral("the simulator did not set up a unit (see logs/simulator.log)"));
        return;
    }
    const QString listing = log_dir_ + QStringLiteral("/simulator-listing.out");
    // One pass more than asked, the first of which is not counted: 20 listings mean 21 of each
    // kind.
    for (int i = 0; i <= config_.listings; ++i) {
        const bench::Child child = bench::start_child(
            {script, QStringLiteral("--dfu-util-command"), QStringLiteral("list"),
             QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")},
            env, listing, log);
        const bench::ChildEnd end = bench::wait_child(child, 30000);
        if (!child.error.isEmpty() || !end.exited || end.exit_code != 0) {
            problem(QStringLiteral("a simulated listing failed (see logs/simulator.log)"));
            return;
        }
        const bench::ChildEnd bare = bench::wait_child(
            bench::start_child({QStringLiteral(BENCH_DFU_UTIL), QStringLiteral("-d"),
                                QStringLiteral("0483"), QStringLiteral("-l")},
                               vdfu_environment(bare_bus.path()), QString(), QString()),
            30000);
        if (!bare.exited || bare.exit_code != 0) {
            problem(QStringLiteral("a dfu-util listing on the virtual bus failed"));
            return;
        }
        // The first ones fill the file cache.
        if (i > 0) {
            // Both lists grow in the same pass, after both runs have succeeded, so entry i of one
            // was measured right beside entry i of the other. A failure returns from the function
            // and needs no NaN to hold its place.
            figures_.simulator_listing_cpu_ms << end.cpu.total_ms();
            figures_.dfu_util_listing_cpu_ms << bare.cpu.total_ms();
        }
    }
    // A listing that finds nothing can end with exit code 0 as well, and its cost would say little
    // about one with a unit, so the last output is checked for the unit.
    if (!read_all(listing).contains("Found DFU: [0483:df11]"))
        problem(QStringLiteral("the simulated listing shows no unit (see "
                               "logs/simulator-listing.out)"));
}

// `info` by the command-line front end on one unit, in turn with the dfu-util runs it
// makes, made bare: the listing, the product record read and the information block read.
void Bench::run_cli_info()
{
#ifdef BENCH_CLI
    const double nan = std::nan("");
    QString error;
    // One unit serves all the runs, since the bare runs list and read but do not write to it.
    if (!fresh_unit(info_bus_.path(), &error)) {
        problem(error);
        return;
    }
    out() << "front end's info: " << config_.starts << " runs in turn with its bare dfu-util runs"
          << Qt::endl;
    // Both sides load their libraries lazily, as a user's start does: binding every symbol at
    // load would slow the front end's start far more than a dfu-util run's.
    const QStringList env{QStringLiteral("VDFU_STATE_DIR=") + info_bus_.path(),
                          QStringLiteral("LD_LIBRARY_PATH=" BENCH_VDFU_LIBRARY_DIR)};
    const QString files = scratch_.path() + QStringLiteral("/bare_");
    const QString otp_file = files + QStringLiteral("otp.bin"),
                  info_file = files + QStringLiteral("info.bin");
    // These have to do the same work as the front end's info: one listing, one read of 512 bytes
    // and one of 2048. If info comes to read more or less, this list has to follow, or the floor
    // no longer stands for the same task.
    const QList<QStringList> bare_runs{
        {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")},
        {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("2"),
         QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U"), otp_file},
        {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
         QStringLiteral("-s"), QStringLiteral("0x08000000:2048"), QStringLiteral("-U"), info_file}};
    const QString log = log_dir_ + QStringLiteral("/cli-info.log");
    const QString cli_out = log_dir_ + QStringLiteral("/cli-info.out");
    for (int i = 0; i <= config_.starts; ++i) {
        const bench::Child cli = bench::start_child(
            {QStringLiteral(BENCH_CLI), QStringLiteral("info")}, env, cli_out, log);
        const bench::ChildEnd cli_end = bench::wait_child(cli, 60000);
        const bool cli_ok = cli.error.isEmpty() && cli_end.exited && cli_end.exit_code == 0;
        if (!cli_ok)
            problem(QStringLiteral("the front end's info failed with exit code %1 (see "
                                   "logs/cli-info.log)")
                        .arg(cli_end.exit_code));
        // -U refuses to overwrite a file.
        QFile::remove(otp_file);
        QFile::remove(info_file);
        double bare_cpu_ms = 0, bare_ms = 0;
        bool bare_ok = true;
        // The floor is the sum of the runs' own times: 100, 150 and 250 ms make 500 ms. The
        // moments between them, when the bench itself is at work, are left out. One failed run
        // spoils the sum, so bare_ok covers all three.
        for (const QStringList &args : bare_runs) {
            const bench::Child run = bench::start_child(
                QStringList{QStringLiteral(BENCH_DFU_UTIL)} + args, env, QString(), QString());
            const bench::ChildEnd end = bench::wait_child(run, 60000);
            bare_ok = bare_ok && run.error.isEmpty() && end.exited && end.exit_code == 0;
            bare_cpu_ms += end.cpu.total_ms();
            bare_ms += end.end_ms - run.start_ms;
        }
        if (!bare_ok)
            problem(QStringLiteral("a bare dfu-util run for info failed"));
        if (i == 0) // fills the file cache
            continue;
        // A side that failed puts NaN in its place, which keeps the tool's lists and the floor's
        // lists equally long and their entries paired.
        figures_.cli_info.tool_cpu_ms << (cli_ok ? cli_end.cpu.total_ms() : nan);
        figures_.cli_info.tool_ms << (cli_ok ? cli_end.end_ms - cli.start_ms : nan);
        figures_.cli_info.floor_cpu_ms << (bare_ok ? bare_cpu_ms : nan);
        figures_.cli_info.floor_ms << (bare_ok ? bare_ms : nan);
    }
    // An info that ended well but did not see the unit would be cheap for the wrong reason, so the
    // output is searched for the serial the unit was given.
    if (!read_all(cli_out).contains(unit_serial.toUtf8()))
        problem(QStringLiteral("the front end's info did not show the unit (see "
                               "logs/cli-info.out)"));
#endif
}

Bench::WatchIdle Bench::start_watch_idle(const QString &long_bus, const QString &short_bus,
                                         const QString &name, bench::IdleFigures *figures)
{
    WatchIdle watch;
#ifdef BENCH_CLI
    const int short_ms = 2000, idle_ms = config_.idle_ms;
    const QString log_dir = log_dir_;
    // A thread is needed because the sleeps up to both interrupts would hold up the rounds.
    // Everything is captured by value except the target of figures, which lies in Bench and must
    // stay untouched until finish_watch_idle has waited.
    watch.thread.reset(QThread::create(
        [problem = watch.problem, long_bus, short_bus, name, figures, short_ms, idle_ms, log_dir] {
            auto start = [&](const QString &bus, const QString &suffix) {
                return bench::start_child(
                    {QStringLiteral(BENCH_CLI), QStringLiteral("watch"), QStringLiteral("--yes")},
                    vdfu_environment(bus), QString(), log_dir + QLatin1Char('/') + name + suffix);
            };
            // Both watches start at nearly the same time and meet the same machine. With 60 s of
            // idling the short one runs for 2 s and the long one for 62 s; if they use 320 and 500
            // ms of CPU, the start cancels out and 180 ms remain for 60 s.
            const bench::Child longer = start(long_bus, QStringLiteral(".log"));
            const bench::Child shorter = start(short_bus, QStringLiteral("-short.log"));
            // Sleeps until the given time on the monotonic clock, so waiting for one watch does
            // not push back the end of the other. The earlier end has to come first in the calls
            // below, or the short run would last as long as the long one.
            auto stop = [&](const bench::Child &child, double at_ms) {
                const double left = at_ms - bench::monotonic_ms();
                if (left > 0)
                    QThread::msleep(static_cast<unsigned long>(left));
                // kill with a pid of 0 or less would reach a whole group of processes, so a child
                // that did not start must not get this far.
                if (child.pid > 0)
                    ::kill(child.pid, SIGINT);
                return bench::wait_child(child, 30000);
            };
            const bench::ChildEnd short_end = stop(shorter, shorter.start_ms + short_ms);
            const bench::ChildEnd long_end = stop(longer, longer.start_ms + short_ms + idle_ms);
            if (!longer.error.isEmpty() || !shorter.error.isEmpty() || !long_end.exited ||
                !short_end.exited) {
                *problem = QStringLiteral("%1: the front end's watch did not run as it should (see "
                                          "logs/%1.log)")
                               .arg(name);
                return;
            }
            // Its listings are not logged: the floor is held at its own rate and pace.
            figures->counted = false;
            // Uses the times at which the two really ended and not the planned ones, so a slow
            // reaction to the interrupt is counted on both sides and largely cancels.
            figures->wall_ms =
                (long_end.end_ms - longer.start_ms) - (short_end.end_ms - shorter.start_ms);
            figures->tool_cpu_ms = long_end.cpu.total_ms() - short_end.cpu.total_ms();
            figures->children_cpu_ms = 0; // in the above: its runs were waited for
        }));
    watch.thread->start();
#else
    // No thread is made in this build; finish_watch_idle then finds none to wait for and just
    // reports the text set below.
    Q_UNUSED(long_bus)
    Q_UNUSED(short_bus)
    Q_UNUSED(figures)
    *watch.problem = QStringLiteral("%1: this build has no command-line front end").arg(name);
#endif
    return watch;
}

void Bench::finish_watch_idle(WatchIdle &watch)
{
    if (watch.thread) {
        // Nothing the thread wrote, neither the figures nor the problem text, may be read before
        // this returns.
        watch.thread->wait();
        watch.thread.reset();
    }
    if (!watch.problem->isEmpty())
        problem(*watch.problem);
    watch.problem->clear();
}

#ifdef BENCH_CLI
// One upgrade by the command-line front end, then parallel_units units at once with
// `watch --parallel`, each on units of their own made afresh. Results are the
// JSON lines it prints; the watch is timed to its last result and then
// interrupted, as a user on a bench would.
Bench::CliFigures Bench::run_cli() const
{
    // Collects figures and problems locally, because this runs beside the rounds and must not call
    // problem() or touch figures_. A failure in the single upgrade or the repair lets the later
    // steps go on; units that cannot be made end the function with what it has so far.
    CliFigures f;
    const QString bus = cli_bus_.path();
    QStringList names;
    for (int i = 1; i <= bench::parallel_units; ++i)
        names << QStringLiteral("p%1").arg(i);
    // Clears the bus of every name it may ever have held before it makes the first count units, so
    // that the upgraded units of an earlier step are not met again. Removing a name that does not
    // exist fails, and that is ignored.
    auto make_units = [&](int count, QString *error) {
        QString ignored;
        for (const QString &name : names)
            vdfu(bus, {QStringLiteral("remove"), name}, &ignored);
        for (int i = 0; i < count; ++i)
            if (!vdfu(bus,
                      {QStringLiteral("create"), names[i], QStringLiteral("--flash"),
                       QStringLiteral(BENCH_OLDER_FIRMWARE), QStringLiteral("--otp"), otp_path_,
                       QStringLiteral("--timing"), config_.timing, QStringLiteral("--reconnect"),
                       QString::number(config_.reconnect_ms)},
                      error))
                return false;
        return true;
    };
    // Goes through the whole output line by line. A blank or half-received line is not valid JSON,
    // gives an empty object and is passed over, so this may be called while the process is still
    // writing.
    auto results_of = [](const QByteArray &out) {
        QStringList results;
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("result"))
                results << o.value(QStringLiteral("result")).toString();
        }
        return results;
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Splits at the first '=' and keeps any later ones in the value, so "A=b=c" becomes A with the
    // value b=c.
    for (const QString &kv : vdfu_environment(bus))
        env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    // The bench's main may have set this for itself, and the front end is meant to run as it would
    // for a user.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    auto start = [&](QProcess *p, const QStringList &args, const QString &log) {
        p->setProcessEnvironment(env);
        // With the null device as its input, the front end cannot sit waiting for an answer from
        // the terminal.
        p->setStandardInputFile(QProcess::nullDevice());
        p->setStandardErrorFile(log_dir_ + QLatin1Char('/') + log);
        p->start(QStringLiteral(BENCH_CLI),
                 QStringList{QStringLiteral("--json"), QStringLiteral("--yes")} + args);
    };
    const QStringList timeout{QStringLiteral("--timeout"), QStringLiteral("60")};

    QString error;
    if (!make_units(1, &error)) {
        f.problems << error;
        return f;
    }
    // One `upgrade` run, each JSON line stamped as it comes; the write phase runs from the
    // "writing" event to the "waiting" one.
    struct Upgrade {
        bool ended = false;
        int exit_code = -1;
        double ms = 0;
        // Stays at -1 until a "waiting" has followed a "writing"; upgraded() refuses a run that
        // never got so far.
        double write_ms = -1;
        QStringList results;
    };
    auto run_upgrade = [&](const QString &log) {
        Upgrade u;
        QProcess p;
        const double started = bench::monotonic_ms();
        start(&p, QStringList{QStringLiteral("upgrade")} + timeout, log);
        QByteArray pending, out;
        double writing_ms = -1;
        auto take = [&] {
            // A read may end in the middle of a line. What is not yet closed by a newline stays in
            // pending for the next call, so every line is parsed whole and stamped when its end
            // arrives.
            pending += p.readAllStandardOutput();
            for (int end; (end = pending.indexOf('\n')) >= 0;) {
                const QByteArray line = pending.left(end + 1);
                pending.remove(0, end + 1);
                out += line;
                const QString event = QJsonDocument::fromJson(line)
                                          .object()
                                          .value(QStringLiteral("event"))
                                          .toString();
                // The first "writing" starts the clock, and the first "waiting" after it stops it.
                // A "waiting" that comes before any write, while no unit is there yet, is passed
                // over because writing_ms is still negative.
                if (event == QLatin1String("writing") && writing_ms < 0)
                    writing_ms = bench::monotonic_ms();
                if (event == QLatin1String("waiting") && writing_ms >= 0 && u.write_ms < 0)
                    u.write_ms = bench::monotonic_ms() - writing_ms;
            }
        };
        while (p.state() != QProcess::NotRunning &&
               bench::monotonic_ms() - started < cycle_limit_ms) {
            // Returns as soon as there is output, so the stamps are not rounded to half seconds;
            // the 500 ms limit just sees to it that the end of the process and the time limit are
            // noticed.
            p.waitForReadyRead(500);
            take();
        }
        u.ended = p.state() == QProcess::NotRunning || p.waitForFinished(1000);
        u.ms = bench::monotonic_ms() - started;
        // What the process wrote shortly before it ended may still be in the pipe, its result line
        // among it. The total time has been taken by then, so reading it costs nothing in the
        // figure.
        take();
        if (!u.ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        u.exit_code = p.exitCode();
        u.results = results_of(out);
        return u;
    };
    // Asks for an end, exit code 0, a measured write and exactly one result that reads "upgraded".
    // Two results, even two good ones, count as a failure, as there was one unit to upgrade.
    auto upgraded = [&](const Upgrade &u, const QString &what, const QString &log) {
        if (!u.ended) {
            f.problems << QStringLiteral("the front end's %1 did not end").arg(what);
            return false;
        }
        if (u.exit_code != 0 || u.results != QStringList{QStringLiteral("upgraded")} ||
            u.write_ms <= 0) {
            f.problems << QStringLiteral("the front end's %1 ended with exit code %2 and results "
                                         "\"%3\" (see logs/%4)")
                              .arg(what)
                              .arg(u.exit_code)
                              .arg(u.results.join(QStringLiteral(", ")), log);
            return false;
        }
        return true;
    };

    const Upgrade single = run_upgrade(QStringLiteral("cli-one.log"));
    if (upgraded(single, QStringLiteral("single upgrade"), QStringLiteral("cli-one.log"))) {
        f.single_ms << single.ms;
        f.full_write_ms << single.write_ms;
    }

    // A unit of the carried revision whose flash differs in one 128 KB sector: the write
    // offered after the read-back repairs that sector and the one with the information block.
    QByteArray damaged = read_all(QStringLiteral(BENCH_FIRMWARE));
    const QString damaged_path = scratch_.path() + QStringLiteral("/one_sector_differs.bin");
    // The size is checked first, so the byte at the offset exists. Inverting it makes it differ
    // whatever it was: 0x12 becomes 0xED. The offset 0x30000 lies at 0x08030000 in flash, inside
    // the sector from 0x08020000 to 0x0803FFFF, so one sector is touched.
    if (damaged.size() <= repair_offset ||
        !write_all(
            damaged_path,
            damaged.replace(repair_offset, 1, QByteArray(1, char(~damaged.at(repair_offset)))))) {
        f.problems << QStringLiteral("cannot make the image that differs in one sector");
    } else {
        QString ignored;
        for (const QString &name : names)
            vdfu(bus, {QStringLiteral("remove"), name}, &ignored);
        // make_units cannot be used here, as it fills the flash with the older firmware; this unit
        // has to carry the damaged image.
        if (!vdfu(bus,
                  {QStringLiteral("create"), names[0], QStringLiteral("--flash"), damaged_path,
                   QStringLiteral("--otp"), otp_path_, QStringLiteral("--timing"), config_.timing,
                   QStringLiteral("--reconnect"), QString::number(config_.reconnect_ms)},
                  &error)) {
            f.problems << error;
        } else {
            const Upgrade repair = run_upgrade(QStringLiteral("cli-repair.log"));
            // The write time alone is kept, to stand beside that of the full write. The length of
            // the whole run would mostly show the read-back that comes before the repair.
            if (upgraded(repair, QStringLiteral("repair"), QStringLiteral("cli-repair.log")))
                f.repair_write_ms << repair.write_ms;
        }
    }

    if (!make_units(bench::parallel_units, &error)) {
        f.problems << error;
        return f;
    }
    QProcess watch;
    const double watch_start = bench::monotonic_ms();
    start(&watch,
          QStringList{QStringLiteral("watch"), QStringLiteral("--parallel"),
                      QString::number(bench::parallel_units)} +
              timeout,
          QStringLiteral("cli-parallel.log"));
    QByteArray out;
    QStringList results;
    double all_ms = 0;
    // Leaves when there are as many results as units, when the watch ends by itself or when the
    // time limit passes. In the last two cases all_ms stays 0, which the check at the end takes
    // for a failure.
    while (results.size() < names.size() && watch.state() != QProcess::NotRunning &&
           bench::monotonic_ms() - watch_start < cycle_limit_ms) {
        watch.waitForReadyRead(1000);
        out += watch.readAllStandardOutput();
        // Counted anew from the whole output each time, so a line that came in two reads is
        // counted once, as soon as it is complete.
        results = results_of(out);
        if (results.size() >= names.size())
            all_ms = bench::monotonic_ms() - watch_start;
    }
    // The watch goes on waiting for further units after its last result, so it has to be
    // interrupted. The time was taken before, and how long it needs to end is not in the figure.
    if (watch.state() != QProcess::NotRunning)
        ::kill(pid_t(watch.processId()), SIGINT);
    if (!watch.waitForFinished(60000)) {
        watch.kill();
        watch.waitForFinished(5000);
    }
    // Every unit has to be reported as upgraded. One failure among them makes the time useless for
    // a comparison, so no figure is given then.
    if (results.size() != names.size() ||
        results.count(QStringLiteral("upgraded")) != names.size() || all_ms <= 0)
        f.problems << QStringLiteral("watch --parallel %1 gave the results \"%2\" (see "
                                     "logs/cli-parallel.log)")
                          .arg(bench::parallel_units)
                          .arg(results.join(QStringLiteral(", ")));
    else
        f.parallel_ms << all_ms;
    return f;
}
#endif

// The front end's runs mostly wait for the bootloader, like the rounds beside
// which they run.
void Bench::start_parallel()
{
#ifdef BENCH_CLI
    if (!cli_bus_.isValid()) {
        problem(QStringLiteral("cannot create a bus for the command-line front end"));
        return;
    }
    out() << "command-line front end: one upgrade, then " << bench::parallel_units
          << " units at once, beside the rounds" << Qt::endl;
    // The thread's function writes cli_figures_ when run_cli returns and otherwise just reads
    // members the main thread does not change in the meantime.
    cli_thread_.reset(QThread::create([this] { cli_figures_ = run_cli(); }));
    cli_thread_->start();
#else
    figures_.parallel_note =
        QStringLiteral("this build has no command-line front end that upgrades several units "
                       "at once.");
#endif
}

void Bench::finish_parallel()
{
    if (!cli_thread_)
        return;
    // Has to come before the copies below: until the thread has ended, cli_figures_ may be written
    // at any moment.
    cli_thread_->wait();
    cli_thread_.reset();
    figures_.parallel_ms = cli_figures_.parallel_ms;
    figures_.single_ms = cli_figures_.single_ms;
    figures_.full_write_ms = cli_figures_.full_write_ms;
    figures_.repair_write_ms = cli_figures_.repair_write_ms;
    // The problems gathered in the thread are reported here, on the main thread, where problem()
    // may be called.
    for (const QString &p : cli_figures_.problems)
        problem(p);
    out() << "command-line front end: "
          << (figures_.single_ms.isEmpty()
                  ? QStringLiteral("no single upgrade")
                  : QString::number(figures_.single_ms.first() / 1000.0, 'f', 2) +
                        QStringLiteral(" s for one"))
          << ", "
          << (figures_.parallel_ms.isEmpty()
                  ? QStringLiteral("no parallel upgrade")
                  : QString::number(figures_.parallel_ms.first() / 1000.0, 'f', 2) +
                        QStringLiteral(" s for %1 at once").arg(bench::parallel_units))
          << Qt::endl;
}

// The round whose figure is nearest to the median stands for all.
int representative(const QVector<double> &values)
{
    // With an even number of rounds the median can lie between two of them, so the nearest is
    // looked for and not an equal one. For 75, 90 and 78 it is 78, and the index is 2.
    const double m = bench::median(values);
    // Stays at -1 for an empty list, which callers have to check before they use it as an index.
    // Of two equally near rounds the earlier one wins, because the comparison is strict.
    int best = -1;
    for (int i = 0; i < values.size(); ++i)
        if (best < 0 || std::abs(values[i] - m) < std::abs(values[best] - m))
            best = i;
    return best;
}

bool Bench::write_outputs()
{
    // Either index is -1 when no run of that kind succeeded; its timeline then stays empty while
    // the outputs are still written.
    const int ti = representative(figures_.tool_ms), pi = representative(figures_.plain_ms);
    if (ti >= 0)
        figures_.tool_phases = tool_phases_[ti];
    if (pi >= 0)
        figures_.plain_runs = plain_runs_[pi];

    const bench::Summary summary = bench::summarise(figures_);
    const QString png = QStringLiteral("timeline.png");
    const QImage image = bench::draw_timeline(
        bench::around_pivot({{QStringLiteral("tool"), figures_.tool_phases},
                             {QStringLiteral("plain script"), figures_.plain_runs}},
                            QStringLiteral("write"), QStringLiteral("cycle")),
        QStringLiteral("One upgrade cycle on the virtual bootloader (%1 timing)")
            .arg(figures_.timing));
    bool ok = image.save(config_.out_dir + QLatin1Char('/') + png);
    // Noted before the report is made, so that the list of problems given to it holds this one
    // too.
    if (!ok)
        problem(QStringLiteral("cannot write %1").arg(png));
    const QString report = bench::markdown_report(figures_, summary, png);
    // ok stands last in the condition, so an earlier failure does not keep this file from being
    // written; the same goes for the next one.
    ok = write_all(config_.out_dir + QStringLiteral("/report.md"), report.toUtf8()) && ok;
    ok = write_all(config_.out_dir + QStringLiteral("/figures.json"),
                   QJsonDocument(bench::figures_json(figures_, summary)).toJson()) &&
         ok;
    out() << Qt::endl << bench::console_table(summary) << Qt::endl;
    out() << "Report: " << QDir(config_.out_dir).absoluteFilePath(QStringLiteral("report.md"))
          << Qt::endl;
    // Files that were written in full are not enough: any problem noted on the way makes the bench
    // fail as a whole.
    return ok && figures_.problems.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    // The timeline is drawn without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime directory and says so in every log without one;
    // the drivers inherit it.
    QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/updater_bench_runtime_XXXXXX"));
    // The directory belongs to a local of main, so it exists until all the drivers have ended and
    // is deleted when main returns. Qt reads both variables while the application object is built,
    // which is why they are set above it.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("out"), QStringLiteral("Directory for report.md, timeline.png and logs."),
         QStringLiteral("dir")},
        {QStringLiteral("rounds"), QStringLiteral("Upgrade cycles of each kind (default 5)."),
         QStringLiteral("n"), QStringLiteral("5")},
        {QStringLiteral("idle-s"), QStringLiteral("Seconds without a unit (default 60)."),
         QStringLiteral("s"), QStringLiteral("60")},
        {QStringLiteral("starts"),
         QStringLiteral("Pairs of starts of the tool and of its floor (default 30, the least "
                        "that gives a verdict)."),
         QStringLiteral("n"), QString::number(bench::min_pairs)},
        {QStringLiteral("display"),
         QStringLiteral("X display for the figures on X, instead of an Xvfb of the bench's own."),
         QStringLiteral("display")},
        {QStringLiteral("listings"), QStringLiteral("Listings in simulator mode (default 20)."),
         QStringLiteral("n"), QStringLiteral("20")},
        {QStringLiteral("timing"),
         QStringLiteral("Timing of the virtual bootloader: realistic or fast."),
         QStringLiteral("mode"), QStringLiteral("realistic")},
        {QStringLiteral("reconnect-ms"),
         QStringLiteral("Delay before the unit is listed again after the write."),
         QStringLiteral("ms"), QStringLiteral("1")},
        {QStringLiteral("sequential"), QStringLiteral("Alternate the tool's and the plain script's "
                                                      "cycles instead of running each pair at once "
                                                      "(takes twice as long).")},
    });
    // Ends the process by itself for --help and for an unknown option, so the checks below see
    // options that are at least known.
    parser.process(app);

    Config config;
    // toInt gives 0 for text that is no number. The flags tell that apart from a real 0, and the
    // lower bounds refuse both.
    bool ok_rounds = false, ok_idle = false, ok_starts = false, ok_listings = false,
         ok_reconnect = false;
    config.out_dir = parser.value(QStringLiteral("out"));
    config.rounds = parser.value(QStringLiteral("rounds")).toInt(&ok_rounds);
    config.idle_ms = parser.value(QStringLiteral("idle-s")).toInt(&ok_idle) * 1000;
    config.starts = parser.value(QStringLiteral("starts")).toInt(&ok_starts);
    config.listings = parser.value(QStringLiteral("listings")).toInt(&ok_listings);
    config.timing = parser.value(QStringLiteral("timing"));
    config.reconnect_ms = parser.value(QStringLiteral("reconnect-ms")).toInt(&ok_reconnect);
    config.sequential = parser.isSet(QStringLiteral("sequential"));
    config.display = parser.value(QStringLiteral("display"));
    // Each count has to be at least 1 and the idle time at least one second, because the idle
    // floors take whole seconds. A single start is accepted here, although the help text asks for
    // more before there is a verdict.
    if (config.out_dir.isEmpty() || !ok_rounds || config.rounds < 1 || !ok_idle ||
        config.idle_ms < 1000 || !ok_starts || config.starts < 1 || !ok_listings ||
        config.listings < 1 || !ok_reconnect || config.reconnect_ms < 1 ||
        (config.timing != QLatin1String("realistic") && config.timing != QLatin1String("fast"))) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 64;
    }

    Bench bench_run(config);
    if (!bench_run.prepare())
        return 1;
    // The order matters. The display has to be there for the start-ups on X and for the cycle on X
    // in the first round, and the start-ups give the idle runs their rescan delay. The start-ups,
    // the simulator and info run with nothing beside them, since they measure short CPU times. The
    // front end's upgrades begin just before the rounds, overlap them and are joined after them,
    // and the outputs come last, when no thread is left.
    bench_run.start_display();
    bench_run.run_startups();
    bench_run.run_simulator_listings();
    bench_run.run_cli_info();
    bench_run.start_parallel();
    bench_run.run_rounds();
    bench_run.finish_parallel();
    bench_run.stop_display();
    return bench_run.write_outputs() ? 0 : 1;
}
