#include "control/sm_b.h"

#include "app/log.h"
#include "app/support_misc.h"
#include "control/guarded_transition.h"
#include "control/sm_a.h"
#include "control/upgrade_rules.h"

#include <QDebug>
#include <QSignalTransition>

#include <cstdio>

// Static because the guards are plain functions without an instance. The constructor replaces
// these values, so a second machine would change the target of the first as well.
Device::Type SM_B::desired_ID = Device::Type(0x00);
QString SM_B::desired_revision;

namespace
{

// Each guard compares this one verdict with a different value, so at most one of them holds for a
// record. With no_verdict none does, and the machine stays in B1.
Upgrade::Verdict verdict(const DFU::DeviceInfo &info)
{
    return Upgrade::judge(info, SM_B::desired_ID, SM_B::desired_revision);
}

// B9 offers the install only where the front ends would write such a unit too.
bool blank_may_be_written()
{
    return Upgrade::next_step(Upgrade::blank_record) == Upgrade::Next::offer_write;
}

void print_type_line(const DFU::DeviceInfo &info)
{
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n",
                static_cast<int>(SM_B::desired_ID), info.valid ? 1 : 0,
                static_cast<int>(info.device_type));
    std::fflush(stdout);
}

} // namespace

SM_B::SM_B(SM_A *worker, Device::Type desired_type, QString desired_revision)
    : QStateMachine(nullptr), worker(worker)
{
    device_info = DFU::DeviceInfo();
    desired_ID = desired_type;
    SM_B::desired_revision = std::move(desired_revision);

    const auto make_state = [this](const char *name) {
        auto *state = new QState();
        state->setObjectName(QString::fromUtf8(name));
        addState(state);
        return state;
    };
    B1 = make_state("B1: No (DFU-SE) dev. conn.");
    B2 = make_state("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = make_state("B3: Upgrading FW");
    B4 = make_state("B4: Uploading and verifying FW");
    B6 = make_state("B6: FW in dev. matches");
    B7 = make_state("B7: FW in dev. differs");
    B8 = make_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = make_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(B1);

    const auto guarded = [this](QState *target, bool (*guard)(const DFU::DeviceInfo &)) {
        auto *transition = new GuardedTransition(this->worker, &SM_A::sig_DevConn,
                                                 [this, guard] { return guard(offered_info); });
        transition->setTargetState(target);
        B1->addTransition(transition);
    };
    const auto on_worker = [this](QState *source, void (SM_A::*signal)(), QState *target) {
        source->addTransition(this->worker, signal, target);
    };
    const auto on_download = [this](QState *source, QState *target) {
        source->addTransition(this, &SM_B::sig_DoDownload, target);
    };
    guarded(B9, &SM_B::otp_is_blank);
    guarded(B8, &SM_B::is_other_product);
    guarded(B2, &SM_B::has_other_revision);
    guarded(B4, &SM_B::has_desired_revision);
    on_download(B2, B3);
    on_worker(B2, &SM_A::sig_NoDevConn, B1);
    on_worker(B3, &SM_A::sig_NoDevConn, B1);
    on_worker(B4, &SM_A::sig_FwUploadedMatches, B6);
    on_worker(B4, &SM_A::sig_FwUploadedDiffers, B7);
    on_worker(B6, &SM_A::sig_NoDevConn, B1);
    on_download(B7, B3);
    on_worker(B7, &SM_A::sig_NoDevConn, B1);
    on_worker(B8, &SM_A::sig_NoDevConn, B1);
    // A standard build must never write a unit whose product record is blank.
    if (blank_may_be_written())
        on_download(B9, B3);
    on_worker(B9, &SM_A::sig_NoDevConn, B1);

    add_connections();
}

bool SM_B::otp_is_blank(const DFU::DeviceInfo &info)
{
    return verdict(info) == Upgrade::blank_record;
}

bool SM_B::is_other_product(const DFU::DeviceInfo &info)
{
    if (!info.valid)
        return false;
    print_type_line(info);
    return verdict(info) == Upgrade::other_product;
}

bool SM_B::has_other_revision(const DFU::DeviceInfo &info)
{
    print_type_line(info);
    return verdict(info) == Upgrade::other_revision;
}

bool SM_B::has_desired_revision(const DFU::DeviceInfo &info)
{
    print_type_line(info);
    return verdict(info) == Upgrade::desired_revision;
}

void SM_B::add_connections()
{
    const auto on_entry = [this](QState *state, auto action) {
        connect(state, &QState::entered, this, action, Qt::DirectConnection);
    };

    on_entry(B1, [this] {
        emit sig_UpgradeImpossible();
        device_info = DFU::DeviceInfo();
        device_unit = 0;
        // Whatever the worker still holds was meant for a unit that is gone.
        if (worker)
            worker->set_command(SM_A::none);
    });
    connect(
        B1, &QState::exited, this,
        [this] {
            device_info = offered_info;
            device_unit = offered_unit;
            if (device_info.serial != counted_serial) {
                counted_serial = device_info.serial;
                check_failures_in_a_row = 0;
            }
            qCInfo(Log::control) << "Device connected with:\n" << device_info;
            emit sig_DeviceConnected();
        },
        Qt::DirectConnection);
    on_entry(B2, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    on_entry(B3, [this] {
        emit sig_DownloadStarted();
        if (worker)
            worker->set_command(SM_A::download, device_unit);
    });
    on_entry(B4, [this] {
        emit sig_UploadingVerifying();
        if (worker)
            worker->set_command(SM_A::upload_and_compare, device_unit);
    });
    on_entry(B6, [this] {
        check_failures_in_a_row = 0;
        emit sig_FwMatches();
    });
    on_entry(B7, [this] {
        ++check_failures_in_a_row;
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    on_entry(B8, [this] { emit sig_InvalidProduct(); });
    on_entry(B9, [this] {
        if (blank_may_be_written())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
}

void SM_B::enable_debug_output()
{
    qCInfo(Log::control) << "SM_B: Add connections to show emitted signals";
    const auto trace = [this](void (SM_B::*signal)(), const char *name) {
        const QString line = QStringLiteral("SM_B: /sig_%1").arg(QString::fromLatin1(name));
        connect(
            this, signal, this, [line] { qCDebug(Log::control) << line; }, Qt::DirectConnection);
    };
    trace(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    trace(&SM_B::sig_UpgradePossible, "UpgradePossible");
    trace(&SM_B::sig_DifferingRevision, "DifferingRevision");
    trace(&SM_B::sig_DoDownload, "DoDownload");
    trace(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
    trace(&SM_B::sig_FwMatches, "FwMatches");
    trace(&SM_B::sig_FwDiffers, "FwDiffers");
    trace(&SM_B::sig_DeviceConnected, "DeviceConnected");
    trace(&SM_B::sig_InvalidProduct, "InvalidProduct");

    for (QState *state : {B1, B2, B3, B4, B6, B7, B8, B9}) {
        const QString line = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        connect(
            state, &QState::entered, this, [line] { qCDebug(Log::control) << line; },
            Qt::DirectConnection);
    }
}

void SM_B::do_download()
{
    emit sig_DoDownload();
}

// Qt calls this before it tests the transitions for an event. The record is fetched again for any
// worker signal that arrives as an event, also for a disconnect; device_info stays untouched until
// B1 is exited.
void SM_B::beginSelectTransitions(QEvent *event)
{
    if (worker && event->type() == QEvent::StateMachineSignal &&
        static_cast<QStateMachine::SignalEvent *>(event)->sender() == worker)
        offered_info = worker->connected_device_info(&offered_unit);
    QStateMachine::beginSelectTransitions(event);
}
