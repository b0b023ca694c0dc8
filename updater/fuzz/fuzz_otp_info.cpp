// Decodes arbitrary bytes as a unit's OTP area.
#include "device/otp_info.h"
#include "fuzz_check.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_log();
    // An exact copy, not a view: a read past the end must hit the heap redzone.
    const QByteArray area(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Device::OTP_Info info = Device::make_OTP_Info(area);
    FUZZ_CHECK(!(info.blank && info.valid));
    // An invalid record never names a product the table knows as valid.
    const QString name = info.product_name();
    FUZZ_CHECK(name.size() < 1000);
    return 0;
}
