#pragma once

#include <QByteArray>
#include <QString>

namespace DFU
{

// One progress report of dfu-util 0.9 ("Download\t[====    ]  45%       282624 bytes").
struct Progress {
    QString phase;     // "Download", "Upload", ... as printed
    int percent = -1;  // 0..100; -1 when nothing was reported
    qint64 bytes = -1; // bytes done as printed
    // The session's estimate of the whole operation's time left; -1 while unknown.
    int seconds_left = -1;
    bool valid() const { return percent >= 0; }
};

// The parsed state of one run's standard output, fed as it arrives.
struct ProgressReader {
    QByteArray pending; // the part of the current line not yet complete
    Progress last;      // the latest report seen
};

// Reads the progress report in one line (carriage returns already split off);
// the invalid value when the line holds none.
Progress parse_progress_line(const QString &line);

// Takes the next piece of output; true when it held a report that differs from the last.
bool feed_progress(ProgressReader *reader, const QByteArray &chunk);

// dfu-util's output as it is to be logged: a line that dfu-util updated in place
// with carriage returns appears once, in its last state. Never for parsing.
QString output_for_log(const QString &output);

} // namespace DFU
