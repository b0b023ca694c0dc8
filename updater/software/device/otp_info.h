#pragma once

#include "device/otp_record.h"
#include "device/product.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <array>

namespace Device
{

// The default value is the outcome for an area without a usable record.
struct OTP_Info {
    ProductInfo product;
    otp_record::Tail tail{};
    bool valid = false;
    bool blank = false;

    operator QString() const;
    QString product_name() const;
};

OTP_Info make_OTP_Info(const QString &file_name);
OTP_Info make_OTP_Info(const QByteArray &area);

} // namespace Device

Q_DECLARE_METATYPE(Device::OTP_Info)
