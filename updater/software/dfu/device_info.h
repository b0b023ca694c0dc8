#pragma once

#include "device/fw_info.h"
#include "device/otp_info.h"
#include "device/product.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_command.h"

#include <QDebug>
#include <QMetaType>
#include <QString>

namespace DFU
{

// What was read from the connected unit.
struct DeviceInfo {
    bool valid = false;  // the OTP area was read
    QString serial;      // the unit's serial as listed
    QString FW_revision; // set only when firmware and OTP record name the same product
    Device::OTP_Info OTP_info;
    Device::FW_Info FW_info; // valid cleared when the product types differ
    Device::Type device_type = Device::invalid;
    // The OTP area could not be read, and the option bytes set read protection: the ROM
    // refuses every read of a protected unit's memories.
    bool read_protected = false;

    operator QString() const;
};

// Writes the text form unquoted.
QDebug operator<<(QDebug dbg, const DeviceInfo &info);

// Reads the OTP area of the unit `serial` (any single attached unit when empty)
// into `file` (the working directory's "uploaded_OTP.bin" when empty) and decodes
// it into *otp. Returns the upload's result; *otp is left alone when it failed.
CommandResult read_OTP_Info(const Runner &runner, const QString &serial, Device::OTP_Info *otp,
                            const QString &file = QString());

// Reads the OTP area and firmware-information block of the unit `item` names
// (only that unit is addressed) into *info, which the caller passes default-constructed. Returns
// the OTP upload's result; on a product type mismatch its output carries the explanation as well.
// The files receive the records (empty: the working directory's usual names).
CommandResult read_device_info(const Runner &runner, const DeviceItem *item, DeviceInfo *info,
                               const QString &otp_file = QString(),
                               const QString &fw_info_file = QString());

// The firmware-information block of the unit `item` names, read into `file` (empty: the
// working directory's "uploaded_FW_info.bin"); the invalid value when it cannot be read.
Device::FW_Info read_FW_Info(const Runner &runner, const DeviceItem *item,
                             const QString &file = QString());

// The firmware-information block of the image the tool carries.
Device::FW_Info read_FW_Info_from_desired_FW();

// The block as the carried resource holds it, read without the working directory, so the
// window can show it before anything is extracted; the invalid value when unreadable.
Device::FW_Info carried_FW_Info();

// The carried image's block, decoded on the first call and kept for the rest
// of the process (also when the decode failed). Call from one thread only.
const Device::FW_Info &desired_FW_Info();

} // namespace DFU

Q_DECLARE_METATYPE(DFU::DeviceInfo)
