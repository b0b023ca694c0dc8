/*
 * Decodes the firmware information block of an image, or of the first bytes read back from a unit,
 * and renders it as text. Both markers are searched first, and their distance has to fit the
 * layout before a field is read. An exit before that returns the default, invalid value; `valid`
 * is set last.
 */
#include "device/fw_info.h"

#include "app/log.h"
#include "device/fw_block.h"

#include <QFile>
#include <QStringList>
#include <QtEndian>

namespace Device
{

namespace
{

using namespace fw_block;

// Wraps the marker without copying it; the arrays live for the whole program, so the view stays
// good.
QByteArray bytes(const std::array<std::uint8_t, marker_size> &marker)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(marker.data()), marker_size);
}

// The longest text a field can hold (32 bytes less the NUL), so the columns line up.
constexpr int detail_width = 31;

} // namespace

FW_Info make_FW_Info(const QString &file_name)
{
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly))
        return FW_Info();
    return make_FW_Info(file.readAll());
}

int block_offset(const QByteArray &data)
{
    // Only the first begin marker counts: when it lies past the limit the answer is -1, even if
    // others follow.
    const int begin = data.indexOf(bytes(begin_marker));
    return begin >= 0 && begin <= marker_offset_limit ? begin : -1;
}

FW_Info make_FW_Info(const QByteArray &data)
{
    FW_Info info;
    const int begin = data.indexOf(bytes(begin_marker));
    const int end = data.indexOf(bytes(end_marker));
    if (begin < 0 || end < 0) {
        qCDebug(Log::device) << "index_beg = " << begin << "index_end = " << end;
        return info;
    }
    if (begin > marker_offset_limit || end > marker_offset_limit)
        return info;

    // With markers at 0 and 200 this gives 200 - 72 = 128 bytes, two pairs of 64. An end marker at
    // 100 gives 28 and is rejected; one before the begin marker gives a negative count.
    const int pair_bytes = end - begin - details_at;
    if (pair_bytes < 0 || pair_bytes % pair_size != 0) {
        qCDebug(Log::device) << "index_beg = " << begin << "index_end = " << end
                             << "nr_of_pair_bytes =" << pair_bytes;
        return info;
    }
    // The end marker lies in the data, so every field before it does too.
    info.product = make_ProductInfo(
        make_ProductInfoRaw(qFromLittleEndian<quint32>(data.constData() + begin + product_at)));
    info.name = get_string(data, begin + name_at);
    info.revision = get_string(data, begin + revision_at);
    for (int i = 0; i < pair_bytes / pair_size; ++i) {
        const int key_at = begin + details_at + pair_size * i;
        const QString key = get_string(data, key_at);
        const QString value = get_string(data, key_at + field_size);
        // An unused pair ends the list; the pairs before it stay and the block still counts as
        // valid.
        if (key.isEmpty() || value.isEmpty())
            break;
        info.details.append({key, value});
    }
    info.valid = true;
    return info;
}

QString get_string(const QByteArray &data, int position)
{
    if (position < 0)
        return QString();
    // Near the end of the data fewer than 32 bytes remain: position 90 of 100 gives 10, and a
    // position past the end gives 0, hence an empty text.
    const int available = qMin(field_size, qMax(0, data.size() - position));
    const char *field = data.constData() + qMin(position, data.size());
    int length = 0;
    while (length < available && field[length] != '\0')
        ++length;
    // A full field without a NUL is malformed and gives a null string, not a cut text.
    if (length == field_size)
        return QString();
    return QString::fromUtf8(field, length);
}

int local_strlen(const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; i < field_size; ++i) {
        if (text[i] == '\0')
            return i;
    }
    return -1;
}

FW_Info::operator QString() const
{
    QStringList lines{QStringLiteral("FW info:")};
    if (!valid) {
        lines << QStringLiteral("\tInvalid");
        return lines.join('\n');
    }
    lines << QStringLiteral("  Type: ") + QString(product) << QStringLiteral("  Name: ") + name
          << QStringLiteral("  Rev.: ") + revision << QStringLiteral("  Details:");
    for (const Detail &detail : details) {
        lines << QStringLiteral("    ") + detail.first.leftJustified(detail_width) +
                     QStringLiteral(": ") + detail.second.leftJustified(detail_width);
    }
    return lines.join('\n');
}

QDebug operator<<(QDebug dbg, const FW_Info &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

} // namespace Device
