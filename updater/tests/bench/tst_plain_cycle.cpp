// The floors the tool is measured against: the plain script must run exactly the
// dfu-util commands of the tool's upgrade cycle, in the tool's order, and the
// listing loop the tool's listing, with its pause, and count its runs right.
#include "app/files.h"
#include "dfu/dfu_command.h"

#include <QtTest>

namespace
{

// A dfu-util stand-in: records each call, lists one unit (or none while
// "missing" counts down after a write), writes -U files of the asked length
// and, like dfu-util, refuses to overwrite one.
const char fake_dfu_util[] = R"SH(#!/usr/bin/env bash
state=$FAKE_STATE
printf '%s\t' "$@" >> "$state/calls"; echo >> "$state/calls"
alt= range= upload= download= list=
while [ $# -gt 0 ]; do
  case $1 in
    -a) alt=$2; shift ;;
    -s) range=$2; shift ;;
    -U) upload=$2; shift ;;
    -D) download=$2; shift ;;
    -l) list=1 ;;
  esac
  shift
done
if [ -n "$list" ]; then
  [ -f "$state/no_unit" ] && exit 0
  if [ -f "$state/missing" ]; then
    n=$(cat "$state/missing")
    if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$state/missing"; exit 0; fi
  fi
  echo 'Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="3276365C3433"'
  exit 0
fi
if [ -n "$download" ]; then
  [ -n "$(cat "$state/missing_after_write" 2>/dev/null)" ] && cp "$state/missing_after_write" "$state/missing"
  exit "$(cat "$state/write_exit" 2>/dev/null || echo 0)"
fi
if [ -n "$upload" ]; then
  [ "$alt" = 2 ] && [ -f "$state/otp_fails" ] && exit 74
  [ -e "$upload" ] && { echo "Cannot open file $upload for writing: File exists" >&2; exit 74; }
  len=${range#*:}
  if [ "$alt" = 0 ] && [ "$len" != 2048 ] && [ ! -f "$state/corrupt" ]; then
    head -c "$len" "$FAKE_FIRMWARE" > "$upload"
  else
    head -c "$len" /dev/zero > "$upload"
  fi
  exit 0
fi
exit 64
)SH";

} // namespace

// Each row runs a script or launcher as a separate process against the fake dfu-util and judges it
// by exit code, standard output and the "calls" file the fake appends to. Files in a state
// directory made new for each row steer the fake, so rows do not affect each other.
class TestPlainCycle : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void runs_the_tools_commands_data();
    void runs_the_tools_commands();
    void listing_loop_data();
    void listing_loop();

  private:
    // Lives as long as the test object, because every row uses the fake and the image stored in
    // it; both are written once in initTestCase and only read afterwards.
    QTemporaryDir dir_;
    QString fake_, firmware_;
};

void TestPlainCycle::initTestCase()
{
    // A skip raised in initTestCase skips every test function, the launcher rows included.
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is needed to run the plain script");
    QVERIFY(dir_.isValid());
    fake_ = dir_.filePath(QStringLiteral("dfu-util"));
    QFile f(fake_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(fake_dfu_util);
    // Closed before it is run: this flushes the script to disk, and Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    // A newly created file has no execute permission, and the fake is started as a program by its
    // path.
    QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
    firmware_ = dir_.filePath(QStringLiteral("firmware.bin"));
    QFile fw(firmware_);
    QVERIFY(fw.open(QIODevice::WriteOnly));
    // The bytes 00 00 02 20 followed by 4996 bytes counting up in sevens, wrapping at 256 (i = 37
    // gives 259, stored as 3). The size must stay 5000 to match the range in the expected
    // read-back, and must not be 2048, which the fake answers with zeros.
    QByteArray image = QByteArray::fromHex("00000220");
    for (int i = 0; image.size() < 5000; ++i)
        image.append(char(i * 7));
    fw.write(image);
}

// The argument lists the tool passes, from its own command table; files by name.
static QStringList tool_call(DFU::CmdID id, const QStringList &extra)
{
    // One command becomes a list of one tab-joined string, so expected sequences can be built with
    // + and compared line by line with what the fake recorded.
    return {(DFU::commands.at(id).arguments + extra).join(QLatin1Char('\t'))};
}

void TestPlainCycle::runs_the_tools_commands_data()
{
    // Bare names, because runs_the_tools_commands strips the directory from recorded paths.
    const QString otp = Files::uploaded_OTP_fileName_bin,
                  info = Files::uploaded_FW_info_fileName_bin,
                  readback = Files::uploaded_FW_fileName_bin;
    const QStringList list = tool_call(DFU::list, {});
    const QStringList read =
        tool_call(DFU::upload_OTP, {otp}) + tool_call(DFU::upload_FW_info, {info});
    const QStringList write = tool_call(DFU::download_FW, {QStringLiteral("firmware.bin")});
    const QStringList verify =
        tool_call(DFU::upload_FW, {QStringLiteral("-s"), QStringLiteral("0x08000000:5000"),
                                   QStringLiteral("-U"), readback});

    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("unit back at once")
        << QStringList{} << 0 << list + read + write + list + read + verify
        << QStringList{"list", "otp", "info", "write", "list", "otp", "info", "readback"};
    // The write copies 2 into "missing". The next two listings find 2 and 1, lower the count and
    // print nothing; the third finds 0 and prints the unit, hence three listings after the write.
    QTest::newRow("unit back after two empty listings")
        << QStringList{"missing_after_write=2"} << 0
        << list + read + write + list + list + list + read + verify
        << QStringList{"list", "otp",  "info", "write", "list",
                       "list", "list", "otp",  "info",  "readback"};
    // The tool goes on whatever the write reports and lets the comparison decide.
    QTest::newRow("write reports an error")
        << QStringList{"write_exit=74"} << 0 << list + read + write + list + read + verify
        << QStringList{"list", "otp", "info", "write", "list", "otp", "info", "readback"};
    // Only the existence of this file matters to the fake, so its content is left empty.
    QTest::newRow("no unit: nothing read or written")
        << QStringList{"no_unit="} << 1 << list << QStringList{"list"};
    QTest::newRow("failed OTP read: nothing written")
        << QStringList{"otp_fails="} << 1 << list + tool_call(DFU::upload_OTP, {otp})
        << QStringList{"list", "otp"};
    // With "corrupt" the fake returns 5000 zeros, which differ from the image at its third byte,
    // 02. Calls and steps equal those of the first row; only the exit code shows the failed
    // comparison.
    QTest::newRow("read-back differs")
        << QStringList{"corrupt="} << 1 << list + read + write + list + read + verify
        << QStringList{"list", "otp", "info", "write", "list", "otp", "info", "readback"};
}

void TestPlainCycle::runs_the_tools_commands()
{
    QFETCH(QStringList, flags);
    QFETCH(int, exit_code);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, steps);

    // The fake refuses to overwrite an upload, and one cycle reads otp and info twice under the
    // same names, so the script itself has to keep the second pair from colliding with the first.
    QTemporaryDir state, work;
    QVERIFY(state.isValid() && work.isValid());
    for (const QString &flag : flags) {
        // "missing_after_write=2" makes a file of that name holding "2"; "no_unit=" makes an empty
        // one.
        QFile f(state.filePath(flag.section(QLatin1Char('='), 0, 0)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(flag.section(QLatin1Char('='), 1).toUtf8());
    }
    // Starts from the system environment because the script and the fake still need PATH to find
    // bash, cat and head.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FAKE_STATE"), state.path());
    env.insert(QStringLiteral("FAKE_FIRMWARE"), firmware_);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"),
            {QStringLiteral(PLAIN_CYCLE_SCRIPT), fake_, work.path(), firmware_});
    QVERIFY(p.waitForFinished(30000));
    // Checked first, since an exit code means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exit_code);

    QFile recorded(state.filePath(QStringLiteral("calls")));
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    QStringList got;
    for (const QString &line :
         QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QStringList args = line.split(QLatin1Char('\t'));
        // The fake prints a tab after each argument, the last included, so the split leaves an
        // empty final element.
        if (args.last().isEmpty())
            args.removeLast();
        // The work directory differs on each run, so paths are cut to file names;
        // "0x08000000:5000" has no slash and stays whole.
        for (QString &a : args)
            if (a.contains(QLatin1Char('/')))
                a = QFileInfo(a).fileName();
        got << args.join(QLatin1Char('\t'));
    }
    QCOMPARE(got, calls);

    QStringList got_steps;
    // Two decimals, a step name and an integer: "12.5 13.0 write 74" yields "write". Any other
    // line on standard output fails the row.
    const QRegularExpression stamp(QStringLiteral("^\\d+\\.\\d+ \\d+\\.\\d+ (\\S+) -?\\d+$"));
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput())
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = stamp.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        got_steps << m.captured(1);
    }
    QCOMPARE(got_steps, steps);
}

void TestPlainCycle::listing_loop_data()
{
    QTest::addColumn<QStringList>("floor"); // the program and its arguments before the fake
    QTest::addColumn<QStringList>("args");  // after the fake dfu-util
    QTest::addColumn<int>("exit_code");
    // An upper bound only, as a slow machine may manage fewer. Starts at 0, 200, 400, 600, 800 and
    // 1000 ms give six; a loop that skipped the pause would be expected to exceed it.
    QTest::addColumn<int>("max_listings");
    // The shell loop and the spawn-only launcher take the same arguments.
    const QList<QPair<const char *, QStringList>> floors{
        {"shell loop", {QStringLiteral("bash"), QStringLiteral(LISTING_LOOP_SCRIPT)}},
        {"launcher", {QStringLiteral(LISTING_SPAWN)}}};
    for (const auto &[name, floor] : floors) {
        // One second with a 200 ms pause: at most six listings, so the pause is taken.
        QTest::addRow("%s: one second, 200 ms pause", name)
            << floor << QStringList{"1", "200"} << 0 << 6;
        // Bad arguments must end in exit code 64 before the fake is called even once.
        QTest::addRow("%s: seconds not a number", name)
            << floor << QStringList{"1s", "200"} << 64 << 0;
        QTest::addRow("%s: pause not a number", name) << floor << QStringList{"1", "-5"} << 64 << 0;
        QTest::addRow("%s: pause missing", name) << floor << QStringList{"1"} << 64 << 0;
    }
}

void TestPlainCycle::listing_loop()
{
    QFETCH(QStringList, floor);
    QFETCH(QStringList, args);
    QFETCH(int, exit_code);
    QFETCH(int, max_listings);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FAKE_STATE"), state.path());
    env.insert(QStringLiteral("FAKE_FIRMWARE"), firmware_);
    QProcess p;
    p.setProcessEnvironment(env);
    // The first element is the program and the rest precede the fake: bash gets the script path,
    // then fake, "1", "200", while the launcher gets the fake directly.
    p.start(floor.first(), floor.mid(1) + QStringList{fake_} + args);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exit_code);

    QFile recorded(state.filePath(QStringLiteral("calls")));
    QStringList calls;
    // Not verified, because the file does not exist when the fake was never called; the list then
    // stays empty, as the bad-argument rows require.
    if (recorded.open(QIODevice::ReadOnly))
        calls = QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (exit_code != 0) {
        QVERIFY(calls.isEmpty());
        return;
    }
    // "LISTINGS ELAPSED_SECONDS"
    const QStringList words =
        QString::fromUtf8(p.readAllStandardOutput()).simplified().split(QLatin1Char(' '));
    QCOMPARE(words.size(), 2);
    // The printed count is held against the fake's own record. Text that is not a number converts
    // to 0, which the lower bound below rejects.
    QCOMPARE(words[0].toInt(), calls.size());
    QVERIFY2(calls.size() >= 1 && calls.size() <= max_listings, qPrintable(words[0]));
    // The loop must fill the whole second asked for, not stop early.
    QVERIFY2(words[1].toDouble() >= 1.0, qPrintable(words[1]));
    // Recorded lines are compared raw here, so the expected one needs the fake's trailing tab.
    const QString list_call =
        (DFU::commands.at(DFU::list).arguments).join(QLatin1Char('\t')) + QLatin1Char('\t');
    for (const QString &call : calls)
        QCOMPARE(call, list_call);
}

// No GUI application is created, so the test needs no display.
QTEST_GUILESS_MAIN(TestPlainCycle)
#include "tst_plain_cycle.moc"
