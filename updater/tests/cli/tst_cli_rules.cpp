// The safety rules kelvora-updater-cli applies on its own path, as the window's worker does
// on its: run as a child process in real-device mode against virtual units, so that only
// what it does to their flash and what it answers count.
#include "cli_process.h"
#include "group_process.h"
#include "vdfu_harness.h"

#include "device/product.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using vdfu_harness::Bus;
using vdfu_harness::dfu_util_path;
using vdfu_harness::firmware_path;
using vdfu_harness::make_otp;
using vdfu_harness::UnitSetup;

namespace
{

const QString serial = QStringLiteral("C0FFEE000001");

// A terminal for the front end's question: its standard input is the far end, and the
// test types the answer at this end.
struct Terminal {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    QString far_end;

    Terminal()
    {
        if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0)
            far_end = QString::fromLocal8Bit(::ptsname(fd));
    }
    ~Terminal()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool type(const QByteArray &line) const
    {
        return ::write(fd, line.constData(), size_t(line.size())) == line.size();
    }
};

} // namespace

class TestCliRules : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void unit_swapped_while_the_question_waits_data();
    void unit_swapped_while_the_question_waits();
    void refused_open_data();
    void refused_open();

  private:
    UnitSetup unit(const QString &name, const QByteArray &flash, int product) const;

    QByteArray firmware;
    QByteArray older;
};

void TestCliRules::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
}

UnitSetup TestCliRules::unit(const QString &name, const QByteArray &flash, int product) const
{
    UnitSetup u = vdfu_harness::unit(name, flash, make_otp(product), 300);
    u.serial = serial;
    return u;
}

void TestCliRules::unit_swapped_while_the_question_waits_data()
{
    QTest::addColumn<int>("swapped_for"); // the product of the unit put in its place, 0: none
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("result");

    QTest::newRow("the unit stays: written") << 0 << 0 << "upgraded";
    QTest::newRow("another product under the same serial: not written")
        << int(Device::K5I) << 2 << "unit_changed";
    QTest::newRow("a blank record under the same serial: not written") << -1 << 2 << "unit_changed";
}

// The unit was judged before the question; the person may swap it before answering. What
// is written is only ever the unit judged.
void TestCliRules::unit_swapped_while_the_question_waits()
{
    QFETCH(int, swapped_for);

    Bus bus;
    QVERIFY(bus.create(unit("judged", older, Device::SKRD)));
    Terminal terminal;
    QVERIFY(!terminal.far_end.isEmpty());
    GroupProcess cli;
    cli.setProcessEnvironment(cli_process::environment(bus.environment()));
    cli.setStandardInputFile(terminal.far_end);
    cli.start(cli_process::executable(), {"--json", "--timeout", "20", "upgrade"});
    QVERIFY(cli.waitForStarted(10000));
    QByteArray err;
    QTRY_VERIFY2_WITH_TIMEOUT((err += cli.readAllStandardError()).contains("[y/N]"),
                              err.constData(), 60000);

    if (swapped_for != 0) {
        QVERIFY(bus.tool_ok({"remove", "judged"}));
        QVERIFY(bus.create(unit("swapped", older, swapped_for)));
    }
    QVERIFY(terminal.type("y\n"));
    QVERIFY(cli.waitForFinished(120000));
    err += cli.readAllStandardError();
    const cli_process::Run run{cli.exitCode(), cli.readAllStandardOutput(), err};

    QTEST(run.exit_code, "exit_code");
    QTEST(run.results().last().value("result").toString(), "result");
    if (swapped_for == 0) {
        QVERIFY(bus.flash("judged", firmware.size()) == firmware);
    } else {
        QVERIFY(!bus.written("swapped"));
        QCOMPARE(bus.state("swapped").value("bytes_programmed"), QString("0"));
    }
}

void TestCliRules::refused_open_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("refused_opens"); // 0: every open
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("result");

    const QStringList list{"--json", "list"};
    const QStringList info{"--json", "--timeout", "20", "info"};
    const QStringList upgrade{"--json", "--timeout", "20", "upgrade", "--yes"};
    // As a unit just plugged in, before its access rule applies: one listing cannot open it.
    QTest::newRow("list, one listing cannot open the unit") << list << 1 << 0 << "listed";
    QTest::newRow("info, one listing cannot open the unit") << info << 1 << 0 << "info";
    QTest::newRow("upgrade, one listing cannot open the unit") << upgrade << 1 << 0 << "upgraded";
    QTest::newRow("list, this user may not open the unit") << list << 0 << 7 << "no_access";
    QTest::newRow("upgrade, this user may not open the unit") << upgrade << 0 << 7 << "no_access";
}

// A single "Cannot open" listing while a unit is plugged does not make it one this user may
// not open; two in a row do.
void TestCliRules::refused_open()
{
    QFETCH(QStringList, args);
    QFETCH(int, refused_opens);
    QFETCH(int, exit_code);

    Bus bus;
    QVERIFY(bus.create(unit("u1", older, Device::SKRD)));
    QVERIFY(
        bus.tool_ok({"fault", "u1", "no-permission", "--times", QString::number(refused_opens)}));
    const cli_process::Run run =
        cli_process::run(args, cli_process::environment(bus.environment()), 120000);
    QVERIFY2(run.exit_code == exit_code, run.err.constData());
    QTEST(run.results().last().value("result").toString(), "result");
    if (args.contains("upgrade") && exit_code == 0)
        QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    else
        QVERIFY(!bus.written("u1"));
}

QTEST_GUILESS_MAIN(TestCliRules)
#include "tst_cli_rules.moc"
