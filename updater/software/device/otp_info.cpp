/*
 * Decodes a unit's OTP area into its product and tail bytes. An erased area is recognised first
 * and reported as blank; otherwise the last marker picks the record, and the type found there
 * decides whether the result is valid. A record with an unusable type still hands back its tail.
 */
#include "device/otp_info.h"

#include "app/log.h"
#include "device/otp_record.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>

namespace Device
{

namespace
{

// Units that store 0x23 here are BRSK units (0x2B) and are treated as such.
constexpr unsigned char mislabelled_type = 0x23;
constexpr unsigned char mislabel_meant = 0x2B;

bool is_blank(const QByteArray &area)
{
    // An area of no bytes counts as blank too, as all_of holds for an empty range.
    return std::all_of(area.cbegin(), area.cend(), [](char b) { return quint8(b) == 0xFF; });
}

} // namespace

OTP_Info make_OTP_Info(const QString &file_name)
{
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly))
        return OTP_Info();
    return make_OTP_Info(file.readAll());
}

OTP_Info make_OTP_Info(const QByteArray &area)
{
    OTP_Info info;
    if (is_blank(area)) {
        info.blank = true;
        return info;
    }

    namespace layout = otp_record;
    const QByteArray marker = QByteArray::fromRawData(
        reinterpret_cast<const char *>(layout::marker.data()), int(layout::marker.size()));
    // A missing marker gives -1 and is caught below. Offset 32 passes (32 % 16 is 0), 40 does not;
    // 496 is the last that fits, ending at 512.
    const int offset = area.lastIndexOf(marker) - layout::marker_at;
    // A record cut short by the end of a short area is no record.
    if (offset < 0 || offset % layout::size != 0 || offset >= layout::offset_limit ||
        offset + layout::size > area.size())
        return info;

    const char *record = area.constData() + offset;
    quint32 word = qFromLittleEndian<quint32>(record + layout::type_at);
    // Only the lowest byte changes: 0xFFFFFF23 becomes 0xFFFFFF2B, with the spare bytes kept.
    if ((word & 0xFF) == mislabelled_type)
        word = (word & ~quint32(0xFF)) | mislabel_meant;
    info.product = make_ProductInfo(make_ProductInfoRaw(word));
    std::copy(record + layout::tail_at, record + layout::tail_at + layout::tail_size,
              info.tail.begin());

    info.valid = is_valid(info.product.type);
    if (!info.valid) {
        qCInfo(Log::device) << "Device not used, has invalid info in its OTP info.";
        return info;
    }
    if (!is_known(info.product.type)) {
        qCInfo(Log::device) << "Unknown device type according to OTP info, "
                            << QString(info.product);
        // Callers that look at the type alone must not take an unknown product for a usable one;
        // the log line above needs the type as read, so it comes first.
        info.product.type = invalid;
        info.valid = false;
    }
    return info;
}

OTP_Info::operator QString() const
{
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n")
        .arg(valid ? QStringLiteral("valid") : QStringLiteral("invalid"), QString(product));
}

QString OTP_Info::product_name() const
{
    return product.product_name();
}

} // namespace Device
