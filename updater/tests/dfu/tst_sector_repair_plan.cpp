// The sector layout a unit lists and the plan of a repair, apart from any process.

#include "dfu/sector_repair.h"

#include <QtTest>

namespace
{

using Sectors = std::vector<DFU::Sector>;

// Describes 4 + 1 + 7 = 12 sectors, 64 + 64 + 896 = 1024 KB in all. The last one begins 896 KB
// after the base, at 0x080E0000.
const QString flash_name =
    QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");

// A small layout for plans: 4 sectors of 16 bytes from the flash's base.
const Sectors small{{0x08000000, 16}, {0x08000010, 16}, {0x08000020, 16}, {0x08000030, 16}};

QByteArray image_of(int size)
{
    // The values repeat only after 256 bytes, so within the small images used here no two bytes
    // are equal and a mix-up of sectors cannot go unnoticed.
    QByteArray image;
    for (int i = 0; i < size; ++i)
        image.append(char(i * 7 + 1));
    return image;
}

QByteArray changed_at(QByteArray data, int offset)
{
    // The inverse of a byte always differs from it, so exactly one position changes. The caller's
    // data is untouched, as `data` is a copy.
    data[offset] = char(~data.at(offset));
    return data;
}

// Each run as "OFFSET+LENGTH", "!" for the one that leaves.
QStringList text(const std::vector<DFU::SectorRun> &runs)
{
    QStringList out;
    for (const DFU::SectorRun &r : runs)
        out << QStringLiteral("%1+%2%3").arg(r.offset).arg(r.length).arg(r.leave ? "!" : "");
    return out;
}

} // namespace

// Lets QtTest carry a layout in a data column. It has to stand at global scope, outside the
// unnamed namespace, since it specializes a Qt template.
Q_DECLARE_METATYPE(Sectors)

class TestSectorRepairPlan : public QObject
{
    Q_OBJECT

  private slots:
    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count");
        QTest::addColumn<quint32>("last_address");
        QTest::addColumn<quint32>("last_size");
        QTest::newRow("the units' flash") << flash_name << 12 << 0x080E0000u << 0x20000u;
        // Without K the size counts in bytes: the second sector begins at 0x08000000 + 512 =
        // 0x08000200.
        QTest::newRow("bytes without multiplier")
            << QStringLiteral("@Flash /0x08000000/02*512 g") << 2 << 0x08000200u << 512u;
        QTest::newRow("readable and writable, not erasable: no sectors to repair")
            << QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e") << 0 << 0u << 0u;
        QTest::newRow("no address")
            << QStringLiteral("@Internal Flash  /04*016Kg") << 0 << 0u << 0u;
        QTest::newRow("a count that is no number")
            << QStringLiteral("@Internal Flash  /0x08000000/x*016Kg") << 0 << 0u << 0u;
        // The last number has lost its end and its letters. It must not pass for four sectors of
        // one byte; the result is no layout at all.
        QTest::newRow("cut short")
            << QStringLiteral("@Internal Flash  /0x08000000/04*01") << 0 << 0u << 0u;
    }

    void layout()
    {
        QFETCH(QString, name);
        QFETCH(int, count);
        QFETCH(quint32, last_address);
        QFETCH(quint32, last_size);
        const Sectors sectors = DFU::parse_memory_layout(name);
        QCOMPARE(int(sectors.size()), count);
        // back() on an empty vector is undefined, so the rows without sectors end here.
        if (count == 0)
            return;
        QCOMPARE(sectors.back().address, last_address);
        QCOMPARE(sectors.back().size, last_size);
        // Every sector begins where the one before it ends, also where the size changes from one
        // group to the next.
        for (size_t i = 1; i < sectors.size(); ++i)
            QCOMPARE(sectors[i].address, sectors[i - 1].address + sectors[i - 1].size);
    }

    // Only the unit asked for, and only its flash.
    void layout_of_one_unit_in_a_listing()
    {
        auto line = [](int alt, const QString &name, const QString &serial) {
            return QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, "
                                  "path=\"1-1\", alt=%1, name=\"%2\", serial=\"%3\"\n")
                .arg(alt)
                .arg(name, serial);
        };
        const QString listing =
            line(2, QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"), "AAA") +
            line(0, QStringLiteral("@Internal Flash  /0x08000000/02*016Kg"), "AAA") +
            line(0, flash_name, "BBB");
        QCOMPARE(int(DFU::flash_layout(listing, "BBB").size()), 12);
        // The first line of unit AAA describes its OTP memory and adds nothing; the two sectors
        // come from its flash line alone.
        QCOMPARE(int(DFU::flash_layout(listing, "AAA").size()), 2);
        QVERIFY(DFU::flash_layout(listing, "CCC").empty());
    }

    void plan_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<Sectors>("layout");
        QTest::addColumn<int>("block_at");
        QTest::addColumn<QStringList>("runs");
        const QByteArray image = image_of(56); // the last sector holds 8 bytes of it
        QTest::newRow("equal: the block's sector alone, so that the unit leaves")
            << image << image << small << 4 << QStringList{"0+16!"};
        // Byte 20 lies in the sector at 16, and byte 50 in the one at 48, of which the image fills
        // only 56 - 48 = 8 bytes. The block at 4 brings in sector 0 although it is equal, and puts
        // it last.
        QTest::newRow("differing sectors in address order, the block's last")
            << image << changed_at(changed_at(image, 50), 20) << small << 4
            << QStringList{"16+16", "48+8", "0+16!"};
        QTest::newRow("the block's sector differing is still written once, last")
            << image << changed_at(changed_at(image, 2), 40) << small << 4
            << QStringList{"32+16", "0+16!"};
        QTest::newRow("a block in another sector")
            << image << changed_at(image, 2) << small << 20 << QStringList{"0+16", "16+16!"};
        QTest::newRow("a block where a sector begins is in that sector")
            << image << changed_at(image, 2) << small << 16 << QStringList{"0+16", "16+16!"};
        QTest::newRow("a block at a sector's last byte is in that sector")
            << image << changed_at(image, 20) << small << 15 << QStringList{"16+16", "0+16!"};
        // The read-back ends at 40, in the middle of the sector at 32. That sector and the one at
        // 48 count as differing, although the 40 bytes present all agree.
        QTest::newRow("a short read-back differs where it ends")
            << image << image.left(40) << small << 4 << QStringList{"32+16", "48+8", "0+16!"};
        // The layout covers 64 bytes and the image has 70. An empty plan stands for repair by
        // sectors being impossible, not for nothing to do: equal data with a usable layout still
        // gives one run.
        QTest::newRow("a layout that ends before the image: the whole image instead")
            << image_of(70) << image_of(70) << small << 4 << QStringList{};
        QTest::newRow("a layout not at the flash's base")
            << image << image << Sectors{{0x08000100, 64}} << 4 << QStringList{};
        // The layout reaches offset 96, well past the image, but bytes 16 to 31 belong to no
        // sector.
        QTest::newRow("a gap in the layout")
            << image << image << Sectors{{0x08000000, 16}, {0x08000020, 64}} << 4 << QStringList{};
        QTest::newRow("no block") << image << image << small << -1 << QStringList{};
        QTest::newRow("no layout") << image << image << Sectors{} << 4 << QStringList{};
    }

    void plan()
    {
        QFETCH(QByteArray, image);
        QFETCH(QByteArray, flash);
        QFETCH(Sectors, layout);
        QFETCH(int, block_at);
        QFETCH(QStringList, runs);
        const std::vector<DFU::SectorRun> plan = DFU::repair_plan(image, flash, layout, block_at);
        QCOMPARE(text(plan), runs);
        // The text form leaves out the address, so it is checked here: a run at offset 48 has to
        // go to 0x08000030. An empty plan passes through without a check.
        for (const DFU::SectorRun &r : plan)
            QCOMPARE(r.address, DFU::flash_base + quint32(r.offset));
    }
};

QTEST_GUILESS_MAIN(TestSectorRepairPlan)
#include "tst_sector_repair_plan.moc"
