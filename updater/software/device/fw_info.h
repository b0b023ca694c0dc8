#pragma once

#include "device/product.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

namespace Device
{

// The default value is the invalid value.
struct FW_Info {
    using Detail = QPair<QString, QString>; // key, value

    ProductInfo product;
    QString name;
    QString revision;
    QList<Detail> details;
    bool valid = false;

    operator QString() const;
};

FW_Info make_FW_Info(const QString &file_name);
FW_Info make_FW_Info(const QByteArray &data);

// Where the block begins in `data` (an image from its first byte); -1 when it has none
// where a block may lie.
int block_offset(const QByteArray &data);

// A 32-byte NUL-ended text field; the end of the data counts as a NUL.
QString get_string(const QByteArray &data, int position);
// Length before the first NUL within 32 bytes, or -1; never reads more than 32 bytes.
int local_strlen(const char *text);

QDebug operator<<(QDebug dbg, const FW_Info &info);

} // namespace Device

Q_DECLARE_METATYPE(Device::FW_Info)
