/*
 * Reads what a connected unit stores about itself: each upload goes into a file, which is then
 * decoded. The OTP area comes first and its upload decides the result returned; the firmware block
 * follows and is compared with it by product. The block of the carried image goes through the same
 * decoder, either from the working directory or straight from the resource.
 */
#include "dfu/device_info.h"

#include "app/files.h"
#include "app/log.h"
#include "app/support_misc.h"
#include "device/option_bytes.h"
#include "dfu/dfu_progress.h"
#include "dfu/firmware_transfer.h"

#include <QDebugStateSaver>
#include <QFile>
#include <QFileInfo>

namespace DFU
{

namespace
{

QString working_file(const QString &name)
{
    return Files::external_dir.path() + QLatin1Char('/') + name;
}

// No item gives an empty serial, which addresses any single attached unit.
QString serial_of(const DeviceItem *item)
{
    return item ? item->serial : QString();
}

} // namespace

DeviceInfo::operator QString() const
{
    QString text = QStringLiteral("DeviceInfo:\n");
    if (!valid)
        return text + QStringLiteral("Invalid");
    // The type is printed as a decimal number, so BRSK (0x2B) shows as 43.
    text +=
        QStringLiteral("\tDevice type:\t") + QString::number(int(device_type)) + QLatin1Char('\n');
    text += QStringLiteral("\tFW_revision:\t") + FW_revision + QLatin1Char('\n');
    return text;
}

QDebug operator<<(QDebug dbg, const DeviceInfo &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

CommandResult read_OTP_Info(const Runner &runner, const QString &serial, Device::OTP_Info *otp,
                            const QString &file)
{
    const QString otp_file = file.isEmpty() ? working_file(Files::uploaded_OTP_fileName_bin) : file;
    // dfu-util refuses to write over an existing file, and an old copy must
    // never be taken for this unit's record.
    support_misc::ensure_file_is_deleted(otp_file);
    CommandResult result = runner.run({upload_OTP, serial, {otp_file}, OutputSink()});
    // Exit code 0 only means that the area was read; whether it holds a usable record is told by
    // otp->valid and otp->blank.
    if (result.exit_code == 0)
        *otp = Device::make_OTP_Info(otp_file);
    return result;
}

// Whether the option bytes of a unit whose records cannot be read set read protection; they
// go into a file beside `otp_file`.
bool read_protection_set(const Runner &runner, const QString &serial, const QString &otp_file)
{
    const QString file =
        (otp_file.isEmpty() ? Files::external_dir.path() : QFileInfo(otp_file).path()) +
        QStringLiteral("/uploaded_option_bytes.bin");
    support_misc::ensure_file_is_deleted(file);
    // False also stands for "could not be found out": a failed upload or an unreadable file is not
    // reported as protection.
    if (runner.run({upload_option_bytes, serial, {file}, OutputSink()}).exit_code != 0)
        return false;
    QFile bytes(file);
    if (!bytes.open(QIODevice::ReadOnly))
        return false;
    const int level = Device::option_bytes::read_protection_level(bytes.read(16));
    qCInfo(Log::dfu) << "Option bytes read: read protection level" << level;
    // Levels 1 and 2 both count as protected; -1, from a file of fewer than two bytes, does not.
    return level > 0;
}

CommandResult read_device_info(const Runner &runner, const DeviceItem *item, DeviceInfo *info,
                               const QString &otp_file, const QString &fw_info_file)
{
    Device::OTP_Info otp;
    CommandResult result = read_OTP_Info(runner, serial_of(item), &otp, otp_file);
    // The option bytes are asked for only after an upload that failed without hanging; after a
    // hang no further command goes to the unit. Either way info->valid stays false.
    if (result.exit_code != 0 && !result.hung) {
        info->read_protected = read_protection_set(runner, serial_of(item), otp_file);
        return result;
    }
    if (result.exit_code != 0)
        return result;

    info->serial = serial_of(item);
    info->OTP_info = otp;
    if (info->OTP_info.blank)
        qCInfo(Log::dfu).noquote()
            << output_for_log(result.output) + QStringLiteral("OTP is blank.\n");

    // Also for a blank or unusable record: the state machine judges from these.
    info->device_type = info->OTP_info.product.type;
    info->valid = true;
    qCInfo(Log::dfu) << QString(info->OTP_info);

    // A failed read here does not change the result returned; it only leaves FW_info at its
    // invalid default.
    info->FW_info = read_FW_Info(runner, item, fw_info_file);

    // Only the types are compared. A blank area has type `invalid`, so firmware of a real product
    // gets past it only through the second condition. A failed firmware read has type `invalid` as
    // well and, for a unit with a known type, ends in the mismatch branch.
    if (info->FW_info.product == info->OTP_info.product ||
        (info->OTP_info.blank && have_service_build())) {
        // FW_info.valid stays as decoded: two `invalid` types also match, and the revision is then
        // empty.
        info->FW_revision = info->FW_info.revision;
        qCInfo(Log::dfu).noquote() << QString(*info);
        qCInfo(Log::dfu) << info->FW_info;
    } else {
        // Firmware of another product says nothing about this unit's revision.
        result.output += QStringLiteral("FW assumed invalid because of product type mismatch.") +
                         QStringLiteral("\nOTP contains") + QString(info->OTP_info.product) +
                         QStringLiteral("\nwhereas FW contains\n") + QString(info->FW_info);
        qCInfo(Log::dfu).noquote() << output_for_log(result.output);
        info->FW_info.valid = false;
    }
    return result;
}

Device::FW_Info read_FW_Info(const Runner &runner, const DeviceItem *item,
                             const QString &fw_info_file)
{
    const QString file =
        fw_info_file.isEmpty() ? working_file(Files::uploaded_FW_info_fileName_bin) : fw_info_file;
    support_misc::ensure_file_is_deleted(file);
    if (runner.run({upload_FW_info, serial_of(item), {file}, OutputSink()}).exit_code != 0)
        return Device::FW_Info{};
    return Device::make_FW_Info(file);
}

Device::FW_Info read_FW_Info_from_desired_FW()
{
    // Needs the image in the working directory already; without the file the result is the invalid
    // value.
    const QString file = working_file(Files::desired_FW_fileName_bin);
    qCDebug(Log::dfu) << "Reading desired FW_Info from " << file;
    return Device::make_FW_Info(file);
}

Device::FW_Info carried_FW_Info()
{
    // The block lies within the first 2048 bytes, as a unit's information read shows.
    QFile file(QStringLiteral(":resources/") + Files::desired_FW_fileName_bin);
    if (!file.open(QIODevice::ReadOnly))
        return Device::FW_Info{};
    // The end marker starts at 1948 at the latest and takes 4 bytes, so a block ends by 1952 and
    // the rest of the image need not be loaded.
    return Device::make_FW_Info(file.read(2048));
}

const Device::FW_Info &desired_FW_Info()
{
    static Device::FW_Info cache;
    static bool read = false;
    if (!read) {
        // Set before the decode, so a failure is not retried: the first call has to wait until the
        // image lies in the working directory.
        read = true;
        cache = read_FW_Info_from_desired_FW();
    }
    return cache;
}

} // namespace DFU
