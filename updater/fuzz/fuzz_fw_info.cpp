// Decodes arbitrary bytes as a firmware information block, and reads text fields
// at the positions near the end of the data.
#include "device/fw_info.h"
#include "fuzz_check.h"

#include <QByteArray>

namespace
{
// A 32-byte field yields at most 31 bytes before its NUL, hence at most 31 UTF-16
// units whatever the bytes are (a bad byte decodes to one replacement character).
bool field_sized(const QString &text)
{
    return text.size() <= 31;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_log();
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Device::FW_Info info = Device::make_FW_Info(bytes);
    FUZZ_CHECK(field_sized(info.name));
    FUZZ_CHECK(field_sized(info.revision));
    if (!info.valid) {
        FUZZ_CHECK(info.name.isEmpty() && info.revision.isEmpty() && info.details.empty());
    } else {
        FUZZ_CHECK(bytes.size() >= 76);
        for (const auto &pair : info.details) {
            FUZZ_CHECK(!pair.first.isEmpty() && !pair.second.isEmpty());
            FUZZ_CHECK(field_sized(pair.first) && field_sized(pair.second));
        }
        FUZZ_CHECK(static_cast<int>(info.details.size()) <= bytes.size() / 64);
    }
    // The text form must not trip over anything the decoder accepted.
    FUZZ_CHECK(QString(info).startsWith(QStringLiteral("FW info:\n")));

    // The fields that end near the data's end are the ones that can overrun it.
    for (int position = qMax(0, bytes.size() - 40); position <= bytes.size(); ++position) {
        const QString text = Device::get_string(bytes, position);
        FUZZ_CHECK(field_sized(text));
        FUZZ_CHECK(!text.contains(QChar(0)));
    }
    return 0;
}
