// The bootloader model on its own: requests straight into the unit's state.
#include "model/bootloader.h"
#include "model/unit_store.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace vdfu;

namespace
{

// What one control request gave back: `result` is the byte count or a negative USB error, and
// `data` stays empty unless a device-to-host request returned bytes.
struct Reply {
    int result = 0;
    QByteArray data;
};

// One unit, "u1", in a store of its own under a temporary folder, so tests share no state. The
// helpers build on each other: request() is the single way into the model, dnload(), upload() and
// get_status() name its DFU requests, and command() joins them into a whole DfuSe operation.
class Fixture
{
  public:
    explicit Fixture(Timing timing = Timing::fast, const QByteArray &otp = QByteArray())
        : store(dir.path().toStdString())
    {
        Unit u;
        u.name = "u1";
        u.serial = "3276365C3433";
        u.timing = timing;
        std::string error;
        // The outcome is kept in `ok` because a failed QVERIFY just returns from the function it
        // stands in; here that would leave the test running on a unit that was never loaded. Each
        // test therefore checks `ok` first.
        ok = store.create(u, {}, std::vector<uint8_t>(otp.begin(), otp.end()), &error) &&
             store.load("u1", &unit, &error);
    }

    // As the stand-in asks: again until the unit is no longer busy (a hung request is
    // returned as it is, with `hung` set).
    Reply request(uint8_t type, uint8_t request, uint16_t value, const QByteArray &out,
                  uint16_t in_length = 0)
    {
        for (;;) {
            // Built anew for each attempt, so a retry starts from the caller's bytes. Bit 0x80 of
            // the type marks device-to-host: then the buffer is `in_length` zero bytes for the
            // model to fill, otherwise it carries `out`.
            QByteArray buffer = (type & 0x80) ? QByteArray(in_length, '\0') : out;
            Setup s{type, request, value, 0, uint16_t((type & 0x80) ? in_length : out.size())};
            Effect effect;
            Reply r;
            r.result =
                handle_control(&unit, s, reinterpret_cast<uint8_t *>(buffer.data()), &effect);
            // A time to wait until means this attempt has not been answered. Its result is dropped
            // and the same request is put again once that time has come.
            if (effect.wait_until > 0) {
                sleep_ms(effect.wait_until - now_ms());
                continue;
            }
            hung = effect.hung;
            // A stall (negative) or an empty answer leaves `data` empty, which state_of() and
            // poll_of() turn into -1.
            if ((type & 0x80) && r.result > 0)
                r.data = buffer.left(r.result);
            return r;
        }
    }
    Reply dnload(uint16_t value, const QByteArray &data) { return request(0x21, 1, value, data); }
    Reply upload(uint16_t value, uint16_t length)
    {
        return request(0xA1, 2, value, QByteArray(), length);
    }
    Reply get_status() { return request(0xA1, 3, 0, QByteArray(), 6); }

    // A DfuSe command or data block followed by the status polls 0.9 makes.
    int command(uint16_t value, const QByteArray &data)
    {
        // The model must take the whole block. A stall or a short count ends here with -1, before
        // any status request could start an operation.
        if (dnload(value, data).result != data.size())
            return -1;
        Reply r;
        // The first status request starts the operation and answers busy; the next one waits
        // inside request() until it has ended, so no sleep is needed here. A unit held busy by a
        // fault would keep this loop turning, which is why the fault tests send their requests one
        // by one.
        do
            r = get_status();
        while (r.result == 6 && uint8_t(r.data[4]) == dfuDNBUSY);
        // Byte 0 of the reply is the DFU status, OK or an error code. An error is left standing in
        // the unit: the caller has to send CLRSTATUS before the next command.
        return r.result == 6 ? uint8_t(r.data[0]) : -1;
    }
    // The command byte is followed by the address, low byte first: 0x08000000 goes out as 21 00 00
    // 00 08, the "2100000008" of the tables below.
    int set_address(uint32_t a) { return command(0, QByteArray(1, 0x21) + le32(a)); }
    int erase(uint32_t a) { return command(0, QByteArray(1, 0x41) + le32(a)); }
    int program(uint32_t a, const QByteArray &data)
    {
        // DfuSe counts data blocks from 2, so block 2 lands exactly at the address just set.
        // Blocks 0 and 1 are not data at that address. A failed set address gives -1, so a DFU
        // error code returned here belongs to the block itself.
        return set_address(a) != OK ? -1 : command(2, data);
    }
    // Takes an offset into the flash, not a bus address: what program() wrote at flash_base +
    // 0x4010 is read at 0x4010. It reads the unit's file and not the bootloader, so it works on an
    // unplugged unit and leaves the DFU state alone.
    QByteArray flash(uint32_t offset, uint32_t length)
    {
        std::vector<uint8_t> out;
        FlashFile(flash_path(unit), flash_size).read(offset, length, &out);
        return QByteArray(reinterpret_cast<const char *>(out.data()), int(out.size()));
    }
    static QByteArray le32(uint32_t v)
    {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    }

    static int state_of(const Reply &status)
    {
        return status.data.size() == 6 ? uint8_t(status.data[4]) : -1;
    }
    // The poll time-out is the 24-bit little-endian number in bytes 1 to 3. Four bytes are read
    // from byte 1, so the state in byte 4 comes in as the top byte and is masked off: 68 00 00 04
    // reads as 0x04000068 and gives 0x68, 104 ms.
    static int poll_of(const Reply &status)
    {
        return status.data.size() == 6
                   ? int(qFromLittleEndian<quint32>(status.data.constData() + 1) & 0xFFFFFF)
                   : -1;
    }

    // Has to stay declared before `store`: members are built in this order, and the store is given
    // the path of this folder. Destruction runs the other way, so the folder is removed after the
    // store has gone.
    QTemporaryDir dir;
    Store store;
    Unit unit;
    bool ok = false;
    bool hung = false;
};

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name without the ending, which then runs once a row, so the two must be renamed
// together.
class TestVdfuModel : public QObject
{
    Q_OBJECT

  private slots:
    void programming_clears_bits_only_data();
    void programming_clears_bits_only();
    void flash_file_keeps_the_written_range();
    void requests_data();
    void requests();
    void poll_timeouts_data();
    void poll_timeouts();
    void operation_lands_as_it_runs_data();
    void operation_lands_as_it_runs();
    void fault_at_an_operation_data();
    void fault_at_an_operation();
    void hung_request_changes_nothing();
    void leave_takes_the_unit_off_the_bus();
    void otp_lock_bytes_freeze_a_block();
    void state_survives_a_save();
    void claim_holds_against_every_other_open();
};

void TestVdfuModel::programming_clears_bits_only_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("erase_between");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("erased cells take the data")
        << QByteArray() << false << hex("a55a0f00") << hex("a55a0f00");
    // Programming can turn a 1 into a 0 but not back, so the result is the AND of both writes: f0
    // & 0f = 00, f0 & ff = f0, ff & 0f = 0f, 00 & ff = 00.
    QTest::newRow("without erase the bits combine")
        << hex("f0f0ff00") << false << hex("0fff0fff") << hex("00f00f00");
    QTest::newRow("erase in between")
        << hex("f0f0ff00") << true << hex("0fff0fff") << hex("0fff0fff");
}

void TestVdfuModel::programming_clears_bits_only()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, erase_between);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, expected);

    Fixture f;
    QVERIFY(f.ok);
    // 16 bytes into a sector, so that the 16 bytes before it belong to the same sector and can be
    // checked as untouched neighbours.
    const uint32_t at = flash_base + 0x4010;
    // An empty `first` must not be sent: after a set address, a block without data is the request
    // to leave, as leave_takes_the_unit_off_the_bus() uses it.
    if (!first.isEmpty())
        QCOMPARE(f.program(at, first), int(OK));
    if (erase_between)
        QCOMPARE(f.erase(at), int(OK));
    QCOMPARE(f.program(at, second), int(OK));
    QCOMPARE(f.flash(0x4010, uint32_t(expected.size())).toHex(), expected.toHex());
    // The neighbours in the sector stay erased.
    QCOMPARE(f.flash(0x4000, 16), QByteArray(16, char(0xFF)));
}

void TestVdfuModel::flash_file_keeps_the_written_range()
{
    Fixture f;
    QVERIFY(f.ok);
    // Opened before anything is programmed, so the lengths below also show that this object
    // follows changes made to the file through the unit.
    FlashFile file(flash_path(f.unit), flash_size);
    // Data in sector 5 only: the gap before it must read erased, not as zeros.
    QCOMPARE(f.program(0x08020000, QByteArray(2048, 0x11)), int(OK));
    // The file reaches to the end of the last written byte: 0x20000 + 2048 = 133120.
    QCOMPARE(file.stored_length(), qint64(0x20000 + 2048));
    QCOMPARE(f.flash(0x1000, 64), QByteArray(64, char(0xFF)));
    QCOMPARE(f.program(0x08000000, QByteArray(16, 0x22)), int(OK));
    QCOMPARE(f.erase(0x08020000), int(OK));
    // Erasing the upper sector cuts the file back to what is still written, the 16 bytes at the
    // start of the flash; erasing those too leaves it empty.
    QCOMPARE(file.stored_length(), qint64(16));
    QCOMPARE(f.erase(0x08000000), int(OK));
    QCOMPARE(file.stored_length(), qint64(0));
    QCOMPARE(f.flash(0, 32), QByteArray(32, char(0xFF)));
}

void TestVdfuModel::requests_data()
{
    // Steps: "D value hex" DNLOAD, "U value length" UPLOAD, "S" GETSTATUS, "C" CLRSTATUS, "A"
    // ABORT, "G" GETSTATE, "P" the unit made read-protected (level 1).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("result");      // of the last step
    QTest::addColumn<QByteArray>("data"); // returned by the last step
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status");

    // The six status bytes are the status, three bytes of poll time-out, the state and a string
    // index. 01 000000 0a 00 is therefore errTARGET, no wait, dfuERROR. The first "S" still
    // answers busy, as the command has not been carried out before it.
    QTest::newRow("set address outside every memory fails on the second status")
        << QStringList{"D 0 2100000000", "S", "S"} << 6
        << hex("01000000"
               "0a00")
        << int(dfuERROR) << int(errTARGET);
    QTest::newRow("first status after a command is busy") << QStringList{"D 0 2100000008", "S"} << 6
                                                          << hex("00000000"
                                                                 "0400")
                                                          << int(dfuDNBUSY) << int(OK);
    QTest::newRow("clear status leaves the error")
        << QStringList{"D 0 2100000000", "S", "S", "C", "S"} << 6
        << hex("00000000"
               "0200")
        << int(dfuIDLE) << int(OK);
    // 0x1FFF7800 is memory the unit has, the OTP area a later row uploads from, but it cannot be
    // erased.
    QTest::newRow("erase outside the flash") << QStringList{"D 0 410078ff1f", "S", "S"} << 6
                                             << hex("01000000"
                                                    "0a00")
                                             << int(dfuERROR) << int(errTARGET);
    // No address was set, so the unit is still in dfuIDLE, where a block without data is refused.
    // After a set address the same request is accepted as a leave.
    QTest::newRow("zero-length download in idle stalls")
        << QStringList{"D 2 -"} << usb_error_pipe << QByteArray() << int(dfuERROR)
        << int(errSTALLEDPKT);
    // A finished command leaves the unit in dfuDNLOAD_IDLE, where an upload is refused. This is
    // why the other rows that set an address put an "A" before their "U".
    QTest::newRow("upload while a download is pending stalls")
        << QStringList{"D 0 2100000008", "S", "S", "U 2 16"} << usb_error_pipe << QByteArray()
        << int(dfuERROR) << int(errSTALLEDPKT);
    QTest::newRow("abort after an upload returns to idle")
        << QStringList{"U 2 16", "A", "G"} << 1 << hex("02") << int(dfuIDLE) << int(OK);
    // 16 bytes are asked for and 4 come back; 21 and 41 among them are the commands set_address()
    // and erase() send.
    QTest::newRow("upload block 0 lists the commands")
        << QStringList{"U 0 16"} << 4 << hex("00214192") << int(dfuUPLOAD_IDLE) << int(OK);
    // 2048 bytes are asked for, but the area ends after 512 data bytes and 16 lock bytes, so the
    // answer is a short one of 528.
    QTest::newRow("upload stops at the end of the OTP area")
        << QStringList{"D 0 210078ff1f", "S", "S", "A", "U 2 2048"} << 528
        << QByteArray(528, char(0xFF)) << int(dfuUPLOAD_IDLE) << int(OK);
    QTest::newRow("upload outside every memory stalls with errTARGET")
        << QStringList{"D 0 210000ffff", "S", "S", "A", "U 3 16"} << usb_error_pipe << QByteArray()
        << int(dfuERROR) << int(errTARGET);
    // The start, 0x1FFFC008, is valid and the set address succeeds. The 20 bytes would run on to
    // 0x1FFFC01C, so it is the block that fails, with 08, errADDRESS.
    QTest::newRow("write past the end of the option bytes")
        << QStringList{"D 0 2108c0ff1f",
                       "S",
                       "S",
                       "D 2 0011223344556677889900112233445566778899",
                       "S",
                       "S"}
        << 6
        << hex("08000000"
               "0a00")
        << int(dfuERROR) << int(errADDRESS);
    QTest::newRow("abort is refused in the error state")
        << QStringList{"D 0 2100000000", "S", "S", "A"} << usb_error_pipe << QByteArray()
        << int(dfuERROR) << int(errSTALLEDPKT);
    // A stall carries no status bytes, so the reason can be seen just in the unit's own status,
    // the last column. The erase and block rows below are different: the download is accepted and
    // errVENDOR comes with the second status reply.
    QTest::newRow("read-protected: a flash upload stalls with errVENDOR")
        << QStringList{"P", "U 2 16"} << usb_error_pipe << QByteArray() << int(dfuERROR)
        << int(errVENDOR);
    QTest::newRow("read-protected: an OTP upload stalls with errVENDOR")
        << QStringList{"P", "D 0 210078ff1f", "S", "S", "A", "U 2 16"} << usb_error_pipe
        << QByteArray() << int(dfuERROR) << int(errVENDOR);
    QTest::newRow("read-protected: the option bytes stay readable")
        << QStringList{"P", "D 0 2100c0ff1f", "S", "S", "A", "U 2 2"} << 2 << hex("ef55")
        << int(dfuUPLOAD_IDLE) << int(OK);
    QTest::newRow("read-protected: an erase ends in errVENDOR")
        << QStringList{"P", "D 0 4100000008", "S", "S"} << 6
        << hex("0b000000"
               "0a00")
        << int(dfuERROR) << int(errVENDOR);
    QTest::newRow("read-protected: a block ends in errVENDOR")
        << QStringList{"P", "D 2 00112233", "S", "S"} << 6
        << hex("0b000000"
               "0a00")
        << int(dfuERROR) << int(errVENDOR);
    QTest::newRow("unknown request stalls") << QStringList{"X 9"} << usb_error_pipe << QByteArray()
                                            << int(dfuERROR) << int(errSTALLEDPKT);
}

void TestVdfuModel::requests()
{
    QFETCH(QStringList, steps);
    QFETCH(int, result);
    QFETCH(QByteArray, data);
    QFETCH(int, state);
    QFETCH(int, status);

    Fixture f;
    QVERIFY(f.ok);
    Reply r;
    // `r` is overwritten by each request, so the reply compared below is the last one; a row that
    // needs an earlier reply checked has to end there. "P" changes the unit directly and sends
    // nothing.
    for (const QString &step : steps) {
        // Block numbers and lengths are decimal, the data is hex. "-" stands for no data, so that
        // a "D" step still has its third part.
        const QStringList p = step.split(' ');
        if (p[0] == "P")
            set_read_protection(&f.unit, true);
        else if (p[0] == "D")
            r = f.dnload(uint16_t(p[1].toInt()),
                         p[2] == "-" ? QByteArray() : QByteArray::fromHex(p[2].toLatin1()));
        else if (p[0] == "U")
            r = f.upload(uint16_t(p[1].toInt()), uint16_t(p[2].toInt()));
        else if (p[0] == "S")
            r = f.get_status();
        else if (p[0] == "C")
            r = f.request(0x21, 4, 0, QByteArray());
        else if (p[0] == "A")
            r = f.request(0x21, 6, 0, QByteArray());
        else if (p[0] == "G")
            r = f.request(0xA1, 5, 0, QByteArray(), 1);
        else
            r = f.request(0x21, uint8_t(p[1].toInt()), 0, QByteArray());
    }
    QCOMPARE(r.result, result);
    QCOMPARE(r.data.toHex(), data.toHex());
    // Read from the unit and not asked for with GETSTATUS, because that request can itself move
    // the state on, for example by starting a pending command.
    QCOMPARE(f.unit.dfu_state, state);
    QCOMPARE(f.unit.dfu_status, status);
}

void TestVdfuModel::poll_timeouts_data()
{
    QTest::addColumn<bool>("realistic");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("first_poll");
    QTest::addColumn<int>("busy_ms"); // the next request waits this long; -1: not asked

    QTest::newRow("fast set address") << false << hex("2100000008") << 0 << 0;
    // The address bytes 00 00 02 08 are 0x08020000, a 128 KB sector. The rows with "41" alone
    // carry no address and erase the whole flash.
    QTest::newRow("fast sector erase") << false << hex("4100000208") << 0 << 0;
    QTest::newRow("fast mass erase") << false << hex("41") << 0 << 0;
    QTest::newRow("realistic set address") << true << hex("2100000008") << 104 << 0;
    // The unit asks for 100 ms but is busy for 250, so the second status request has to be held
    // for the rest.
    QTest::newRow("realistic 16 KB erase") << true << hex("4100000008") << 100 << 250;
    QTest::newRow("realistic 128 KB erase") << true << hex("4100000208") << 100 << 1000;
    // The ROM's own figure, far shorter than the erase: 0.9 knows it and waits 35 s more.
    QTest::newRow("realistic mass erase") << true << hex("41") << 100 << -1;
}

// As the ROM: the first status request starts the operation and answers busy with its
// poll time-out; the next one waits until it has ended and answers idle.
void TestVdfuModel::poll_timeouts()
{
    QFETCH(bool, realistic);
    QFETCH(QByteArray, command);
    QFETCH(int, first_poll);
    QFETCH(int, busy_ms);

    Fixture f(realistic ? Timing::realistic : Timing::fast);
    QVERIFY(f.ok);
    QCOMPARE(f.dnload(0, command).result, command.size());
    // Accepting the command runs nothing yet: the unit waits in dfuDNLOAD_SYNC for the first
    // status request.
    QCOMPARE(f.unit.dfu_state, int(dfuDNLOAD_SYNC));
    // Started before the request that begins the operation, so the time measured covers at least
    // the whole busy time and a slow machine can only lengthen it.
    QElapsedTimer timer;
    timer.start();
    Reply first = f.get_status();
    QCOMPARE(first.result, 6);
    QCOMPARE(Fixture::state_of(first), int(dfuDNBUSY));
    QCOMPARE(Fixture::poll_of(first), first_poll);
    // The mass erase row stops here; asking again would hold the test for the full erase.
    if (busy_ms < 0)
        return;
    Reply second = f.get_status();
    QCOMPARE(Fixture::state_of(second), int(dfuDNLOAD_IDLE));
    QCOMPARE(int(uint8_t(second.data[0])), int(OK));
    QVERIFY2(timer.elapsed() >= busy_ms, qPrintable(QString::number(timer.elapsed())));
}

void TestVdfuModel::operation_lands_as_it_runs_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("tenths");  // of the busy time that has passed
    QTest::addColumn<bool>("pulled"); // unplugged then, else asked for its status
    QTest::addColumn<int>("landed");  // bytes of the range done
    QTest::addColumn<int>("state");   // after the status request, -1: pulled

    const int sector = 16 * 1024, block = 2048;
    QTest::newRow("erase not yet started") << "erase" << -1 << true << 0 << -1;
    QTest::newRow("erase pulled at its start") << "erase" << 0 << true << 0 << -1;
    // Half the busy time lands half the sector: 8192 of 16384 bytes.
    QTest::newRow("erase pulled halfway") << "erase" << 5 << true << sector / 2 << -1;
    QTest::newRow("erase asked for halfway, waits for its end")
        << "erase" << 5 << false << sector << int(dfuDNLOAD_IDLE);
    QTest::newRow("block pulled halfway") << "program" << 5 << true << block / 2 << -1;
    // Once its time is over the block is whole, even though nobody asked for the status again.
    QTest::newRow("block pulled after its time") << "program" << 10 << true << block << -1;
    QTest::newRow("block asked for at its start, waits for its end")
        << "program" << 0 << false << block << int(dfuDNLOAD_IDLE);
}

// An erase or a block lands as the unit runs it: the cable pulled meanwhile leaves it
// partly done, and a request that comes first waits for its end.
void TestVdfuModel::operation_lands_as_it_runs()
{
    QFETCH(QString, op);
    QFETCH(int, tenths);
    QFETCH(bool, pulled);
    QFETCH(int, landed);
    QFETCH(int, state);

    Fixture f;
    QVERIFY(f.ok);
    const bool erase = op == "erase";
    const int length = erase ? 16 * 1024 : 2048;
    // The old and new contents differ in every byte, so the comparison at the end shows exactly
    // how far the operation came. For an erase the sector must first hold zeros, as an erased one
    // would look finished from the start.
    const QByteArray before(length, erase ? char(0x00) : char(0xFF));
    const QByteArray after(length, erase ? char(0xFF) : char(0x5A));
    for (int at = 0; erase && at < length; at += 2048)
        QCOMPARE(f.program(flash_base + uint32_t(at), before.mid(at, 2048)), int(OK));
    // Needed for the block, which goes wherever the address pointer stands; the set-up above
    // leaves it elsewhere when it has run.
    QCOMPARE(f.set_address(flash_base), int(OK));
    // Switched after the set-up, which therefore runs at the fast pace. The operation under test
    // needs a real busy time, or tenths of it would mean nothing.
    f.unit.timing = Timing::realistic;
    const QByteArray command = erase ? QByteArray(1, 0x41) + Fixture::le32(flash_base) : after;
    QCOMPARE(f.dnload(erase ? 0 : 2, command).result, command.size());
    if (tenths >= 0) {
        QCOMPARE(Fixture::state_of(f.get_status()), int(dfuDNBUSY));
        // The time is handed to the model, so nothing sleeps here. Multiplying first keeps the
        // fraction: with 250 ms and 5 tenths, 250 * 5 / 10 is 125, while 5 / 10 alone would be 0.
        advance(&f.unit, f.unit.op_started + f.unit.op_busy_ms * tenths / 10);
    }
    if (pulled) {
        // In the row with -1 no status request was made, so the operation never began; max() then
        // gives no time passed instead of a time before the start.
        power_off(&f.unit, f.unit.op_started + f.unit.op_busy_ms * std::max(tenths, 0) / 10);
        QVERIFY(!f.unit.plugged);
    } else {
        QCOMPARE(Fixture::state_of(f.get_status()), state);
    }
    // The operation works upwards from the lowest address: the first `landed` bytes are new and
    // the rest is as before. 0 gives the old contents, the full length the new ones.
    QCOMPARE(f.flash(0, uint32_t(length)), after.left(landed) + before.mid(landed));
    // Erasing does not count as programming. In the erase rows the total is the 16 KB written by
    // the set-up; in the block rows it is what landed, 1024 bytes at halfway.
    QCOMPARE(f.unit.bytes_programmed, qint64(erase ? length : landed));
}

void TestVdfuModel::fault_at_an_operation_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("landed");   // bytes of the 16 KB sector or the block done
    QTest::addColumn<int>("result");   // of the status request after the first
    QTest::addColumn<bool>("plugged"); // afterwards

    QTest::newRow("vanish halfway through an erase")
        << "vanish"
        << "erase" << 8 * 1024 << usb_error_no_device << false;
    QTest::newRow("vanish halfway through a block")
        << "vanish"
        << "program" << 1024 << usb_error_no_device << false;
    QTest::newRow("held erase says busy, nothing lands") << "busy"
                                                         << "erase" << 0 << 6 << true;
    QTest::newRow("held block says busy, nothing lands") << "busy"
                                                         << "program" << 0 << 6 << true;
}

void TestVdfuModel::fault_at_an_operation()
{
    QFETCH(QString, kind);
    QFETCH(QString, op);
    QFETCH(int, landed);
    QFETCH(int, result);
    QFETCH(bool, plugged);

    Fixture f;
    QVERIFY(f.ok);
    const bool erase = op == "erase";
    const int length = erase ? 16 * 1024 : 2048;
    const QByteArray before(length, erase ? char(0x00) : char(0xFF));
    const QByteArray after(length, erase ? char(0xFF) : char(0x5A));
    for (int at = 0; erase && at < length; at += 2048)
        QCOMPARE(f.program(flash_base + uint32_t(at), before.mid(at, 2048)), int(OK));
    QCOMPARE(f.set_address(flash_base), int(OK));
    // Added after the set-up, so that it meets just the operation under test, which it names by
    // address and kind.
    f.unit.faults.push_back({kind.toStdString(), int64_t(flash_base), 0, "", op.toStdString()});
    const QByteArray command = erase ? QByteArray(1, 0x41) + Fixture::le32(flash_base) : after;
    QCOMPARE(f.dnload(erase ? 0 : 2, command).result, command.size());
    // Both kinds of fault let the operation begin: the first status reply is the usual busy one,
    // and the fault shows at the second.
    QCOMPARE(Fixture::state_of(f.get_status()), int(dfuDNBUSY));
    const Reply second = f.get_status();
    QCOMPARE(second.result, result);
    QCOMPARE(f.unit.plugged, plugged);
    QCOMPARE(f.flash(0, uint32_t(length)), after.left(landed) + before.mid(landed));
    if (kind != "busy")
        return;
    QCOMPARE(Fixture::state_of(second), int(dfuDNBUSY));
    // The fixture runs at the fast pace, where poll_timeouts_data() expects 0, so this wait comes
    // from the hold. It gives a polling host a pause between its requests.
    QVERIFY(Fixture::poll_of(second) > 0);
    // Released, it ends at the next request.
    f.unit.faults.clear();
    QCOMPARE(Fixture::state_of(f.get_status()), int(dfuDNLOAD_IDLE));
    // The held operation was kept and not dropped: it lands whole without the command being sent
    // again.
    QCOMPARE(f.flash(0, uint32_t(length)), after);
}

// A unit that does not answer changes nothing: the stand-in asks again until the caller's
// time-out.
void TestVdfuModel::hung_request_changes_nothing()
{
    Fixture f;
    QVERIFY(f.ok);
    f.unit.faults.push_back({"hang", -1, 0, "", ""});
    // The whole state as text, so a change to any field it prints is caught without naming the
    // fields one by one.
    const std::string before = format_unit(f.unit);
    f.get_status();
    QVERIFY(f.hung);
    // A standard request for a string descriptor: the hang also covers requests that are not DFU
    // ones.
    f.request(0x80, 6, 0x0300, QByteArray(), 255);
    QVERIFY(f.hung);
    QCOMPARE(format_unit(f.unit), before);
    f.unit.faults.clear();
    QCOMPARE(Fixture::state_of(f.get_status()), int(dfuIDLE));
    QVERIFY(!f.hung);
}

void TestVdfuModel::leave_takes_the_unit_off_the_bus()
{
    Fixture f;
    QVERIFY(f.ok);
    f.unit.reconnect_ms = 250;
    const int64_t generation = f.unit.generation;
    // Brings the unit to dfuDNLOAD_IDLE, without which the empty block that follows would stall.
    QCOMPARE(f.set_address(flash_base), int(OK));
    QCOMPARE(f.dnload(2, QByteArray()).result, 0);
    // Taken before the status request, since that is what makes the unit leave; its return is
    // counted from then, so `before` + 250 is the earliest possible time.
    const int64_t before = now_ms();
    Reply r = f.get_status();
    // State 07 is dfuMANIFEST. The request that triggers the leave is still answered, although the
    // unit is already off the bus afterwards and its stored state is back at dfuIDLE.
    QCOMPARE(r.data.toHex(), hex("00000000"
                                 "0700")
                                 .toHex());
    QVERIFY(!f.unit.plugged);
    QCOMPARE(f.unit.generation, generation + 1);
    QVERIFY(f.unit.return_at >= before + 250);
    QCOMPARE(f.unit.dfu_state, int(dfuIDLE));
}

void TestVdfuModel::otp_lock_bytes_freeze_a_block()
{
    // Block 1 (bytes 32 to 63) is locked.
    QByteArray otp(512, char(0xFF));
    // One lock byte for each of the 16 blocks of 32 bytes, following the 512 data bytes. The
    // second one is 00, which locks block 1.
    otp += hex("ff00ffffffffffffffffffffffffffff");
    Fixture f(Timing::fast, otp);
    QVERIFY(f.ok);
    QCOMPARE(f.program(otp_base + 32, hex("00")), int(errWRITE));
    // The refused write left the unit in dfuERROR, where the next command would not be taken.
    QCOMPARE(f.request(0x21, 4, 0, QByteArray()).result, 0);
    QCOMPARE(f.program(otp_base, hex("f00f")), int(OK));
    // The second write combines with the first as in flash: f0 & 3c = 30 and 0f & ff = 0f, the
    // values checked below.
    QCOMPARE(f.program(otp_base, hex("3cff")), int(OK));
    std::vector<uint8_t> area;
    QVERIFY(read_file(otp_path(f.unit), &area));
    QCOMPARE(int(area[0]), 0x30);
    QCOMPARE(int(area[1]), 0x0f);
    // The refused write of 00 must not have reached the locked block.
    QCOMPARE(int(area[32]), 0xff);
}

void TestVdfuModel::state_survives_a_save()
{
    Fixture f;
    QVERIFY(f.ok);
    // The two faults differ in each field, one with values throughout and one with blanks and -1,
    // so both forms have to come back from the file.
    f.unit.faults.push_back({"status-error", 0x08004000, 2, "errPROG", "program"});
    f.unit.faults.push_back({"no-permission", -1, 0, "", ""});
    f.unit.option_bytes = {0xaa, 0x55};
    f.unit.address = 0x1FFF7800;
    f.unit.reconnect_ms = 1500;
    std::string error;
    QVERIFY(f.store.save(f.unit, &error));
    // A shorter state later must not leave a tail of the longer one behind.
    Unit shorter = f.unit;
    shorter.faults.clear();
    QVERIFY(f.store.save(shorter, &error));
    QVERIFY(f.store.save(f.unit, &error));
    Unit back;
    QVERIFY2(f.store.load("u1", &back, &error), error.c_str());
    QCOMPARE(QString::fromStdString(format_unit(back)),
             QString::fromStdString(format_unit(f.unit)));
    QVERIFY(f.store.save(shorter, &error));
    // `back` still holds the two faults of the load before, so this also shows that load()
    // replaces the list instead of adding to it.
    QVERIFY(f.store.load("u1", &back, &error));
    QVERIFY(back.faults.empty());
}

// As the kernel's: one holder per plug of the unit, through any other open file too (the
// same process's included), until that file is closed; a new plug is a new device.
void TestVdfuModel::claim_holds_against_every_other_open()
{
    Fixture f;
    QVERIFY(f.ok);
    const std::string path = f.store.claim_path("u1");
    bool busy = false;
    const int first = take_claim(path, 3, &busy);
    QVERIFY(first >= 0);
    // The refusal has to be told apart from other failures: -1 together with `busy` set means
    // somebody else holds this plug of the unit.
    QCOMPARE(take_claim(path, 3, &busy), -1);
    QVERIFY(busy);
    // Plug 4 can be claimed while the claim on plug 3 is still held, and success must reset the
    // `busy` left over from the refusal.
    const int next_plug = take_claim(path, 4, &busy);
    QVERIFY(next_plug >= 0);
    QVERIFY(!busy);
    drop_claim(next_plug);
    drop_claim(first);
    // The same plug can be claimed again once its holder has let go.
    const int again = take_claim(path, 3, &busy);
    QVERIFY(again >= 0);
    drop_claim(again);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestVdfuModel)
#include "tst_vdfu_model.moc"
