#pragma once

#include "app/support_misc.h"
#include "device/product.h"
#include "dfu/device_info.h"
#include "dfu/firmware_transfer.h"

#include <QString>

// The judgement of a unit against the carried image, the re-confirmation before
// a write and the verification: one set of rules for the window's state machine
// and the command-line front end. Every function that runs dfu-util blocks for
// the run and addresses only the unit with the given serial.
namespace Upgrade
{

enum Verdict {
    no_verdict = 0,   // the record was not read well enough to judge
    blank_record,     // the product record is empty: a standard build must not write it
    other_product,    // a product the carried image is not for (also an unknown one)
    other_revision,   // the right product with another firmware revision: install offered
    desired_revision, // already the carried revision: verify without writing
};

// What follows from a verdict.
enum class Next {
    refuse,      // never written: blank record, another product, cannot be judged
    verify,      // runs the carried revision: verify it, write it only when it differs
    offer_write, // needs the write
};

// What follows from each verdict, in a standard and in a service build: the one table that
// the window's state machine and both front ends read.
struct VerdictRule {
    Verdict verdict;
    Next next;
    Next in_service_build; // a service build also writes a unit whose record is blank
};
extern const VerdictRule verdict_rules[5];

// What to do with a unit of this verdict, by verdict_rules; `force_write` writes also a
// unit of the carried revision without verifying it first.
Next next_step(Verdict verdict, bool force_write = false,
               bool service_build = have_service_build());

// The verdict for `info`, tried in the order of the state machine's guards.
Verdict judge(const DFU::DeviceInfo &info, Device::Type desired_type,
              const QString &desired_revision);

// False for a unit this build must never write whatever the user asks: one whose
// record was not read, or whose product record is blank outside a service build.
// It does not judge the product; judge() does.
bool write_allowed(const DFU::DeviceInfo &info);

// Reads the product record (OTP area) of the unit `serial` again and gives true only
// when it equals the one in `decided_on`, on which the decision to write was made.
// False when that unit is gone, another one answers, or the record differs: the
// write must then be dropped. `otp_file` receives the record (empty: the working
// directory's "uploaded_OTP.bin").
bool confirm_unit_before_write(const DFU::Runner &runner, const QString &serial,
                               const DFU::DeviceInfo &decided_on,
                               const QString &otp_file = QString());

// Writes the image `image` into the unit `serial` and lets it leave DFU mode (it
// then runs the new firmware). Gives the dfu-util run's result: exit code 0 when the
// write completed; DFU::failure_reason() says why it did not. An empty serial
// writes nothing.
DFU::CommandResult write_firmware(const DFU::Runner &runner, const QString &serial,
                                  const QString &image,
                                  const DFU::ProgressSink &progress = DFU::ProgressSink());

// Verifies the unit `serial`: reads back as many bytes of its flash as `image` holds
// into `uploaded` and compares them byte for byte. `matches` only for identical
// content; `read_failed` with a reason when the read-back run itself failed.
DFU::CheckResult verify_firmware(const DFU::Runner &runner, const QString &serial,
                                 const QString &image, const QString &uploaded,
                                 const DFU::ProgressSink &progress = DFU::ProgressSink());

} // namespace Upgrade
