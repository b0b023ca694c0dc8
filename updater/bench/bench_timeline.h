#pragma once

#include <QImage>
#include <QRegularExpression>
#include <QString>
#include <QVector>

// Where the time of one upgrade goes: phases taken from the tool's time-stamped
// log and from the plain script's own stamps, drawn as a timeline picture.
namespace bench
{

// The message pattern under which the tool's log carries monotonic time stamps.
extern const char log_message_pattern[];

struct LogLine {
    double t_ms = 0; // monotonic clock
    QString text;
};

// Lines written under log_message_pattern. Lines without a stamp (the further
// lines of a message that spans several) are dropped.
QVector<LogLine> parse_log(const QString &text);

// The log prints its stamps as 32-bit milliseconds, so they wrap after about
// 49.7 days of uptime. Puts each stamp into the wrap period nearest to
// `reference_ms`, a monotonic time taken near the log's.
void unwrap_stamps(QVector<LogLine> *lines, double reference_ms);

struct Span {
    QString label;
    double start_ms = 0;
    double end_ms = 0;
    double length_ms() const { return end_ms - start_ms; }
};

struct Marker {
    QString label; // of the phase the marker begins
    QRegularExpression pattern;
};

// Each marker's first match after the line of the previous marker begins the
// phase named by its label; the last marker only ends the phase before it.
// A marker not found ends the phases there and, if `missing` is given, its
// label is stored in it (else it is cleared).
QVector<Span> phases_from_log(const QVector<LogLine> &lines, const QVector<Marker> &markers,
                              QString *missing = nullptr);

// Text of the line that stands for the process start in front of the tool's log.
extern const char process_started_line[];
// Text of the line the bench driver logs when the upgrade is done.
extern const char done_line[];
// Text of the line the bench driver logs when it clicks the install button.
extern const char click_line[];

// The phases of one upgrade in the tool's log, process start first.
QVector<Marker> upgrade_markers();

// The runs of the plain script from its output lines "START END STEP EXIT_CODE"
// (seconds); other lines are ignored. Times in ms.
QVector<Span> spans_from_plain_cycle(const QString &output);

// Moves spans so that `origin_ms` becomes 0.
QVector<Span> shifted(QVector<Span> spans, double origin_ms);

struct Lane {
    QString name;
    QVector<Span> spans; // ms from the lane's start
};

// Lanes on one common time axis.
struct Panel {
    QString title;
    QVector<Lane> lanes;
};

// The write takes nearly all of a cycle, so beside the whole cycle two more
// panels show the time before the write (from the start) and after it (from the
// write's end), where the tool and the plain script differ. Spans labelled
// `pivot` mark the write; a lane without one appears in the first panel only.
QVector<Panel> around_pivot(const QVector<Lane> &lanes, const QString &pivot, const QString &what);

// The panels one above the other, each with its own axis in seconds.
QImage draw_timeline(const QVector<Panel> &panels, const QString &title);

} // namespace bench
