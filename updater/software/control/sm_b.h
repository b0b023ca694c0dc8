#pragma once

#include "device/product.h"
#include "dfu/device_info.h"

#include <QState>
#include <QStateMachine>
#include <QString>

class SM_A;

// The upgrade state machine: judges each unit the worker announces, starts the
// download when asked to and has the result verified. Runs in the GUI thread.
class SM_B : public QStateMachine
{
    Q_OBJECT

  public:
    SM_B(SM_A *worker, Device::Type desired_type, QString desired_revision);

    void add_connections();
    void enable_debug_output();

    QState *B1;
    QState *B2;
    QState *B3;
    QState *B4;
    QState *B6;
    QState *B7;
    QState *B8;
    QState *B9;

    // The record of the unit being served, taken over when B1 is left.
    DFU::DeviceInfo device_info;
    SM_A *worker;
    // Verifications of the unit in device_info that differed in a row (reset for another unit).
    int check_failures_in_a_row = 0;

    static Device::Type desired_ID;
    static QString desired_revision;

    // The guards of the transitions out of B1, in the order they are tried.
    // Each reads only the record; the last three write a line to standard output.
    static bool otp_is_blank(const DFU::DeviceInfo &info);
    static bool is_other_product(const DFU::DeviceInfo &info);
    static bool has_other_revision(const DFU::DeviceInfo &info);
    static bool has_desired_revision(const DFU::DeviceInfo &info);

  signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();
    // B3 was entered: the download was accepted and is given to the worker.
    void sig_DownloadStarted();

  public slots:
    void do_download();

  protected:
    void beginSelectTransitions(QEvent *event) override;

  private:
    // The worker's record, taken once per event so that all guards and the
    // exit action of B1 see the same one.
    DFU::DeviceInfo offered_info;
    quint64 offered_unit = 0;
    // The worker's number of the unit in device_info; commands go to it only.
    quint64 device_unit = 0;
    // The serial check_failures_in_a_row counts for.
    QString counted_serial;
};
