// Clients this project did not write, against the virtual bootloader: Debian 12's dfu-util
// 0.11 beside the carried 0.9, and a small DfuSe client written against pyusb.
#include "vdfu_harness.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace vdfu_harness;

namespace
{

// What one client run left behind. The defaults describe a run that never happened: exit_code
// stays -1 when the bus cannot be created, so a later comparison with 0 fails instead of passing
// on empty data.
struct Outcome {
    int exit_code = -1;
    QStringList listed;
    QByteArray uploaded;
    QByteArray flash;
    bool plugged = false;
};

// Keeps, in their order, only the lines that start with "Found ", so banners and other text that
// differ between two dfu-util versions do not enter the comparison.
QStringList found_lines(const QByteArray &out)
{
    QStringList lines;
    for (const QByteArray &line : out.split('\n'))
        if (line.startsWith("Found "))
            lines << QString::fromUtf8(line);
    return lines;
}

// Parses the last line of the output only, so anything the client prints earlier is ignored. The
// trim matters: without it a final newline would make the last piece empty. Text that is not JSON
// gives an empty object, whose fields read as defaults.
QJsonObject json_of(const Run &r)
{
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

QString python()
{
    return QStringLiteral(VDFU_PYTHON);
}

QString client_script()
{
    return QStringLiteral(VDFU_CLIENT_SCRIPT);
}

} // namespace

// Each test builds its own Bus, so units and faults never carry over between rows. What the tests
// share are the images and the sector file that initTestCase() prepares and nobody changes
// afterwards.
class TestVdfuClients : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void dfu_util_versions_agree_data();
    void dfu_util_versions_agree();
    void pyusb_reads_the_unit_data();
    void pyusb_reads_the_unit();
    void pyusb_second_claim_is_busy();
    void pyusb_asks_twice_after_an_erase();

  private:
    Outcome run_on_a_unit(const QString &program, const QStringList &args,
                          const QByteArray &flash) const;
    QByteArray firmware;
    QByteArray older;
    QTemporaryDir files;
};

void TestVdfuClients::initTestCase()
{
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
    // Cuts out bytes 0x4000 to 0x7FFF of the image, which is the second 16 KB sector. With flash
    // starting at 0x08000000 they belong at 0x08004000, the address the "one sector with -s" row
    // writes them to.
    QVERIFY(write_file(files.filePath(QStringLiteral("sector.bin")), firmware.mid(0x4000, 0x4000)));
}

// On a bus of its own, the unit as given; what the run did to it.
Outcome TestVdfuClients::run_on_a_unit(const QString &program, const QStringList &args,
                                       const QByteArray &flash) const
{
    Outcome o;
    Bus bus;
    if (!bus.create(unit(QStringLiteral("u1"), flash, make_otp(0x8C))))
        return o;
    // The folder is deleted when this function returns, so the uploaded file has to be read into
    // the outcome before that.
    QTemporaryDir out;
    const QString uploaded = out.filePath(QStringLiteral("uploaded.bin"));
    QStringList filled;
    // The loop takes a copy of each argument because replace() changes the string in place and
    // args is const. "{fw}firmware.bin" has no slash of its own, so firmware_path() of an empty
    // name must end in one; "{files}/sector.bin" brings its own.
    for (QString a : args)
        filled << a.replace(QStringLiteral("{out}"), uploaded)
                      .replace(QStringLiteral("{files}"), files.path())
                      .replace(QStringLiteral("{fw}"), firmware_path(QString()));
    const Run r = bus.client(program, filled);
    o.exit_code = r.exit_code;
    o.listed = found_lines(r.out);
    o.uploaded = read_file(uploaded);
    // 0x40000 bytes are 256 KB: the four 16 KB sectors, the 64 KB one and the first of 128 KB.
    // Changes beyond that range are not seen by the comparison.
    o.flash = bus.flash(QStringLiteral("u1"), 0x40000);
    o.plugged = bus.plugged(QStringLiteral("u1"));
    return o;
}

void TestVdfuClients::dfu_util_versions_agree_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<bool>("leaves");

    // Selects by vendor only, leaving the product open; the bus of each run holds a single unit,
    // so that is enough.
    const QStringList unit_args{"-d", "0483"};
    QTest::newRow("listing") << QStringList{"-l"} << older << false;
    QTest::newRow("OTP upload") << unit_args +
                                       QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", "{out}"}
                                << older << false;
    QTest::newRow("flash upload") << unit_args + QStringList{"-a", "0",
                                                             "-s", "0x08000000:200000",
                                                             "-U", "{out}"}
                                  << older << false;
    QTest::newRow("download with leave")
        << unit_args + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", "{fw}firmware.bin"}
        << older << true;
    // With no -s the target addresses come from the DfuSe file itself, and with no leave request
    // the unit is expected to stay on the bus.
    QTest::newRow("DfuSe file without -s stays")
        << unit_args + QStringList{"-a", "0", "-D", "{fw}firmware.dfu"} << older << false;
    QTest::newRow("one sector with -s")
        << unit_args + QStringList{"-a", "0", "-s", "0x08004000", "-D", "{files}/sector.bin"}
        << older << false;
}

// Where their documented behaviour agrees, both versions leave the same flash, the same
// file and the same outcome.
void TestVdfuClients::dfu_util_versions_agree()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, flash);
    QFETCH(bool, leaves);
    if (!QFileInfo(test_dfu_util_path()).isExecutable())
        QSKIP("dfu-util 0.11 is missing: run scripts/bootstrap test");

    // Both versions start from the same flash on separate buses, so the second run cannot see what
    // the first one wrote.
    const Outcome carried = run_on_a_unit(dfu_util_path(), args, flash);
    const Outcome debian = run_on_a_unit(test_dfu_util_path(), args, flash);
    QCOMPARE(carried.exit_code, 0);
    QCOMPARE(debian.exit_code, 0);
    QCOMPARE(debian.listed, carried.listed);
    QVERIFY(debian.uploaded == carried.uploaded);
    QVERIFY(debian.flash == carried.flash);
    QCOMPARE(carried.plugged, !leaves);
    QCOMPARE(debian.plugged, !leaves);
    // The listing has one "Found" line per alternate setting, and the unit has four: flash, option
    // bytes, OTP and device feature.
    if (args.first() == "-l")
        QCOMPARE(carried.listed.size(), 4);
    // Two empty files would also compare equal, so an upload must have produced some bytes for the
    // comparison above to mean anything.
    if (args.contains("-U"))
        QVERIFY(!carried.uploaded.isEmpty());
}

void TestVdfuClients::pyusb_reads_the_unit_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("a unit") << QString();
    QTest::newRow("a unit whose strings cannot be read") << "string-error";
}

// Every descriptor and string as the ROM gives them, and the standard requests a device
// must answer.
void TestVdfuClients::pyusb_reads_the_unit()
{
    QFETCH(QString, fault);
    // execute() returns a negative value when the interpreter cannot be started and the script's
    // exit code otherwise, so one test against 0 covers both a missing Python and a missing
    // module.
    if (QProcess::execute(python(), {"-c", "import usb.core"}) != 0)
        QSKIP("Debian's python3 with pyusb is missing: run scripts/bootstrap test");

    Bus bus;
    UnitSetup u = unit(QStringLiteral("u1"));
    u.serial = QStringLiteral("3276365C3433");
    QVERIFY(bus.create(u));
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok({"fault", "u1", fault}));
    const Run r = bus.client(python(), {client_script(), "describe"});
    QVERIFY2(r.exit_code == 0, r.err.constData());
    const QJsonObject d = json_of(r);

    const bool strings = fault.isEmpty();
    // The expected value of every string that the fault makes unreadable. Error 32 is EPIPE, which
    // is how a stalled control request is reported; the numeric fields are compared directly and
    // must be the same in both rows.
    const auto text = [strings](const char *s) {
        return strings ? QString(s) : QStringLiteral("error: USBError 32");
    };
    QCOMPARE(d["device"].toArray(), (QJsonArray{0x0100, 0, 64, 0x0483, 0xdf11, 0x2200, 1}));
    QCOMPARE(d["manufacturer"].toString(), text("STMicroelectronics"));
    QCOMPARE(d["product"].toString(), text("STM32  BOOTLOADER"));
    QCOMPARE(d["serial"].toString(), text("3276365C3433"));
    // Not passed through text(): the language table must still be readable when the strings
    // themselves are not.
    QCOMPARE(d["langids"].toArray(), QJsonArray{0x0409});
    QCOMPARE(d["configuration"].toArray(), (QJsonArray{1, 0xC0, 0x32}));
    // Indexed by alternate setting in the loop below. The flash layout adds up to 4*16 + 64 +
    // 7*128 = 1024 KB.
    const QStringList names = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                               "@Option Bytes  /0x1FFFC000/01*016 e",
                               "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                               "@Device Feature/0xFFFF0000/01*004 e"};
    const QJsonArray alternates = d["alternates"].toArray();
    QCOMPARE(alternates.size(), 4);
    for (int alt = 0; alt < 4; ++alt) {
        const QJsonObject a = alternates[alt].toObject();
        QCOMPARE(a["alternate"].toInt(), alt);
        QCOMPARE(a["class"].toArray(), (QJsonArray{0xFE, 1, 2}));
        QCOMPARE(a["endpoints"].toInt(), 0);
        QCOMPARE(a["name"].toString(), text(names[alt].toLatin1().constData()));
        // The DFU functional descriptor follows the last alternate setting.
        QCOMPARE(a["extra"].toString(), alt == 3 ? QString("09210bff0000081a01") : QString());
    }
    // Self-powered, as the configuration says.
    QCOMPARE(d["device_status"].toArray(), (QJsonArray{1, 0}));
    QCOMPARE(d["interface_status"].toArray(), (QJsonArray{0, 0}));
    QCOMPARE(d["endpoint_status"].toArray(), (QJsonArray{0, 0}));
    QCOMPARE(d["get_configuration"].toArray(), QJsonArray{1});
    // The request answers with the selected alternate setting, so 2 stands for the OTP area here,
    // not for an interface number.
    QCOMPARE(d["get_interface"].toArray(), QJsonArray{2});
    // pyusb claims an interface before it asks it: there is no interface 1 (ENOENT, as
    // libusb's LIBUSB_ERROR_NOT_FOUND).
    QCOMPARE(d["second_interface"].toInt(), 2);
    QCOMPARE(d["unconfigured"].toArray(), QJsonArray{0});
    QCOMPARE(d["configured"].toArray(), QJsonArray{1});
}

// As the kernel does: while one process has the interface claimed, another one's claim fails.
void TestVdfuClients::pyusb_second_claim_is_busy()
{
    if (QProcess::execute(python(), {"-c", "import usb.core"}) != 0)
        QSKIP("Debian's python3 with pyusb is missing: run scripts/bootstrap test");
    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"))));
    QProcess holder;
    // The holder has to keep running while other clients come and go, so it is started by hand and
    // given the bus's environment explicitly.
    holder.setProcessEnvironment(bus.environment());
    holder.start(python(), {client_script(), "hold"});
    QVERIFY(holder.waitForStarted());
    QByteArray said;
    // The macro evaluates the expression repeatedly, and output may arrive in pieces, so each pass
    // appends to what was read before. The second claim must not start until the first is known to
    // be held.
    QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("claimed"), 20000);

    const Run second = bus.client(python(), {client_script(), "claim"});
    QCOMPARE(second.exit_code, 1);
    QCOMPARE(json_of(second)["errno"].toInt(), 16); // EBUSY, LIBUSB_ERROR_BUSY

    // End of input tells the holder to finish. Its exit is awaited before the last claim, which
    // then shows that the interface was released.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(20000));
    QCOMPARE(holder.exitCode(), 0);
    const Run after = bus.client(python(), {client_script(), "claim"});
    QVERIFY2(after.exit_code == 0, after.out.constData());
}

// A client that asks for the status again at once, as many written against pyusb do: the
// first answer says busy with the ROM's poll time-out, the second comes once the 16 KB
// sector is erased.
void TestVdfuClients::pyusb_asks_twice_after_an_erase()
{
    if (QProcess::execute(python(), {"-c", "import usb.core"}) != 0)
        QSKIP("Debian's python3 with pyusb is missing: run scripts/bootstrap test");
    Bus bus;
    UnitSetup u = unit(QStringLiteral("u1"), older);
    // The erase has to take time for the first answer to be busy and the second to be delayed.
    u.timing = QStringLiteral("realistic");
    QVERIFY(bus.create(u));
    const Run r = bus.client(python(), {client_script(), "erase", "0x08004000"});
    QVERIFY2(r.exit_code == 0, r.out.constData());
    const QJsonObject first = json_of(r)["first"].toObject();
    const QJsonObject second = json_of(r)["second"].toObject();
    QCOMPARE(first["state"].toInt(), 4); // dfuDNBUSY
    QCOMPARE(first["poll_ms"].toInt(), 100);
    QCOMPARE(second["state"].toInt(), 5); // dfuDNLOAD-IDLE
    QCOMPARE(second["status"].toInt(), 0);
    // The bound lies well above the announced 100 ms: the second answer waits for the erase to
    // end, not merely for the poll time-out.
    QVERIFY2(second["after_ms"].toInt() >= 250,
             qPrintable(QString::number(second["after_ms"].toInt())));
    // Reads the first two sectors. The erase address 0x08004000 is offset 0x4000, so the first
    // half must be untouched and the second all 0xFF.
    const QByteArray flash = bus.flash(QStringLiteral("u1"), 0x8000);
    QVERIFY(flash.left(0x4000) == older.left(0x4000));
    QVERIFY(flash.mid(0x4000) == QByteArray(0x4000, char(0xFF)));
}

QTEST_GUILESS_MAIN(TestVdfuClients)
#include "tst_vdfu_clients.moc"
