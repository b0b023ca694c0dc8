// Parses arbitrary text as a dfu-util listing.
#include "dfu/dfu_util_parser.h"
#include "fuzz_check.h"

#include <QString>

// Reads the fuzzer's bytes as UTF-8, hands them to DfuUtilParser and checks that the status,
// device count and serials it reports agree with one another. A broken check aborts the process,
// which the fuzzer records as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_log();
    const QString listing =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const DfuUtilParser parser(listing);
    const int serials = static_cast<int>(parser.serials.size());
    if (parser.device_count != 0)
        FUZZ_CHECK(parser.device_count == serials);
    switch (parser.status) {
    case DfuUtilParser::no_dfu_device:
        FUZZ_CHECK(parser.device_count == 0);
        break;
    case DfuUtilParser::one_dfu_device:
    case DfuUtilParser::invalid_dfu_device:
        FUZZ_CHECK(parser.device_count == 1);
        break;
    case DfuUtilParser::multiple_dfu_devices:
        FUZZ_CHECK(parser.device_count >= 2);
        break;
    // A status outside the four above is itself a violation.
    default:
        FUZZ_CHECK(false);
    }
    for (size_t i = 0; i < parser.serials.size(); ++i) {
        FUZZ_CHECK(!parser.serials[i].isEmpty());
        // Equal serials must not stand next to each other.
        if (i > 0)
            FUZZ_CHECK(parser.serials[i] != parser.serials[i - 1]);
    }
    FUZZ_CHECK(!parser.status_as_string().isEmpty());
    return 0;
}
