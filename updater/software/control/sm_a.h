#pragma once

#include "control/unit_session.h"
#include "dfu/device_info.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_progress.h"
#include "history/recorder.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <memory>

// The device worker: the one thread that talks to units. It runs every
// dfu-util command one after the other in a fixed cycle and announces each
// step by a signal; the upgrade state machine turns those into states.
class SM_A : public QThread
{
    Q_OBJECT

  public:
    enum Command {
        none = 0,
        download = 1,
        upload_and_compare = 2,
    };
    Q_ENUM(Command)

    // Why no unit can be served although the bus is not silent (see sig_BusProblem).
    enum Problem {
        no_problem = 0,
        no_access = 1,           // dfu-util says it cannot open the device
        several_units = 2,       // more than one unit listed
        not_this_bootloader = 3, // a DFU device with other alternate settings
        unreadable_unit = 4,     // listed, but its records cannot be read
        helper_cannot_run = 5,   // the carried dfu-util cannot be run at all
        run_hung = 6,            // a dfu-util run was cut off at its hang limit
        earlier_write = 7,       // a write whose program ended still runs on the unit
        other_program = 8,       // another program handles the unit
        read_protected_unit = 9, // its flash is read-protected: not to be upgraded here
    };
    Q_ENUM(Problem)

    // Every dfu-util run of the worker goes through `runner`, which must outlive it.
    SM_A(QString desired_FW_path_dfu, QString desired_FW_path_bin, QString uploaded_FW_path_bin,
         const DFU::Runner &runner, QObject *parent = nullptr);
    ~SM_A() override;

    // Commands for the unit that sig_DevConn announced last. A command ends the
    // worker's idle pause at once.
    void set_command(Command command);
    // Commands for the unit announced under `unit` (see connected_device_info);
    // the worker drops it when that unit is no longer the connected one.
    void set_command(Command command, quint64 unit);
    Command get_command() const;

    // Asks the thread to end; it does so at the next check, at the latest when
    // the dfu-util run in progress has finished. Does not wait.
    void do_stop();
    bool is_stopping() const;

    // Whether the worker is writing a unit now (from the download's start to its end).
    bool is_writing() const;

    // The record of the unit that sig_DevConn announced last, copied under the
    // lock, and the number under which it was announced (0: none yet).
    DFU::DeviceInfo connected_device_info(quint64 *unit = nullptr) const;

    void enable_debug_output();

    // Written only by the worker thread (reset in A1, filled in A2); other
    // threads use connected_device_info().
    DFU::DeviceInfo device_info;
    const DFU::Runner &runner;
    QString desired_FW_path_dfu;
    QString desired_FW_path_bin;
    QString uploaded_FW_path_bin;
    QString current_serial;

  private:
    Command command = none;

  public:
    // Set both before the thread starts.
    int rescan_delay_ms = 200;
    int poll_interval_ms = 200;
    // Set before the thread starts: the carried firmware the units are judged against in
    // the history, and where each unit's steps are recorded (none: nowhere).
    Device::Type desired_type = Device::invalid;
    QString desired_revision;
    void keep_history(const History::Setup &setup);

  signals:
    void sig_NoDevConn();
    void sig_DevConn();
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(QString message);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    void sig_FwUploading();
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    // The reason no unit can be served changed; no_problem when it has cleared.
    // `detail` is dfu-util's own words where it gave any.
    void sig_BusProblem(int problem, QString detail);
    // dfu-util's progress during a download or a read-back, as it reports it, with the
    // session's estimate of the seconds left (-1 while unknown).
    void sig_Progress(int percent, QString phase, qint64 bytes, int seconds_left);
    // Emitted before sig_FwDownloaded when the write did not complete.
    void sig_FwDownloadFailed(QString reason);
    // Emitted before sig_FwUploadedDiffers when the read-back itself failed.
    void sig_FwCheckFailed(QString reason);
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();

  protected:
    void run() override;

  private:
    void hand_over();
    void forget_unit();
    void report_dropped(Command dropped, const char *reason);
    bool take_command(Command *taken);
    bool unit_still_listed();
    bool start_writing();
    void download_firmware();
    void verify_firmware();
    void emit_progress(const DFU::Progress &progress);
    void pause(int ms, bool until_command = false);
    bool wait_while_listed();
    bool take_unit(const QString &serial);
    void report_problem(Problem problem, const QString &detail = QString());
    DFU::BusVerdict look_at_bus();
    void report_bus(const DFU::BusVerdict &verdict);

    bool stop_requested = false;
    mutable QMutex mutex;
    // Everything below is guarded by `mutex` as well.
    QWaitCondition stop_wake;
    quint64 command_unit = 0;
    DFU::DeviceInfo announced_info;
    quint64 announced_unit = 0;
    quint64 active_unit = 0;
    bool writing = false;

    // Touched by the worker thread only.
    Problem reported_problem = no_problem;
    // The listing before the latest one, for the bus verdict.
    DFU::ScanResult last_scan;
    // The upgrade of the unit read last.
    Upgrade::Session session;
    // Held while the unit is this program's current one.
    std::unique_ptr<DFU::UnitLock> unit_lock;
    std::unique_ptr<History::Recorder> history;
    QString reported_detail;
};
