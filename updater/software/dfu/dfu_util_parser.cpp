#include "dfu/dfu_util_parser.h"

#include "app/log.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>

#include <map>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\\\"([0-9a-fA-F]+)\\\"");

namespace
{

// Function-level statics: built once, safely against a concurrent first use,
// and after the pattern texts themselves are initialised.
const QRegularExpression &prefix_expression()
{
    static const QRegularExpression re(DfuUtilParser::prefix_RE);
    return re;
}

const QRegularExpression &serial_expression()
{
    static const QRegularExpression re(DfuUtilParser::extract_serial_RE);
    return re;
}

const std::map<DfuUtilParser::Status, QString> &status_names()
{
    static const std::map<DfuUtilParser::Status, QString> names{
        {DfuUtilParser::no_dfu_device, QStringLiteral("no_dfu_device")},
        {DfuUtilParser::one_dfu_device, QStringLiteral("one_dfu_device")},
        {DfuUtilParser::invalid_dfu_device, QStringLiteral("invalid_dfu_device")},
        {DfuUtilParser::multiple_dfu_devices, QStringLiteral("multiple_dfu_devices")},
    };
    return names;
}

} // namespace

DfuUtilParser::DfuUtilParser(const QString &listing)
{
    const QStringList lines = listing.split(QLatin1Char('\n'));

    // The ST bootloader lists its four alternate settings under one serial.
    int line_count = 0;
    for (const QString &line : lines) {
        if (!prefix_expression().match(line).hasMatch())
            continue;
        const QRegularExpressionMatch serial = serial_expression().match(line);
        if (!serial.hasMatch()) {
            // A bootloader whose serial cannot be read cannot be told apart
            // from another, so the whole listing is not trusted.
            qCDebug(Log::dfu) << line;
            status = no_dfu_device;
            return;
        }
        const QString s = serial.captured(1);
        if (serials.empty() || serials.back() != s) {
            serials.push_back(s);
            alternates.push_back(0);
        }
        ++alternates.back();
        ++line_count;
    }

    device_count = int(serials.size());
    if (device_count == 0)
        status = no_dfu_device;
    else if (device_count == 1)
        status = line_count == 4 ? one_dfu_device : invalid_dfu_device;
    else
        status = multiple_dfu_devices;
}

QString DfuUtilParser::status_as_string() const
{
    const auto &names = status_names();
    const auto it = names.find(status);
    return it == names.end() ? QString() : it->second;
}
