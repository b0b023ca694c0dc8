/*
 * Works out which flash sectors must be rewritten for a unit to hold an image, and writes just
 * those. The layout text in the unit's listing becomes a sector table, the table and a read-back
 * become an ordered plan, and the plan is carried out with one dfu-util run per sector through a
 * part file that is rewritten each time. Doubt about a layout yields an empty result instead of a
 * partial one. The plan's order matters: its last entry makes the unit leave the bootloader, after
 * which no further sector could be written.
 */
#include "dfu/sector_repair.h"

#include "app/log.h"
#include "app/support_misc.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

namespace DFU
{

namespace
{

// "04*016Kg": a count of sectors, their size and its multiplier, the memory type.
const QRegularExpression
    segment_re(QStringLiteral("^\\s*(\\d+)\\*(\\d+)\\s*([BKM ]?)([a-g]?)\\s*$"));

bool write_part(const QString &path, const QByteArray &bytes)
{
    support_misc::ensure_file_is_deleted(path);
    QFile file(path);
    // The flush brings out write errors that buffering would otherwise hide until the file is
    // closed, when nobody checks for them.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

std::vector<Sector> parse_memory_layout(const QString &name)
{
    // "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
    const QStringList parts = name.split(QLatin1Char('/'));
    // The example splits into the name, the address and the segment list. A name that describes
    // several regions has more slashes and is rejected whole.
    if (parts.size() != 3 || !parts[0].startsWith(QLatin1Char('@')))
        return {};
    bool ok = false;
    quint64 address = parts[1].trimmed().toULongLong(&ok, 16);
    // Base 16 would also accept "08000000", so the "0x" is demanded separately.
    if (!ok || !parts[1].trimmed().startsWith(QLatin1String("0x")))
        return {};
    std::vector<Sector> sectors;
    for (const QString &segment : parts[2].split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = segment_re.match(segment);
        if (!m.hasMatch())
            return {};
        // Read as decimal despite leading zeros: "04*016Kg" is 4 sectors of 16 * 1024 = 16384
        // bytes.
        const quint64 count = m.captured(1).toULongLong();
        quint64 size = m.captured(2).toULongLong();
        const QString multiplier = m.captured(3);
        if (multiplier == QLatin1String("K"))
            size *= 1024;
        else if (multiplier == QLatin1String("M"))
            size *= 1024 * 1024;
        // Only sectors that can be erased and written take a part of the image.
        const int type = m.captured(4).isEmpty() ? 0 : m.captured(4).at(0).toLatin1() - 'a' + 1;
        // The letters a to g count as 1 to 7, and both bits of 6 must be set, so only f (6) and g
        // (7) pass; e (5) or a missing letter (0) voids the whole layout.
        if (count == 0 || size == 0 || count > 4096 || (type & 6) != 6)
            return {};
        for (quint64 i = 0; i < count; ++i) {
            // A sector may end exactly at the top of the 32-bit address space but not beyond it,
            // which keeps the casts below lossless.
            if (address + size > 0x100000000ULL)
                return {};
            sectors.push_back(Sector{quint32(address), quint32(size)});
            address += size;
        }
    }
    return sectors;
}

std::vector<Sector> flash_layout(const QString &listing, const QString &serial)
{
    // With the multiline option ^ and $ match at each line, so the whole listing can be searched
    // in one go.
    static const QRegularExpression line_re(
        QStringLiteral("^Found DFU: \\[0483:df11\\] .*, alt=0, name=\"([^\"]*)\", "
                       "serial=\"([^\"]*)\"$"),
        QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = line_re.globalMatch(listing);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(2) == serial)
            return parse_memory_layout(m.captured(1));
    }
    return {};
}

std::vector<SectorRun> repair_plan(const QByteArray &image, const QByteArray &flash,
                                   const std::vector<Sector> &layout, int last_offset)
{
    if (image.isEmpty() || last_offset < 0 || last_offset >= image.size() || layout.empty() ||
        layout.front().address != flash_base)
        return {};
    std::vector<SectorRun> runs;
    SectorRun last;
    bool last_found = false;
    qint64 covered = 0;
    for (const Sector &sector : layout) {
        const qint64 offset = qint64(sector.address) - flash_base;
        // Sectors must follow one another without gap or overlap from flash_base; otherwise image
        // offsets would not map to addresses by a plain subtraction.
        if (offset != covered)
            return {};
        if (offset >= image.size())
            break;
        // The last sector is cut to the image's end: with 100000 bytes and a 64K sector at offset
        // 65536, the length is 34464.
        const int length = int(std::min<qint64>(sector.size, image.size() - offset));
        covered = offset + sector.size;
        SectorRun run{sector.address, int(offset), length, false};
        // Held back without a comparison and appended after the loop. With 16K sectors, a
        // difference in the first and last_offset 20000, the plan is 0x08000000, then 0x08004000
        // with leave.
        if (last_offset >= offset && last_offset < offset + length) {
            run.leave = true;
            last = run;
            last_found = true;
            continue;
        }
        // A read-back shorter than the image differs where it ends.
        if (flash.mid(int(offset), length) != image.mid(int(offset), length))
            runs.push_back(run);
    }
    // The loop can also end because the layout ran out, leaving the image's tail without a sector.
    if (!last_found || covered < image.size())
        return {};
    runs.push_back(last);
    return runs;
}

std::vector<Sector> read_flash_layout(const Runner &runner, const QString &serial)
{
    const CommandResult listing = runner.run({list, QString(), {}, OutputSink()});
    // A listing from a failed or hung run may be incomplete, so it is not parsed.
    if (listing.exit_code != 0 || listing.hung)
        return {};
    return flash_layout(listing.output, serial);
}

CommandResult write_sectors(const Runner &runner, const QByteArray &image,
                            const std::vector<SectorRun> &plan, const QString &part_file,
                            const QString &serial, const ProgressSink &progress, int *done,
                            const RunGate &before_next)
{
    *done = 0;
    // `done` must not be null. It is reset before the first check, so it is valid on every return.
    CommandResult result;
    if (serial.isEmpty() || plan.empty()) {
        result.exit_code = start_failed_exit_code;
        result.error_output =
            QStringLiteral("No unit serial or no sector given: nothing was written");
        qCWarning(Log::dfu).noquote() << result.error_output;
        return result;
    }
    qint64 total = 0;
    for (const SectorRun &run : plan)
        total += run.length;
    qint64 before = 0;
    for (const SectorRun &run : plan) {
        // The gate is skipped until one run has succeeded. After a stop, *done tells how many
        // sectors already hold new data.
        if (*done > 0 && before_next && !before_next()) {
            result = CommandResult();
            result.exit_code = start_failed_exit_code;
            result.error_output = QStringLiteral("The repair was stopped before the sector at "
                                                 "0x%1")
                                      .arg(run.address, 8, 16, QLatin1Char('0'));
            return result;
        }
        // The plan must have been made from this same image, as its offsets are applied without a
        // check.
        if (!write_part(part_file, image.mid(run.offset, run.length))) {
            result = CommandResult();
            result.exit_code = start_failed_exit_code;
            result.error_output = QStringLiteral("Cannot write %1").arg(part_file);
            qCWarning(Log::dfu).noquote() << result.error_output;
            return result;
        }
        const QString address =
            QStringLiteral("0x") +
            QString::number(run.address, 16).rightJustified(8, QLatin1Char('0')).toUpper();
        const QStringList extra{QStringLiteral("-s"),
                                run.leave ? address + QStringLiteral(":leave") : address,
                                QStringLiteral("-D"), part_file};
        qCInfo(Log::dfu).noquote()
            << "Writing the sector at" << address << "(" << run.length << "bytes)"
            << (run.leave ? "last, then the unit leaves its bootloader" : "");
        // A fresh reader for each run keeps an unfinished line or the last report of one run out
        // of the next.
        ProgressReader reader;
        const OutputSink sink = [&](const QByteArray &chunk) {
            if (!progress || !feed_progress(&reader, chunk))
                return;
            Progress all = reader.last;
            if (all.bytes >= 0 && total > 0) {
                // Shifts the run's own count by the runs already finished. With two runs of 16384
                // bytes, 4096 bytes into the second give 20480 of 32768, so 62 percent.
                all.bytes += before;
                all.percent = int(all.bytes * 100 / total);
            }
            progress(all);
        };
        result = runner.run({download_sector, serial, extra, sink});
        // Stops before the entry with leave is reached, so after an earlier failure the unit has
        // not been told to leave its bootloader.
        if (result.exit_code != 0 || result.hung)
            return result;
        before += run.length;
        ++*done;
    }
    return result;
}

} // namespace DFU
