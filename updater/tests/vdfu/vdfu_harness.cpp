#include "vdfu_harness.h"

#include "device/otp_record.h"
#include "firmware_image.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace vdfu_harness
{

QString library_dir()
{
    return QStringLiteral(VDFU_LIBRARY_DIR);
}
QString tool_path()
{
    return QStringLiteral(VDFU_TOOL);
}
QString dfu_util_path()
{
    return QStringLiteral(VDFU_DFU_UTIL);
}
QString test_dfu_util_path()
{
    return QStringLiteral(VDFU_TEST_DFU_UTIL);
}
QString firmware_path(const QString &file_name)
{
    return QStringLiteral(VDFU_FIRMWARE_DIR "/") + file_name;
}

// QTemporaryDir replaces the XXXXXX with a unique suffix and deletes the directory when the Bus is
// destroyed; valid() tells whether it could be made.
Bus::Bus() : dir_(QDir::tempPath() + QStringLiteral("/vdfu_bus_XXXXXX")) {}

// Blocks until the child ends. A child that did not start leaves the Run at its defaults; one that
// timed out keeps -1 but returns the output it had written so far.
Run Bus::run(const QString &program, const QStringList &args, int timeout_ms,
             const QString &working_dir) const
{
    Run r;
    QProcess p;
    p.setProcessEnvironment(environment());
    if (!working_dir.isEmpty())
        p.setWorkingDirectory(working_dir);
    p.start(program, args);
    // Starting has its own 10 s limit, which does not count against timeout_ms.
    if (!p.waitForStarted(10000))
        return r;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        // Waits for the killed child to be gone, so that its last output can be read and the
        // QProcess is not destroyed while running.
        p.waitForFinished(5000);
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

Run Bus::tool(const QStringList &args) const
{
    return run(tool_path(), QStringList{QStringLiteral("-C"), dir()} + args, 30000, QString());
}

bool Bus::tool_ok(const QStringList &args) const
{
    Run r = tool(args);
    if (r.exit_code != 0)
        qWarning("vdfu %s failed: %s", qPrintable(args.join(' ')), r.err.constData());
    return r.exit_code == 0;
}

bool Bus::create(const UnitSetup &unit) const
{
    QStringList args{QStringLiteral("create"),
                     unit.name,
                     QStringLiteral("--timing"),
                     unit.timing,
                     QStringLiteral("--reconnect"),
                     unit.reconnect_ms < 0 ? QStringLiteral("never")
                                           : QString::number(unit.reconnect_ms)};
    if (!unit.serial.isEmpty())
        args << QStringLiteral("--serial") << unit.serial;
    if (!unit.plugged)
        args << QStringLiteral("--unplugged");
    // Must outlive the tool_ok() call below: the tool is given paths into this directory, which
    // vanishes when create() returns.
    QTemporaryDir scratch;
    if (!unit.flash.isEmpty()) {
        QString path = scratch.path() + QStringLiteral("/flash.bin");
        if (!write_file(path, unit.flash))
            return false;
        args << QStringLiteral("--flash") << path;
    }
    if (!unit.otp.isEmpty()) {
        QString path = scratch.path() + QStringLiteral("/otp.bin");
        if (!write_file(path, unit.otp))
            return false;
        args << QStringLiteral("--otp") << path;
    }
    return tool_ok(args);
}

// A failed dump gives an empty array, even if part of the memory was printed.
QByteArray Bus::flash(const QString &unit, int size) const
{
    Run r = tool({QStringLiteral("dump"), unit, QStringLiteral("flash"), QStringLiteral("--size"),
                  QString::number(size)});
    return r.exit_code == 0 ? r.out : QByteArray();
}

QByteArray Bus::otp(const QString &unit) const
{
    Run r = tool({QStringLiteral("dump"), unit, QStringLiteral("otp")});
    return r.exit_code == 0 ? r.out : QByteArray();
}

QMap<QString, QString> Bus::state(const QString &unit) const
{
    QMap<QString, QString> values;
    Run r = tool({QStringLiteral("show"), unit});
    for (const QByteArray &line : r.out.split('\n')) {
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without a key
        // are skipped, and a repeated key keeps its last value.
        int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return values;
}

bool Bus::plugged(const QString &unit) const
{
    // The listing brings back units whose reconnect delay has passed.
    Run r = tool({QStringLiteral("list")});
    // The space after the name keeps "unit1" from matching "unit10", and the spaces around
    // "plugged" keep "unplugged" from matching. A unit that is not listed counts as not plugged.
    for (const QByteArray &line : r.out.split('\n'))
        if (line.startsWith(unit.toUtf8() + ' '))
            return line.contains(" plugged ");
    return false;
}

bool Bus::written(const QString &unit) const
{
    // False needs both counters to read exactly "0"; a missing counter compares as an empty string
    // and so counts as written.
    const QMap<QString, QString> st = state(unit);
    return st.value(QStringLiteral("bytes_programmed")) != QLatin1String("0") ||
           st.value(QStringLiteral("sectors_erased")) != QLatin1String("0");
}

QProcessEnvironment Bus::environment(QProcessEnvironment base) const
{
    QString path = library_dir();
    if (base.contains(QStringLiteral("LD_LIBRARY_PATH")) &&
        !base.value(QStringLiteral("LD_LIBRARY_PATH")).isEmpty())
        path += QLatin1Char(':') + base.value(QStringLiteral("LD_LIBRARY_PATH"));
    base.insert(QStringLiteral("LD_LIBRARY_PATH"), path);
    // A function the stand-in lacks fails at start instead of at first use.
    base.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
    base.insert(QStringLiteral("VDFU_STATE_DIR"), dir());
    // A sanitizer build's stand-in needs its runtimes in the uninstrumented dfu-util,
    // whose own leaks are not ours to report.
    const QString preload = QStringLiteral(VDFU_PRELOAD);
    if (!preload.isEmpty()) {
        const QString more = base.value(QStringLiteral("LD_PRELOAD"));
        base.insert(QStringLiteral("LD_PRELOAD"),
                    more.isEmpty() ? preload : preload + QLatin1Char(' ') + more);
        // Appended last because a later sanitizer option overrides an earlier one.
        const QString options = base.value(QStringLiteral("ASAN_OPTIONS"));
        base.insert(QStringLiteral("ASAN_OPTIONS"),
                    options.isEmpty() ? QStringLiteral("detect_leaks=0")
                                      : options + QStringLiteral(":detect_leaks=0"));
    }
    return base;
}

void Bus::export_environment() const
{
    // The names below must match those environment() sets. As it starts from the process
    // environment by default, after an export later children see the library directory twice in
    // LD_LIBRARY_PATH.
    const QProcessEnvironment env = environment();
    for (const char *name :
         {"LD_LIBRARY_PATH", "LD_BIND_NOW", "VDFU_STATE_DIR", "LD_PRELOAD", "ASAN_OPTIONS"})
        if (env.contains(QLatin1String(name)))
            qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
}

Run Bus::dfu_util(const QStringList &args, int timeout_ms, const QString &working_dir) const
{
    return run(dfu_util_path(), args, timeout_ms, working_dir);
}

Run Bus::client(const QString &program, const QStringList &args, int timeout_ms) const
{
    return run(program, args, timeout_ms, QString());
}

QByteArray make_otp(int product_type)
{
    namespace layout = Device::otp_record;
    QByteArray otp(layout::area_size, char(0xFF));
    if (product_type < 0)
        return otp;
    const layout::Bytes record = layout::make(uint8_t(product_type));
    otp.replace(0, layout::size,
                QByteArray(reinterpret_cast<const char *>(record.data()), int(record.size())));
    return otp;
}

QByteArray make_firmware(int product_type, const QString &revision, int size, const QString &name)
{
    firmware_image::Recipe recipe;
    recipe.size = size;
    recipe.type = product_type;
    recipe.name = name.toStdString();
    recipe.revision = revision.toStdString();
    // Has to precede make_image(), since it also adjusts the recipe: at 4096 bytes the second
    // markers at 400000 do not fit and are dropped. The default block needs 428 + 332 = 760 bytes;
    // a smaller size ends the test program here.
    const std::string problem = firmware_image::check(&recipe);
    if (!problem.empty())
        qFatal("make_firmware: %s", problem.c_str());
    const firmware_image::Bytes image = firmware_image::make_image(recipe);
    return QByteArray(reinterpret_cast<const char *>(image.data()), int(image.size()));
}

UnitSetup unit(const QString &name, const QByteArray &flash, const QByteArray &otp,
               int reconnect_ms)
{
    UnitSetup u;
    u.name = name;
    u.flash = flash;
    u.otp = otp;
    u.reconnect_ms = reconnect_ms;
    return u;
}

} // namespace vdfu_harness
