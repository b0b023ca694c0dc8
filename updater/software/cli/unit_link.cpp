#include "cli/unit_link.h"

#include "app/files.h"
#include "app/support_misc.h"
#include "device/otp_info.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_util_parser.h"
#include "dfu/firmware_transfer.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace Cli
{

namespace
{

QStringList serial_arguments(const QString &serial)
{
    return {QStringLiteral("-S"), serial};
}

DFU::OutputSink progress_reader(const ProgressSink &progress)
{
    if (!progress)
        return DFU::OutputSink();
    auto reader = std::make_shared<DFU::ProgressReader>();
    return [reader, progress](const QByteArray &chunk) {
        if (DFU::feed_progress(reader.get(), chunk))
            progress(reader->last);
    };
}

bool same_record(const Device::OTP_Info &a, const Device::OTP_Info &b)
{
    return a.valid == b.valid && a.blank == b.blank && a.product.type == b.product.type &&
           a.product.spare == b.product.spare && a.product.raw_type == b.product.raw_type &&
           a.tail == b.tail;
}

QString access_denied_line(const QString &error_output)
{
    // dfu-util 0.9 leaves a unit it may not open out of the listing; it says so here only.
    static const QRegularExpression denied(
        QStringLiteral("^dfu-util: Cannot open DFU device 0483:df11\\s*$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = denied.match(error_output);
    return match.hasMatch() ? match.captured(0).trimmed() : QString();
}

} // namespace

Listing look_for_units()
{
    const DFU::CommandResult run = DFU::run_command(DFU::list, {});
    Listing listing;
    listing.access_denied = access_denied_line(run.error_output);
    if (run.exit_code != 0) {
        listing.ran = false;
        listing.failure = failure_reason(run);
        return listing;
    }
    const DfuUtilParser parsed(run.output);
    for (const QString &serial : parsed.serials)
        if (std::find(listing.serials.begin(), listing.serials.end(), serial) ==
            listing.serials.end())
            listing.serials.push_back(serial);
    listing.one_unit = parsed.status == DfuUtilParser::one_dfu_device;
    return listing;
}

DFU::CommandResult read_unit(const QString &serial, const QString &dir, DFU::DeviceInfo *info)
{
    (void)dir;
    // The information read writes fixed files in the working directory: one unit at a time.
    static QMutex shared_files;
    QMutexLocker lock(&shared_files);
    const DFU::DeviceItem item{serial};
    DFU::CommandResult result = DFU::read_device_info(&item, info);
    info->serial = serial;
    return result;
}

bool same_unit_still_there(const QString &serial, const DFU::DeviceInfo &decided_on,
                           const QString &dir)
{
    const QString file = dir + QLatin1Char('/') + Files::uploaded_OTP_fileName_bin;
    support_misc::ensure_file_is_deleted(file);
    const DFU::CommandResult read =
        DFU::run_command(DFU::upload_OTP, QStringList{file} + serial_arguments(serial));
    if (read.exit_code != 0) {
        qWarning() << "No write: the product record of unit" << serial
                   << "could not be read again:" << failure_reason(read);
        return false;
    }
    if (!same_record(Device::make_OTP_Info(file), decided_on.OTP_info)) {
        qWarning() << "No write: unit" << serial << "now holds another product record";
        return false;
    }
    return true;
}

DFU::CommandResult write_unit(const QString &serial, const QString &image,
                              const ProgressSink &progress)
{
    return DFU::run_command(DFU::download_FW, QStringList{image} + serial_arguments(serial),
                            progress_reader(progress));
}

Check verify_unit(const QString &serial, const QString &image, const QString &dir,
                  const ProgressSink &progress)
{
    Check check;
    const int size = DFU::size_of_binary_file(image);
    if (size <= 0) {
        check.read_failed = true;
        check.reason = QStringLiteral("the carried image cannot be read");
        return check;
    }
    const QString uploaded = dir + QLatin1Char('/') + Files::uploaded_FW_fileName_bin;
    // dfu-util will not write over a file, and an old read-back must never be compared.
    support_misc::ensure_file_is_deleted(uploaded);
    const QStringList extra =
        QStringList{QStringLiteral("-s"), QStringLiteral("0x08000000:") + QString::number(size),
                    QStringLiteral("-U"), uploaded} +
        serial_arguments(serial);
    const DFU::CommandResult read =
        DFU::run_command(DFU::upload_FW, extra, progress_reader(progress));
    if (read.exit_code != 0) {
        check.read_failed = true;
        check.reason = failure_reason(read);
        return check;
    }
    check.matches = DFU::compare_FW_bin_files(image, uploaded);
    return check;
}

QString failure_reason(const DFU::CommandResult &result)
{
    if (result.exit_code == 0)
        return QString();
    if (result.hung || result.exit_code == DFU::hung_exit_code)
        return QStringLiteral("dfu-util stopped answering and was ended");
    if (result.exit_code == DFU::start_failed_exit_code)
        return QStringLiteral("dfu-util could not be started");
    if (result.exit_code == DFU::crash_exit_code)
        return QStringLiteral("dfu-util crashed");
    const QStringList lines = result.error_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        QString text = line->trimmed();
        // Harmless remarks of 0.9 about the OTP layout and the raw image.
        if (text.contains(QLatin1String("Non-valid multiplier")) ||
            text.contains(QLatin1String("DFU suffix")))
            continue;
        if (text.startsWith(QLatin1String("dfu-util: ")))
            text = text.mid(10);
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("dfu-util exited with %1").arg(result.exit_code);
}

} // namespace Cli
