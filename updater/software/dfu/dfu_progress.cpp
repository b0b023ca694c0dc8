#include "dfu/dfu_progress.h"

#include <QStringList>

namespace DFU
{

namespace
{

// A line dfu-util never ends holds no report; this bounds what is kept of it.
constexpr int max_pending_bytes = 4096;

// Reads the decimal number at `*at`, moving past it; -1 when there is none.
qint64 read_number(const QString &text, int *at)
{
    qint64 value = -1;
    // 15 digits cannot overflow and are more than any transfer has.
    for (int digits = 0; *at < text.size() && text[*at].isDigit() && digits < 15; ++*at, ++digits)
        value = (value < 0 ? 0 : value * 10) + text[*at].digitValue();
    if (*at < text.size() && text[*at].isDigit())
        return -1;
    return value;
}

void skip_spaces(const QString &text, int *at)
{
    while (*at < text.size() && text[*at] == QLatin1Char(' '))
        ++*at;
}

bool same_report(const Progress &a, const Progress &b)
{
    return a.phase == b.phase && a.percent == b.percent && a.bytes == b.bytes;
}

// Takes one piece of a line; true when it was a new report.
bool take_segment(ProgressReader *reader, const QByteArray &segment)
{
    const Progress report = parse_progress_line(QString::fromUtf8(segment));
    if (!report.valid() || same_report(report, reader->last))
        return false;
    reader->last = report;
    return true;
}

} // namespace

// The format is "%s\t[%s] %3lld%% %12lld bytes", the bar made of '=' and ' '.
Progress parse_progress_line(const QString &line)
{
    const int tab = line.indexOf(QLatin1Char('\t'));
    if (tab <= 0 || tab + 1 >= line.size() || line[tab + 1] != QLatin1Char('['))
        return Progress();
    const QString phase = line.left(tab).trimmed();
    const int close = line.indexOf(QLatin1Char(']'), tab + 2);
    if (phase.isEmpty() || close < 0)
        return Progress();
    for (int i = tab + 2; i < close; ++i)
        if (line[i] != QLatin1Char('=') && line[i] != QLatin1Char(' '))
            return Progress();

    int at = close + 1;
    skip_spaces(line, &at);
    const qint64 percent = read_number(line, &at);
    if (percent < 0 || percent > 100 || at >= line.size() || line[at] != QLatin1Char('%'))
        return Progress();
    ++at;
    skip_spaces(line, &at);
    const qint64 bytes = read_number(line, &at);
    if (bytes < 0 || at >= line.size() || line[at] != QLatin1Char(' ') ||
        line.mid(at).trimmed() != QLatin1String("bytes"))
        return Progress();

    Progress report;
    report.phase = phase;
    report.percent = int(percent);
    report.bytes = bytes;
    return report;
}

bool feed_progress(ProgressReader *reader, const QByteArray &chunk)
{
    reader->pending += chunk;
    bool changed = false;
    int start = 0;
    for (int i = 0; i < reader->pending.size(); ++i) {
        const char c = reader->pending.at(i);
        if (c == '\r' || c == '\n') {
            changed |= take_segment(reader, reader->pending.mid(start, i - start));
            start = i + 1;
        }
    }
    reader->pending.remove(0, start);
    // dfu-util ends a report only with the next one: read it as soon as it is whole.
    if (reader->pending.endsWith("bytes"))
        changed |= take_segment(reader, reader->pending);
    if (reader->pending.size() > max_pending_bytes)
        reader->pending.clear();
    return changed;
}

QString output_for_log(const QString &output)
{
    if (!output.contains(QLatin1Char('\r')))
        return output;
    QStringList lines = output.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (!line.contains(QLatin1Char('\r')))
            continue;
        const QStringList states = line.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
        line = states.isEmpty() ? QString() : states.last();
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace DFU
