// updater-bench: measures what the tool costs beside dfu-util on the virtual
// bootloader and writes report.md and timeline.png into the output directory.
//
// usage: updater-bench --out DIR [--rounds N] [--idle-s S] [--starts N]
//                      [--timing fast|realistic] [--reconnect-ms MS]
#include "bench_measure.h"
#include "bench_report.h"
#include "bench_timeline.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <QThread>

#include <cmath>
#include <cstdio>

namespace
{

const QString unit_name = QStringLiteral("bench");
const QString unit_serial = QStringLiteral("3276365C3433");
constexpr int product_type = 0x8C; // the product of the carried image

QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

struct Config {
    QString out_dir;
    int rounds = 5;
    int idle_ms = 60000;
    int starts = 10;
    QString timing = QStringLiteral("realistic");
    int reconnect_ms = 1;
};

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

QString machine_description()
{
    QString cpu;
    for (const QByteArray &line : read_all(QStringLiteral("/proc/cpuinfo")).split('\n'))
        if (line.startsWith("model name")) {
            cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
            break;
        }
    return QStringLiteral("%1 (%2 logical CPUs), %3, kernel %4, Qt %5")
        .arg(cpu.isEmpty() ? QSysInfo::currentCpuArchitecture() : cpu)
        .arg(QThread::idealThreadCount())
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(), QString::fromLatin1(qVersion()));
}

class Bench
{
public:
    explicit Bench(const Config &config) : config_(config) {}

    bool prepare();
    void run_rounds();
    void run_idle();
    void run_startups();
    bool write_outputs();

private:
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

    bool vdfu(const QStringList &args, QString *error) const;
    bool fresh_unit(bool plugged, QString *error) const;
    DriverRun run_driver(const QString &mode, const QString &name, const QStringList &extra, int limit_ms);
    PlainRun run_plain(const QString &name);
    void problem(const QString &text);

    Config config_;
    QTemporaryDir bus_{QDir::tempPath() + QStringLiteral("/updater_bench_bus_XXXXXX")};
    QTemporaryDir scratch_{QDir::tempPath() + QStringLiteral("/updater_bench_XXXXXX")};
    QString log_dir_;
    QString otp_path_;
    bench::Figures figures_;
    // Timelines of the successful rounds, beside their figures, to draw the one nearest the median.
    QVector<QVector<bench::Span>> tool_phases_;
    QVector<QVector<bench::Span>> plain_runs_;
};

void Bench::problem(const QString &text)
{
    figures_.problems << text;
    out() << "bench: " << text << Qt::endl;
}

bool Bench::vdfu(const QStringList &args, QString *error) const
{
    QProcess p;
    p.start(QStringLiteral(BENCH_VDFU_TOOL), QStringList{QStringLiteral("-C"), bus_.path()} + args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("vdfu %1 failed: %2").arg(args.join(QLatin1Char(' ')),
                                                          QString::fromUtf8(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

// Every run starts from the same unit: older firmware, the product's OTP record.
bool Bench::fresh_unit(bool plugged, QString *error) const
{
    QString ignored;
    vdfu({QStringLiteral("remove"), unit_name}, &ignored);
    QStringList args{QStringLiteral("create"), unit_name, QStringLiteral("--serial"), unit_serial,
                     QStringLiteral("--flash"), QStringLiteral(BENCH_OLDER_FIRMWARE), QStringLiteral("--otp"),
                     otp_path_, QStringLiteral("--timing"), config_.timing, QStringLiteral("--reconnect"),
                     QString::number(config_.reconnect_ms)};
    if (!plugged)
        args << QStringLiteral("--unplugged");
    return vdfu(args, error);
}

bool Bench::prepare()
{
    if (!bus_.isValid() || !scratch_.isValid()) {
        out() << "bench: cannot create temporary directories" << Qt::endl;
        return false;
    }
    if (!QDir().mkpath(config_.out_dir) || !QDir().mkpath(config_.out_dir + QStringLiteral("/logs"))) {
        out() << "bench: cannot create " << config_.out_dir << Qt::endl;
        return false;
    }
    log_dir_ = config_.out_dir + QStringLiteral("/logs");
    // One product record at the start of the OTP area, the rest erased.
    QByteArray otp(512, char(0xFF));
    otp.replace(0, 16, QByteArray::fromHex("11472301") + char(product_type) +
                           QByteArray::fromHex("ffffff0102030405060708"));
    otp_path_ = scratch_.path() + QStringLiteral("/otp.bin");
    if (!write_all(otp_path_, otp)) {
        out() << "bench: cannot write " << otp_path_ << Qt::endl;
        return false;
    }
    figures_.date = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
    figures_.machine = machine_description();
    figures_.timing = config_.timing;
    return true;
}

Bench::DriverRun Bench::run_driver(const QString &mode, const QString &name, const QStringList &extra,
                                   int limit_ms)
{
    DriverRun run;
    const QString result_path = scratch_.path() + QLatin1Char('/') + name + QStringLiteral(".json");
    QFile::remove(result_path);
    run.log_path = log_dir_ + QLatin1Char('/') + name + QStringLiteral(".log");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VDFU_STATE_DIR"), bus_.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QLatin1String(bench::log_message_pattern));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(run.log_path);
    p.setStandardOutputFile(log_dir_ + QLatin1Char('/') + name + QStringLiteral(".out"));
    const QStringList args = QStringList{QStringLiteral("--mode"), mode, QStringLiteral("--result"), result_path,
                                         QStringLiteral("--limit-ms"), QString::number(limit_ms),
                                         QStringLiteral("--child-env"),
                                         QStringLiteral("LD_LIBRARY_PATH=" BENCH_VDFU_LIBRARY_DIR),
                                         QStringLiteral("--child-env"), QStringLiteral("LD_BIND_NOW=1")} +
                             extra;
    run.spawn_ms = bench::monotonic_ms();
    p.start(QStringLiteral(BENCH_DRIVER), args);
    // The driver ends itself at limit_ms; the program's shutdown takes a few seconds more.
    if (!p.waitForFinished(limit_ms + 60000)) {
        p.kill();
        p.waitForFinished(5000);
        run.error = QStringLiteral("%1 did not end").arg(name);
        return run;
    }
    run.result = QJsonDocument::fromJson(read_all(result_path)).object();
    if (run.result.isEmpty()) {
        run.error = QStringLiteral("%1 left no result (exit code %2, see logs/%1.log)").arg(name).arg(p.exitCode());
        return run;
    }
    run.ok = run.result.value(QStringLiteral("ok")).toBool();
    if (!run.ok)
        run.error = QStringLiteral("%1: %2").arg(name, run.result.value(QStringLiteral("error")).toString());
    return run;
}

Bench::PlainRun Bench::run_plain(const QString &name)
{
    PlainRun run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VDFU_STATE_DIR"), bus_.path());
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(BENCH_VDFU_LIBRARY_DIR));
    env.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
    QTemporaryDir work(scratch_.path() + QStringLiteral("/plain_XXXXXX"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(log_dir_ + QLatin1Char('/') + name + QStringLiteral(".log"));
    const double start = bench::monotonic_ms();
    p.start(QStringLiteral("bash"), {QStringLiteral(BENCH_PLAIN_SCRIPT), QStringLiteral(BENCH_DFU_UTIL), work.path(),
                                     QStringLiteral(BENCH_FIRMWARE)});
    const bool ended = p.waitForFinished(600000);
    run.ms = bench::monotonic_ms() - start;
    run.output = QString::fromUtf8(p.readAllStandardOutput());
    write_all(log_dir_ + QLatin1Char('/') + name + QStringLiteral(".out"), run.output.toUtf8());
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
        run.error = QStringLiteral("%1 did not end").arg(name);
    } else if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        run.error = QStringLiteral("%1 failed with exit code %2 (see logs/%1.log)").arg(name).arg(p.exitCode());
    } else {
        run.ok = true;
    }
    return run;
}

void Bench::run_rounds()
{
    for (int round = 1; round <= config_.rounds; ++round) {
        QString error;
        out() << "round " << round << "/" << config_.rounds << ": " << Qt::flush;

        if (!fresh_unit(true, &error)) {
            problem(error);
            return;
        }
        const QString tool_name = QStringLiteral("tool-%1").arg(round);
        const DriverRun tool = run_driver(QStringLiteral("cycle"), tool_name, {}, 600000);
        if (tool.ok) {
            const double done = tool.result.value(QStringLiteral("done_ms")).toDouble();
            figures_.tool_ms << done - tool.spawn_ms;
            figures_.peak_rss_kib << tool.result.value(QStringLiteral("peak_rss_kib")).toDouble();
            figures_.rescan_delay_ms = tool.result.value(QStringLiteral("rescan_delay_ms")).toInt();
            figures_.poll_interval_ms = tool.result.value(QStringLiteral("poll_interval_ms")).toInt();
            QVector<bench::LogLine> lines = bench::parse_log(QString::fromUtf8(read_all(tool.log_path)));
            bench::unwrap_stamps(&lines, tool.spawn_ms);
            lines.prepend({tool.spawn_ms, QLatin1String(bench::process_started_line)});
            QString missing;
            const QVector<bench::Span> phases = bench::phases_from_log(lines, bench::upgrade_markers(), &missing);
            if (!missing.isEmpty())
                problem(QStringLiteral("%1: the log shows no beginning of the phase \"%2\"").arg(tool_name, missing));
            tool_phases_ << bench::shifted(phases, tool.spawn_ms);
            const qint64 carried = tool.result.value(QStringLiteral("firmware_size")).toVariant().toLongLong();
            if (carried != QFileInfo(QStringLiteral(BENCH_FIRMWARE)).size())
                problem(QStringLiteral("%1: the tool carries an image of %2 bytes, the plain script writes one of %3")
                            .arg(tool_name)
                            .arg(carried)
                            .arg(QFileInfo(QStringLiteral(BENCH_FIRMWARE)).size()));
            out() << "tool " << QString::number(figures_.tool_ms.last() / 1000.0, 'f', 2) << " s, " << Qt::flush;
        } else {
            problem(tool.error);
        }

        if (!fresh_unit(true, &error)) {
            problem(error);
            return;
        }
        const QString plain_name = QStringLiteral("plain-%1").arg(round);
        const PlainRun plain = run_plain(plain_name);
        if (plain.ok) {
            figures_.plain_ms << plain.ms;
            const QVector<bench::Span> runs = bench::spans_from_plain_cycle(plain.output);
            plain_runs_ << (runs.isEmpty() ? runs : bench::shifted(runs, runs.first().start_ms));
            out() << "plain script " << QString::number(plain.ms / 1000.0, 'f', 2) << " s" << Qt::endl;
        } else {
            problem(plain.error);
            out() << Qt::endl;
        }
    }
}

void Bench::run_idle()
{
    QString error;
    if (!fresh_unit(false, &error)) {
        problem(error);
        return;
    }
    out() << "idle: " << config_.idle_ms / 1000 << " s without a unit" << Qt::endl;
    const DriverRun idle = run_driver(QStringLiteral("idle"), QStringLiteral("idle"),
                                      {QStringLiteral("--idle-ms"), QString::number(config_.idle_ms)},
                                      config_.idle_ms + 60000);
    if (!idle.ok) {
        problem(idle.error);
        return;
    }
    figures_.idle_wall_ms = idle.result.value(QStringLiteral("idle_wall_ms")).toDouble();
    figures_.idle_tool_cpu_ms = idle.result.value(QStringLiteral("idle_tool_cpu_ms")).toDouble();
    figures_.idle_children_cpu_ms = idle.result.value(QStringLiteral("idle_children_cpu_ms")).toDouble();
    figures_.idle_listings = idle.result.value(QStringLiteral("idle_listings")).toInt();
}

void Bench::run_startups()
{
    out() << "start-up: " << config_.starts << " starts" << Qt::endl;
    for (int i = 1; i <= config_.starts; ++i) {
        const DriverRun start = run_driver(QStringLiteral("startup"), QStringLiteral("startup-%1").arg(i), {}, 30000);
        if (!start.ok) {
            problem(start.error);
            continue;
        }
        figures_.startup_ms << start.result.value(QStringLiteral("shown_ms")).toDouble() - start.spawn_ms;
    }
}

// The round whose figure is nearest to the median stands for all.
int representative(const QVector<double> &values)
{
    const double m = bench::median(values);
    int best = -1;
    for (int i = 0; i < values.size(); ++i)
        if (best < 0 || std::abs(values[i] - m) < std::abs(values[best] - m))
            best = i;
    return best;
}

bool Bench::write_outputs()
{
    const int ti = representative(figures_.tool_ms), pi = representative(figures_.plain_ms);
    if (ti >= 0)
        figures_.tool_phases = tool_phases_[ti];
    if (pi >= 0)
        figures_.plain_runs = plain_runs_[pi];

    const bench::Summary summary = bench::summarise(figures_);
    const QString png = QStringLiteral("timeline.png");
    const QImage image = bench::draw_timeline(
        {{QStringLiteral("tool"), figures_.tool_phases}, {QStringLiteral("plain script"), figures_.plain_runs}},
        QStringLiteral("One upgrade cycle (%1 timing), time from start").arg(figures_.timing));
    bool ok = image.save(config_.out_dir + QLatin1Char('/') + png);
    if (!ok)
        problem(QStringLiteral("cannot write %1").arg(png));
    const QString report = bench::markdown_report(figures_, summary, png);
    ok = write_all(config_.out_dir + QStringLiteral("/report.md"), report.toUtf8()) && ok;
    out() << Qt::endl << bench::console_table(summary) << Qt::endl;
    out() << "Report: " << QDir(config_.out_dir).absoluteFilePath(QStringLiteral("report.md")) << Qt::endl;
    return ok && figures_.problems.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    // The timeline is drawn without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("out"), QStringLiteral("Directory for report.md, timeline.png and logs."),
         QStringLiteral("dir")},
        {QStringLiteral("rounds"), QStringLiteral("Upgrade cycles of each kind (default 5)."), QStringLiteral("n"),
         QStringLiteral("5")},
        {QStringLiteral("idle-s"), QStringLiteral("Seconds without a unit (default 60)."), QStringLiteral("s"),
         QStringLiteral("60")},
        {QStringLiteral("starts"), QStringLiteral("Starts for the start-up time (default 10)."), QStringLiteral("n"),
         QStringLiteral("10")},
        {QStringLiteral("timing"), QStringLiteral("Timing of the virtual bootloader: realistic or fast."),
         QStringLiteral("mode"), QStringLiteral("realistic")},
        {QStringLiteral("reconnect-ms"), QStringLiteral("Delay before the unit is listed again after the write."),
         QStringLiteral("ms"), QStringLiteral("1")},
    });
    parser.process(app);

    Config config;
    bool ok_rounds = false, ok_idle = false, ok_starts = false, ok_reconnect = false;
    config.out_dir = parser.value(QStringLiteral("out"));
    config.rounds = parser.value(QStringLiteral("rounds")).toInt(&ok_rounds);
    config.idle_ms = parser.value(QStringLiteral("idle-s")).toInt(&ok_idle) * 1000;
    config.starts = parser.value(QStringLiteral("starts")).toInt(&ok_starts);
    config.timing = parser.value(QStringLiteral("timing"));
    config.reconnect_ms = parser.value(QStringLiteral("reconnect-ms")).toInt(&ok_reconnect);
    if (config.out_dir.isEmpty() || !ok_rounds || config.rounds < 1 || !ok_idle || config.idle_ms < 1000 ||
        !ok_starts || config.starts < 1 || !ok_reconnect || config.reconnect_ms < 1 ||
        (config.timing != QLatin1String("realistic") && config.timing != QLatin1String("fast"))) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 64;
    }

    Bench bench_run(config);
    if (!bench_run.prepare())
        return 1;
    bench_run.run_rounds();
    bench_run.run_idle();
    bench_run.run_startups();
    return bench_run.write_outputs() ? 0 : 1;
}
