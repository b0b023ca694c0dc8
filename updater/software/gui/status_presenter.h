#pragma once

#include "device/product.h"
#include "dfu/device_info.h"
#include "settings/settings.h"

#include <QObject>
#include <QString>
#include <QStringList>

// What the window shows for what the worker and the upgrade state machine report: the
// status line, whether the install button invites a click, and the bar. It holds no widget
// and reads no program-wide object: the wiring feeds it each report with the record it is
// about and applies what it emits.
class StatusPresenter : public QObject
{
    Q_OBJECT

  public:
    // How the bar is to be shown.
    struct Bar {
        enum Mode { hidden, running, fixed };
        Mode mode = hidden;
        QString text;            // the format: it starts with, is shown, or is left on it
        double duration_s = 0.0; // running: how long the run is expected to take
        int percent = -1;        // fixed: 0 to 100; hidden: the value left, -1 as it was

        bool operator==(const Bar &other) const
        {
            return mode == other.mode && text == other.text && duration_s == other.duration_s &&
                   percent == other.percent;
        }
    };

    // `helper_problem`: why the carried dfu-util cannot run, empty when it can.
    StatusPresenter(Settings::GUI gui, Device::Type desired_type, QString helper_problem,
                    QObject *parent = nullptr);

    // The state machine's reports.
    void upgrade_possible(bool possible);              // sig_UpgradePossible / Impossible
    void idle();                                       // B1 entered
    void unit_connected(const DFU::DeviceInfo &info);  // sig_DeviceConnected
    void upgrade_offered(const DFU::DeviceInfo &info); // sig_DifferingRevision
    void refused(const DFU::DeviceInfo &info);         // B8 entered
    void blank_record(const DFU::DeviceInfo &info);    // B9 entered
    void download_started(const DFU::DeviceInfo &info);
    void verifying();
    void matches(const DFU::DeviceInfo &info);
    void differs(const DFU::DeviceInfo &info, int failures_in_a_row);

    // The worker's reports; `idle` says whether the machine is in B1.
    // `seconds_left`: the session's estimate, -1 while unknown.
    void progress(int percent, int seconds_left);
    void writing();
    void write_failed(const DFU::DeviceInfo &info);
    void written(const DFU::DeviceInfo &info);
    void check_failed(const QString &reason);
    void bus_problem(int problem, const QString &detail, bool idle);

    // Escape or Q; `write_running` when the worker is writing a unit now.
    void stopped(bool write_running);

    // What is shown now.
    QString status() const { return status_; }
    bool button() const { return button_; }
    Bar bar() const { return bar_; }

  signals:
    void status_changed(const QString &text);
    void button_changed(bool enabled);
    void bar_changed(const StatusPresenter::Bar &bar);

  private:
    enum class Showing { nothing, writing, checking, written, done };

    QString text(const char *id) const;
    QString problem_text(int problem, const QString &detail) const;
    QString device_text(const DFU::DeviceInfo &info) const;
    QString offer_text(const DFU::DeviceInfo &info) const;
    QString differs_text(const DFU::DeviceInfo &info, int failures) const;
    QString refusal_text(const DFU::DeviceInfo &info) const;
    void show_idle();
    void show_stopped_after_write();
    void set_status(const QString &text);
    void set_bar(const Bar &bar);
    void hide_bar(const QString &left = QStringLiteral("This text should not be visible!"),
                  int percent = -1);
    void start_bar(Showing kind, const QString &format, double duration_s);
    void fix_bar(Showing kind, int percent, const QString &text);

    Settings::GUI gui;
    Device::Type desired_type;
    QString helper_problem;

    QString status_;
    bool button_ = false;
    Bar bar_;

    bool stopped_ = false;
    int problem = 0;
    QString problem_detail;
    QString hung_detail;      // a run was cut off as hung; kept until a unit is served again
    bool written_ = false;    // a write ended and the unit has not been listed since
    QString written_name;     // product name of the unit written last
    QString failed_serial;    // the unit whose last write did not complete
    QString check_failure;    // why the read-back itself failed, when it did
    QString earlier_written;  // the unit an ended program's write has just ended on
    QString connected_serial; // the unit served last
    QString connected_name;
    Showing showing = Showing::nothing;
    bool write_running = false; // the worker announced a write that has not ended yet
    bool last_write_failed = false;
};

// A layout text with its placeholders filled in one pass. Names and dfu-util's words
// read as they are, also inside a text that is rich text.
QString fill_layout_text(const QString &layout_text, QStringList values);

Q_DECLARE_METATYPE(StatusPresenter::Bar)
