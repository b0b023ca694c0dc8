// A unit of the right product whose flash differs from the carried image is repaired by
// writing only the sectors that differ, the one with the information block last, on the
// virtual bootloader through the carried dfu-util; every run is logged by a wrapper.

#include "control/unit_session.h"
#include "dfu/dfu_command.h"

#include "fake_program.h"
#include "file_io.h"
#include "vdfu_harness.h"

#include <QtTest>

namespace
{

const QString serial = QStringLiteral("3276365C3433");
constexpr int product = 0x8C;

void ignore_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

QString hex(quint32 address)
{
    return QStringLiteral("0x") + QString::number(address, 16).rightJustified(8, '0').toUpper();
}

// Flips one byte of `image` at `offset`.
QByteArray changed_at(QByteArray image, int offset)
{
    image[offset] = char(~image.at(offset));
    return image;
}

// A unit on a bus of its own, a runner whose table points at a wrapper that logs each run's
// arguments and runs the carried dfu-util, and a session for the unit.
struct Repair {
    DFU::Runner runner;
    vdfu_harness::Bus bus;
    QTemporaryDir files;
    QByteArray image = read_file(vdfu_harness::firmware_path(QStringLiteral("firmware.bin")));

    bool set_up(const QByteArray &flash)
    {
        if (!bus.valid() || !files.isValid() || image.isEmpty())
            return false;
        vdfu_harness::UnitSetup unit =
            vdfu_harness::unit(QStringLiteral("u"), flash, vdfu_harness::make_otp(product), 0);
        unit.serial = serial;
        if (!bus.create(unit))
            return false;
        bus.export_environment();
        const QString wrapper =
            write_fake_program(files, "logging-dfu-util",
                               "echo \"$*\" >> '" + files.filePath("runs").toUtf8() + "'\nexec '" +
                                   vdfu_harness::dfu_util_path().toUtf8() + "' \"$@\"");
        for (auto &entry : runner.commands)
            entry.second.program = wrapper;
        return true;
    }

    Upgrade::Session session() const
    {
        Upgrade::Session s;
        s.runner = &runner;
        s.target.type = Device::Type(product);
        s.target.revision = QStringLiteral("D3");
        s.target.image = vdfu_harness::firmware_path(QStringLiteral("firmware.bin"));
        s.serial = serial;
        s.files = Upgrade::files_in(files.path());
        return s;
    }

    // The writes logged since the last call: the "-s" argument of each sector written, or
    // "whole image" and it.
    QStringList writes()
    {
        const QStringList runs =
            QString::fromUtf8(read_file(files.filePath("runs"))).split('\n', Qt::SkipEmptyParts);
        QFile::remove(files.filePath("runs"));
        QStringList out;
        for (const QString &run : runs) {
            const QStringList args = run.split(' ');
            if (!args.contains("-D"))
                continue;
            const QString at = args.value(args.indexOf("-s") + 1);
            const bool sector = QFileInfo(args.value(args.indexOf("-D") + 1)).fileName() ==
                                QLatin1String("repair_sector.bin");
            out << (sector ? at : "whole image " + at);
        }
        return out;
    }

    // Every run that reads or writes the unit names it.
    bool every_transfer_names_the_unit() const
    {
        const QStringList runs =
            QString::fromUtf8(read_file(files.filePath("runs"))).split('\n', Qt::SkipEmptyParts);
        for (const QString &run : runs)
            if ((run.contains("-D") || run.contains("-U")) && !run.contains("-S " + serial))
                return false;
        return true;
    }

    QByteArray flash() const { return bus.flash(QStringLiteral("u"), image.size()); }
};

// Verifies, repairs, waits for the unit and verifies again.
QString verify_repair_verify(Repair &r, Upgrade::Session *s)
{
    if (!Upgrade::read_records(s).ok())
        return "the unit cannot be read";
    if (Upgrade::judge(*s) != Upgrade::Verdict::desired_revision)
        return "the unit does not read as the carried revision";
    if (Upgrade::verify(s).outcome != Upgrade::Outcome::differs)
        return "the flash was not found differing";
    if (!r.every_transfer_names_the_unit())
        return "a run did not name the unit";
    r.writes();
    const Upgrade::Step written = Upgrade::write(s);
    if (!written.ok())
        return "the repair failed: " + written.reason;
    return QString();
}

} // namespace

class TestSectorRepair : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
            QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
        qInstallMessageHandler(ignore_messages);
    }

    void only_differing_sectors_data()
    {
        QTest::addColumn<QList<int>>("changed"); // offsets in the image
        QTest::addColumn<QStringList>("writes");
        const QString info_sector = hex(0x08000000) + ":leave";
        QTest::newRow("the first sector only") << QList<int>{0x3000} << QStringList{info_sector};
        QTest::newRow("one middle sector")
            << QList<int>{0x30000} << QStringList{hex(0x08020000), info_sector};
        QTest::newRow("the last sector, which the image fills in part")
            << QList<int>{-10} << QStringList{hex(0x08080000), info_sector};
        QTest::newRow("two sectors, in address order")
            << QList<int>{0x60010, 0x4100}
            << QStringList{hex(0x08004000), hex(0x08060000), info_sector};
    }

    void only_differing_sectors()
    {
        QFETCH(QList<int>, changed);
        QFETCH(QStringList, writes);
        Repair r;
        QByteArray flash = r.image;
        for (int offset : changed)
            flash = changed_at(flash, offset < 0 ? r.image.size() + offset : offset);
        QVERIFY(r.set_up(flash));
        Upgrade::Session s = r.session();
        const QString failed = verify_repair_verify(r, &s);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(r.writes(), writes);
        QVERIFY(Upgrade::wait_for_return(s, 30000).ok());
        QVERIFY(Upgrade::verify(&s).ok());
        QVERIFY(r.flash() == r.image);
        QVERIFY(r.every_transfer_names_the_unit());
    }

    // A whole write cut at 26 % leaves the new information block in front of the old code:
    // the next session finds the carried revision, a differing flash, and rewrites from the
    // sector where the write broke off.
    void write_cut_at_26_percent()
    {
        Repair r;
        QVERIFY(r.set_up(read_file(vdfu_harness::firmware_path(QStringLiteral("older.bin")))));
        const quint32 cut = 0x08000000 + quint32(r.image.size() * 26 / 100) / 2048 * 2048;
        QVERIFY(
            r.bus.tool_ok({"fault", "u", "transfer-error", "--op", "program", "--at", hex(cut)}));
        Upgrade::Session first = r.session();
        QVERIFY(Upgrade::read_records(&first).ok());
        QCOMPARE(Upgrade::judge(first), Upgrade::Verdict::other_revision);
        QCOMPARE(Upgrade::write(&first).outcome, Upgrade::Outcome::write_failed);
        QCOMPARE(r.writes(), QStringList{"whole image " + hex(0x08000000) + ":leave"});

        Upgrade::Session s = r.session();
        const QString failed = verify_repair_verify(r, &s);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(r.writes(), (QStringList{hex(0x08020000), hex(0x08040000), hex(0x08060000),
                                          hex(0x08080000), hex(0x08000000) + ":leave"}));
        QVERIFY(Upgrade::wait_for_return(s, 30000).ok());
        QVERIFY(Upgrade::verify(&s).ok());
        QVERIFY(r.flash() == r.image);
    }

    // The middle run fails: the next write makes it and the runs after it, and only those.
    void repair_cut_in_its_middle_run()
    {
        Repair r;
        QVERIFY(r.set_up(changed_at(changed_at(r.image, 0x4100), 0x60010)));
        QVERIFY(r.bus.tool_ok(
            {"fault", "u", "transfer-error", "--op", "program", "--at", hex(0x08060800)}));
        Upgrade::Session s = r.session();
        QVERIFY(Upgrade::read_records(&s).ok());
        QCOMPARE(Upgrade::verify(&s).outcome, Upgrade::Outcome::differs);
        r.writes();
        QCOMPARE(Upgrade::write(&s).outcome, Upgrade::Outcome::write_failed);
        QCOMPARE(r.writes(), (QStringList{hex(0x08004000), hex(0x08060000)}));
        QVERIFY(r.flash() != r.image);

        QVERIFY(Upgrade::write(&s).ok());
        QCOMPARE(r.writes(), (QStringList{hex(0x08060000), hex(0x08000000) + ":leave"}));
        QVERIFY(Upgrade::wait_for_return(s, 30000).ok());
        QVERIFY(Upgrade::verify(&s).ok());
        QVERIFY(r.flash() == r.image);
        QVERIFY(r.every_transfer_names_the_unit());
    }

    // Between two runs of a repair another product's unit with the same serial takes the
    // unit's place: the record read again before the second run tells, and nothing more is
    // written, to either unit.
    void unit_swapped_between_runs_gets_nothing()
    {
        Repair r;
        QVERIFY(r.set_up(changed_at(changed_at(r.image, 0x4100), 0x60010)));
        write_file(r.files.filePath("k5.bin"), r.image);
        const QByteArray swap = "case \" $* \" in *\" -D \"*) [ -e swapped ] || { : > swapped; '" +
                                vdfu_harness::tool_path().toUtf8() + "' unplug u && '" +
                                vdfu_harness::tool_path().toUtf8() + "' create k5 --serial " +
                                serial.toUtf8() + " --product 0x0B --flash '" +
                                r.files.filePath("k5.bin").toUtf8() + "'; } ;; esac\n";
        const QString wrapper = write_fake_program(
            r.files, "swapping-dfu-util",
            "cd '" + r.files.path().toUtf8() + "'\necho \"$*\" >> runs\n'" +
                vdfu_harness::dfu_util_path().toUtf8() + "' \"$@\"\nrc=$?\n" + swap + "exit $rc");
        Upgrade::Session s = r.session();
        QVERIFY(Upgrade::read_records(&s).ok());
        QCOMPARE(Upgrade::verify(&s).outcome, Upgrade::Outcome::differs);
        r.writes();
        for (auto &entry : r.runner.commands)
            entry.second.program = wrapper;

        const Upgrade::Step step = Upgrade::write(&s);
        QCOMPARE(step.outcome, Upgrade::Outcome::unit_changed);
        QCOMPARE(r.writes(), QStringList{hex(0x08004000)});
        QVERIFY(QFile::exists(r.files.filePath("swapped")));
        const QMap<QString, QString> k5 = r.bus.state(QStringLiteral("k5"));
        QCOMPARE(k5.value("bytes_programmed"), QString("0"));
        QCOMPARE(k5.value("sectors_erased"), QString("0"));
        QVERIFY(s.repair_left.empty());
        QVERIFY(step.reason.contains("no longer the one judged"));
    }

    // A unit of another revision is written whole, in one run, as always.
    void other_revision_written_whole()
    {
        Repair r;
        QVERIFY(r.set_up(read_file(vdfu_harness::firmware_path(QStringLiteral("older.bin")))));
        Upgrade::Session s = r.session();
        QVERIFY(Upgrade::read_records(&s).ok());
        QVERIFY(Upgrade::write(&s).ok());
        QCOMPARE(r.writes(), QStringList{"whole image " + hex(0x08000000) + ":leave"});
        QVERIFY(Upgrade::wait_for_return(s, 30000).ok());
        QVERIFY(Upgrade::verify(&s).ok());
        QVERIFY(r.flash() == r.image);
    }
};

QTEST_GUILESS_MAIN(TestSectorRepair)
#include "tst_sector_repair.moc"
