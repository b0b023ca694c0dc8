#include "control/upgrade_rules.h"
#include "dfu/dfu_command.h"

#include "vdfu_harness.h"

#include <QtTest>

namespace
{

const QString X = QStringLiteral("3276365C3433");
const QString Y = QStringLiteral("327A36553433");
const Device::Type desired_type = Device::Type(0x8C);
const QString desired_revision = QStringLiteral("D3");

// A kind without a case of its own is taken as the firmware revision: "D2" gives type 0x8C with
// revision D2, and "" gives the same type with an empty revision.
DFU::DeviceInfo record(const QString &kind)
{
    DFU::DeviceInfo info;
    if (kind == "unread")
        return info;
    info.valid = true;
    info.serial = X;
    if (kind == "blank") {
        info.OTP_info = Device::make_OTP_Info(QByteArray(512, char(0xFF)));
        info.device_type = info.OTP_info.product.type;
        return info;
    }
    const quint8 type = kind == "other product" ? 0x04 : 0x8C;
    info.OTP_info = Device::make_OTP_Info(vdfu_harness::make_otp(type));
    info.device_type = info.OTP_info.product.type;
    // The other product carries the desired revision D3, so only its type differs. A verdict drawn
    // from the revision alone would be desired_revision and the row would fail.
    info.FW_revision = kind == "other product" ? QStringLiteral("D3") : kind;
    return info;
}

} // namespace

class TestUpgradeRules : public QObject
{
    Q_OBJECT

    DFU::Runner runner; // runs the carried dfu-util

  private slots:
    void initTestCase();
    void judge_data();
    void judge();
    void next_step_data();
    void next_step();
    void confirm_unit_before_write_data();
    void confirm_unit_before_write();
};

void TestUpgradeRules::initTestCase()
{
    if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    for (auto &entry : runner.commands)
        entry.second.program = vdfu_harness::dfu_util_path();
}

void TestUpgradeRules::judge_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<bool>("write_allowed");

    QTest::newRow("record not read") << "unread" << int(Upgrade::no_verdict) << false;
    QTest::newRow("blank record: never written by this build")
        << "blank" << int(Upgrade::blank_record) << false;
    // A mismatch in product or revision does not forbid writing. In these rows only the unread and
    // the blank record do.
    QTest::newRow("another product") << "other product" << int(Upgrade::other_product) << true;
    QTest::newRow("older revision") << "D2" << int(Upgrade::other_revision) << true;
    QTest::newRow("revision differing in case only")
        << "d3" << int(Upgrade::other_revision) << true;
    QTest::newRow("no revision") << "" << int(Upgrade::other_revision) << true;
    QTest::newRow("the carried revision") << "D3" << int(Upgrade::desired_revision) << true;
}

void TestUpgradeRules::judge()
{
    QFETCH(QString, kind);
    QFETCH(int, verdict);
    QFETCH(bool, write_allowed);

    const DFU::DeviceInfo info = record(kind);
    QCOMPARE(int(Upgrade::judge(info, desired_type, desired_revision)), verdict);
    QCOMPARE(Upgrade::write_allowed(info), write_allowed);
}

void TestUpgradeRules::next_step_data()
{
    QTest::addColumn<int>("verdict");
    QTest::addColumn<bool>("force_write");
    QTest::addColumn<bool>("service_build");
    QTest::addColumn<int>("next");

    const int refuse = int(Upgrade::Next::refuse);
    const int verify = int(Upgrade::Next::verify);
    const int write = int(Upgrade::Next::offer_write);
    QTest::newRow("not judged") << int(Upgrade::no_verdict) << false << false << refuse;
    QTest::newRow("not judged, forced") << int(Upgrade::no_verdict) << true << true << refuse;
    QTest::newRow("blank record") << int(Upgrade::blank_record) << false << false << refuse;
    QTest::newRow("blank record, forced") << int(Upgrade::blank_record) << true << false << refuse;
    QTest::newRow("blank record in a service build")
        << int(Upgrade::blank_record) << false << true << write;
    QTest::newRow("another product, forced, service build")
        << int(Upgrade::other_product) << true << true << refuse;
    QTest::newRow("another revision") << int(Upgrade::other_revision) << false << false << write;
    QTest::newRow("carried revision") << int(Upgrade::desired_revision) << false << false << verify;
    QTest::newRow("carried revision, forced")
        << int(Upgrade::desired_revision) << true << false << write;
}

void TestUpgradeRules::next_step()
{
    QFETCH(int, verdict);
    QFETCH(bool, force_write);
    QFETCH(bool, service_build);
    QFETCH(int, next);

    QCOMPARE(int(Upgrade::next_step(Upgrade::Verdict(verdict), force_write, service_build)), next);
}

void TestUpgradeRules::confirm_unit_before_write_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QByteArray>("otp_now");
    QTest::addColumn<bool>("confirmed");

    const QByteArray same = vdfu_harness::make_otp(0x8C);
    QByteArray other_tail = same;
    // One changed byte at index 12, with the serial kept, is enough for a refusal, so comparing
    // the serial alone would not pass.
    other_tail[12] = 0x00;
    QTest::newRow("same unit, same record") << QStringList{X} << X << same << true;
    QTest::newRow("same serial, another product")
        << QStringList{X} << X << vdfu_harness::make_otp(0x04) << false;
    QTest::newRow("same serial, the record's tail differs")
        << QStringList{X} << X << other_tail << false;
    QTest::newRow("same serial, blank record")
        << QStringList{X} << X << QByteArray(512, char(0xFF)) << false;
    QTest::newRow("unit gone") << QStringList{} << X << same << false;
    QTest::newRow("another unit attached") << QStringList{Y} << X << same << false;
    // X is listed second and both units carry the same record, so taking whichever unit comes
    // first would not be a valid match.
    QTest::newRow("the unit among others") << QStringList{Y, X} << X << same << true;
    QTest::newRow("no serial") << QStringList{X} << QString() << same << false;
}

void TestUpgradeRules::confirm_unit_before_write()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, serial);
    QFETCH(QByteArray, otp_now);
    QFETCH(bool, confirmed);

    vdfu_harness::Bus bus;
    QVERIFY(bus.valid());
    for (const QString &unit : listed) {
        vdfu_harness::UnitSetup setup = vdfu_harness::unit(unit, QByteArray(), otp_now);
        setup.serial = unit;
        QVERIFY(bus.create(setup));
    }
    bus.export_environment();
    QTemporaryDir files;
    QVERIFY(files.isValid());

    const DFU::DeviceInfo decided_on = record("D2");
    QCOMPARE(
        Upgrade::confirm_unit_before_write(runner, serial, decided_on, files.filePath("otp.bin")),
        confirmed);
    // It only reads: nothing is ever written to confirm.
    for (const QString &unit : listed)
        QVERIFY(!bus.written(unit));
}

QTEST_GUILESS_MAIN(TestUpgradeRules)
#include "tst_upgrade_rules.moc"
