#pragma once

#include "dfu/dfu_progress.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// What the front end tells its user: results on standard output (as text or as one
// JSON object per line), progress and the log on standard error. Safe from any thread.
namespace Cli
{

// One thing that happened. The JSON keys are the field names and never change.
struct Event {
    // "unit", "image", "history", "writing", "progress", "waiting", "verifying", "result",
    // "summary"
    QString event;
    QString serial;   // the unit's serial, empty when the event is not about one unit
    QString product;  // product name as the product record gives it
    QString revision; // firmware revision
    QString result;   // a stable word ("upgraded", "verified", "refused", ...) or empty
    QString message;  // for a person
    QJsonObject more; // the keys of this kind of event only (progress, summary counts)
};

// `text` with every control character (C0, DEL, C1) shown as \xHH, so that text read from
// a unit cannot act on a terminal.
QString printable(const QString &text);

// The JSON form: one object on one line, every key present, with the time it is written
// ("time", ISO 8601 in UTC), without the newline.
QString json_line(const Event &event);

// The "progress" event of a report: phase, percent, bytes and the session's seconds_left
// (-1 while unknown).
Event progress_event(const QString &serial, const DFU::Progress &progress);

// The text form for a terminal; empty for events that a person need not see.
QString text_line(const Event &event);

// Where progress goes: one line a unit being written on standard error, each fitted to the
// terminal's width, redrawn in place.
class ProgressLine
{
  public:
    // `enabled` false: update() shows nothing (not a terminal, --json, --quiet).
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}

    // The latest report of the unit `serial`; a report without a percentage ends its part.
    void update(const QString &serial, const DFU::Progress &progress);
    void forget(const QString &serial);

    // Writes `text` to `stream` (stdout or stderr) with the progress line out of the way.
    // Once a stream's reader has gone (EPIPE) nothing more is written to it.
    void print(FILE *stream, const QString &text);

    // Called once, outside any lock of this line, when standard output has lost its
    // reader; set before any thread prints.
    std::function<void()> on_output_closed;

    bool closed(FILE *stream) const;

  private:
    struct Shown {
        DFU::Progress progress;
    };
    void clear_locked();
    void draw_locked();

    // Writes unless the stream has been found closed; false when it is (now or before).
    bool write_locked(FILE *stream, const QString &text);

    const bool enabled_;
    std::mutex mutex_;
    std::atomic<bool> out_closed_{false};
    std::atomic<bool> err_closed_{false};
    std::map<QString, Shown> units_;
    int drawn_ = 0; // lines of progress on the terminal now, one a unit
};

// When each unit's last "progress" event went out, across all its steps and runs, so that
// a unit gets at most one a second.
class ProgressPace
{
  public:
    std::shared_ptr<QElapsedTimer> of(const QString &serial);

  private:
    std::mutex mutex_;
    std::map<QString, std::shared_ptr<QElapsedTimer>> sent_;
};

// "3276365C3433 Download 45%, 0:40 left": a unit's line of progress.
QString progress_text(const QString &serial, const DFU::Progress &progress);

// `line` cut to fit a terminal `width` columns wide without wrapping.
QString fitted(const QString &line, int width);

// The columns of the terminal on standard error; 80 when it does not say.
int terminal_width();

// "2:05 left" for the session's estimate; empty while it is unknown or nothing is left.
QString time_left(int seconds_left);

// Sends Qt's messages to standard error through `line`: warnings and worse only,
// everything with `verbose`, nothing but fatal ones with `quiet`.
void install_log_handler(ProgressLine *line, bool quiet, bool verbose);

} // namespace Cli
