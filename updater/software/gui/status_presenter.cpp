#include "gui/status_presenter.h"

#include "app/support_misc.h"
#include "control/sm_a.h"
#include "gui/progress_bar.h"

#include <QTextDocument>

StatusPresenter::StatusPresenter(Settings::GUI gui, Device::Type desired_type,
                                 QString helper_problem, QObject *parent)
    : QObject(parent), gui(std::move(gui)), desired_type(desired_type),
      helper_problem(std::move(helper_problem))
{
}

// The multi-argument arg() fills all places at once, so a value that itself contains "%2" stays as
// it is: "%1: %2" with "a%2" and "b" gives "a%2: b", where chained calls would give "ab: b".
QString fill_layout_text(const QString &layout_text, QStringList values)
{
    // Escaped only for rich text; in a plain text the user would read "&lt;" literally.
    if (Qt::mightBeRichText(layout_text)) {
        for (QString &value : values)
            value = value.toHtmlEscaped();
    }
    switch (values.size()) {
    case 1:
        return layout_text.arg(values[0]);
    case 2:
        return layout_text.arg(values[0], values[1]);
    // value() yields an empty string for an index that is not there, so an empty list is harmless
    // here; values after the third are ignored.
    default:
        return layout_text.arg(values.value(0), values.value(1), values.value(2));
    }
}

QString StatusPresenter::text(const char *id) const
{
    return gui.text(QLatin1String(id));
}

QString StatusPresenter::problem_text(int problem, const QString &detail) const
{
    switch (problem) {
    case SM_A::no_access:
        return text("status_noAccess");
    case SM_A::several_units:
        return text("status_severalUnits");
    case SM_A::not_this_bootloader:
        return text("status_notThisBootloader");
    case SM_A::unreadable_unit:
        return text("status_unreadable");
    case SM_A::read_protected_unit:
        return text("status_readProtected");
    case SM_A::helper_cannot_run:
        return fill_layout_text(text("status_helperCannotRun"), {detail});
    case SM_A::run_hung:
        return fill_layout_text(text("status_runHung"), {detail});
    case SM_A::earlier_write:
        return fill_layout_text(text("status_earlierWrite"), {detail});
    case SM_A::other_program:
        return fill_layout_text(text("status_otherProgram"), {detail});
    default:
        return QString();
    }
}

QString StatusPresenter::device_text(const DFU::DeviceInfo &info) const
{
    const QString name = info.OTP_info.product_name();
    if (!info.FW_revision.isEmpty())
        return fill_layout_text(text("status_devRev"), {name, info.FW_revision});
    return fill_layout_text(text("status_devRevUnknown"), {name});
}

// The status for a unit that may be upgraded (B2).
QString StatusPresenter::offer_text(const DFU::DeviceInfo &info) const
{
    // The empty check keeps a unit without a serial from matching when no write has failed.
    if (!failed_serial.isEmpty() && failed_serial == info.serial)
        return fill_layout_text(text("status_downloadFailed"), {info.OTP_info.product_name()});
    return device_text(info);
}

// The status after a verification that did not match (B7).
QString StatusPresenter::differs_text(const DFU::DeviceInfo &info, int failures) const
{
    const QString name = info.OTP_info.product_name();
    const bool write_failed = !failed_serial.isEmpty() && failed_serial == info.serial;
    if (failures >= 3 && !check_failure.isEmpty() && !write_failed)
        return fill_layout_text(text("status_checkFailedFaulty"),
                                {name, QString::number(failures)});
    if (failures >= 3)
        return fill_layout_text(text("status_mayBeFaulty"), {name, QString::number(failures)});
    if (!hung_detail.isEmpty())
        return problem_text(SM_A::run_hung, hung_detail);
    if (!failed_serial.isEmpty() && failed_serial == info.serial)
        return fill_layout_text(text("status_downloadFailed"), {name});
    if (!check_failure.isEmpty())
        return fill_layout_text(text("status_checkFailed"), {name, check_failure});
    return fill_layout_text(text("status_fwDiffers"), {name});
}

// Why this unit is refused (B8).
QString StatusPresenter::refusal_text(const DFU::DeviceInfo &info) const
{
    // Only the type is set, which is enough to name the wanted product; the connected one is named
    // only if its type is known.
    Device::ProductInfo desired;
    desired.type = desired_type;
    if (!Device::is_known(info.OTP_info.product.type))
        return fill_layout_text(text("status_unknownProduct"), {desired.product_name()});
    return fill_layout_text(text("status_otherProduct"),
                            {desired.product_name(), info.OTP_info.product_name()});
}

void StatusPresenter::set_status(const QString &text)
{
    // Stored before the signal, so a slot that calls status() already gets the new text.
    status_ = text;
    emit status_changed(text);
}

void StatusPresenter::set_bar(const Bar &bar)
{
    bar_ = bar;
    emit bar_changed(bar);
}

// Besides hiding the bar, this ends the run: with nothing showing, progress() ignores reports that
// still arrive.
void StatusPresenter::hide_bar(const QString &left, int percent)
{
    showing = Showing::nothing;
    Bar bar;
    bar.text = left;
    bar.percent = percent;
    set_bar(bar);
}

void StatusPresenter::start_bar(Showing kind, const QString &format, double duration_s)
{
    showing = kind;
    Bar bar;
    bar.mode = Bar::running;
    bar.text = format;
    bar.duration_s = duration_s;
    set_bar(bar);
}

void StatusPresenter::fix_bar(Showing kind, int percent, const QString &text)
{
    showing = kind;
    Bar bar;
    bar.mode = Bar::fixed;
    bar.percent = percent;
    bar.text = text;
    set_bar(bar);
}

void StatusPresenter::upgrade_possible(bool possible)
{
    button_ = possible;
    emit button_changed(possible);
}

// No unit is being served: say why, or what the user has to do next.
void StatusPresenter::show_idle()
{
    if (stopped_)
        return;
    QString status;
    // A unit plugged in beside the one just written does not hide how that write ended.
    const bool ending_first = written_ && problem == SM_A::several_units;
    if (!helper_problem.isEmpty())
        status = problem_text(SM_A::helper_cannot_run, helper_problem);
    else if (problem != SM_A::no_problem && problem != SM_A::run_hung && !ending_first)
        status = problem_text(problem, problem_detail);
    else if (!hung_detail.isEmpty())
        status = problem_text(SM_A::run_hung, hung_detail);
    else if (written_ && !failed_serial.isEmpty())
        status = fill_layout_text(text("status_downloadFailedAway"), {written_name});
    else if (written_)
        status = text("status_written");
    else if (!earlier_written.isEmpty())
        status = fill_layout_text(text("status_earlierWriteEnded"), {earlier_written});

    if (status.isEmpty()) {
        set_status(text("status_noDev"));
        hide_bar();
        return;
    }
    set_status(status);
    // The unit has left to run its new firmware; the check needs it back.
    if (written_ && status == text("status_written"))
        fix_bar(Showing::written, 100, text("bar_written"));
    else
        hide_bar();
}

void StatusPresenter::idle()
{
    show_idle();
}

void StatusPresenter::unit_connected(const DFU::DeviceInfo &info)
{
    if (stopped_)
        return;
    // The unit is listed again: whatever was waiting for its return is over.
    written_ = false;
    earlier_written.clear();
    connected_serial = info.serial;
    connected_name = info.OTP_info.product_name();
    hung_detail.clear();
    if (failed_serial != info.serial)
        failed_serial.clear();
    if (showing == Showing::written)
        hide_bar();
    set_status(fill_layout_text(text("status_devConn"), {info.OTP_info.product_name()}));
}

void StatusPresenter::upgrade_offered(const DFU::DeviceInfo &info)
{
    if (!stopped_)
        set_status(offer_text(info));
}

void StatusPresenter::refused(const DFU::DeviceInfo &info)
{
    if (stopped_)
        return;
    set_status(refusal_text(info));
    hide_bar();
}

// Entered after upgrade_offered, so this wording stands.
void StatusPresenter::blank_record(const DFU::DeviceInfo &info)
{
    if (stopped_)
        return;
    set_status(have_service_build() ? device_text(info) : text("status_blankRecord"));
    hide_bar();
}

// The bar starts when the state machine takes the click, not on the click itself.
void StatusPresenter::download_started(const DFU::DeviceInfo &info)
{
    if (stopped_)
        return;
    written_ = false;
    failed_serial.clear();
    hung_detail.clear();
    check_failure.clear();
    start_bar(Showing::writing, tr("Upgrading firmware"), 100.0);
    // Also replaces what an earlier write that failed left there.
    set_status(fill_layout_text(text("status_writing"), {info.OTP_info.product_name()}));
}

void StatusPresenter::verifying()
{
    if (stopped_)
        return;
    check_failure.clear();
    hung_detail.clear();
    // The check of a unit whose write did not complete is no step of an upgrade: the status
    // keeps saying so, and no bar suggests that the write went on.
    if (!failed_serial.isEmpty() && failed_serial == connected_serial) {
        hide_bar();
        set_status(fill_layout_text(text("status_downloadFailed"), {connected_name}));
        return;
    }
    start_bar(Showing::checking, tr("Uploading & verifying"), 0.5);
}

void StatusPresenter::matches(const DFU::DeviceInfo &info)
{
    if (stopped_)
        return;
    failed_serial.clear();
    fix_bar(Showing::done, 100, tr("Done. Disconnect USB cable."));
    set_status(device_text(info));
}

void StatusPresenter::differs(const DFU::DeviceInfo &info, int failures_in_a_row)
{
    if (stopped_)
        return;
    // A read-back that failed tells nothing against the flash: the unit is checked again
    // when it is reconnected, not written, unless its last write did not complete.
    if (!check_failure.isEmpty() && failed_serial != info.serial)
        upgrade_possible(false);
    set_status(differs_text(info, failures_in_a_row));
    hide_bar(QStringLiteral("FW differs"), 0);
}

// A write that Escape or Q came during keeps its bar up to its end.
void StatusPresenter::progress(int percent, int seconds_left)
{
    if (showing != Showing::writing && showing != Showing::checking)
        return;
    const int left = seconds_left > 0 ? seconds_left : -1;
    const QString phase =
        showing == Showing::writing ? tr("Upgrading firmware") : tr("Uploading & verifying");
    const QString shown =
        left >= 0 ? fill_layout_text(text("bar_progressTimeLeft"),
                                     {phase, QString::number(percent), QString::number(left)})
                  : fill_layout_text(text("bar_progress"), {phase, QString::number(percent)});
    Bar bar;
    bar.mode = Bar::fixed;
    bar.percent = percent;
    bar.text = shown;
    set_bar(bar);
}

void StatusPresenter::writing()
{
    // Recorded even after a stop, because written() needs it to word the end of the write.
    write_running = true;
    last_write_failed = false;
    // Escape or Q came after the write had started but before this report.
    if (stopped_)
        set_status(text("status_stoppingAfterWrite"));
}

void StatusPresenter::write_failed(const DFU::DeviceInfo &info)
{
    // Shows nothing itself; the texts chosen later read both marks.
    failed_serial = info.serial;
    last_write_failed = true;
}

void StatusPresenter::written(const DFU::DeviceInfo &info)
{
    write_running = false;
    // Also set after a failed write; show_idle() tells the two apart by failed_serial.
    written_ = true;
    written_name = info.OTP_info.product_name();
    if (stopped_)
        show_stopped_after_write();
}

void StatusPresenter::check_failed(const QString &reason)
{
    check_failure = reason;
}

void StatusPresenter::bus_problem(int problem, const QString &detail, bool idle)
{
    // The write an ended program left on the unit is over: the unit is checked when it is
    // back, which a real unit is only once the user reconnects it.
    if (this->problem == SM_A::earlier_write && problem != SM_A::earlier_write &&
        problem != SM_A::other_program)
        earlier_written = problem_detail;
    this->problem = problem;
    problem_detail = detail;
    if (problem == SM_A::run_hung) {
        hung_detail = detail;
        if (showing == Showing::writing || showing == Showing::checking)
            hide_bar();
    } else if (problem != SM_A::no_problem) {
        hung_detail.clear();
    }
    if (idle)
        show_idle();
}

// Nothing new starts and the window stays quiet. A write in progress runs to its end, and
// a unit pulled meanwhile would be left without complete firmware: the bar stays and the
// window says so until the write has ended.
void StatusPresenter::stopped(bool write_running)
{
    stopped_ = true;
    upgrade_possible(false);
    // Either source is enough: the member knows of a write already reported by writing(), the
    // argument of one the worker is in now.
    if (this->write_running || write_running) {
        set_status(text("status_stoppingAfterWrite"));
        return;
    }
    hide_bar();
    set_status(text("status_stopped"));
}

// Escape or Q came while this write ran: only now may the window be closed.
void StatusPresenter::show_stopped_after_write()
{
    // Set by write_failed() and reset by writing(), so it speaks of the write that has just ended.
    if (last_write_failed) {
        hide_bar();
        set_status(fill_layout_text(text("status_stoppedWriteFailed"), {written_name}));
        return;
    }
    fix_bar(Showing::written, 100, text("bar_writtenNotChecked"));
    set_status(text("status_stoppedWritten"));
}
