#include "bench_timeline.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace bench
{

const char log_message_pattern[] = "%{time boot} %{message}";
const char process_started_line[] = "bench: process started";
const char done_line[] = "bench: upgrade done";
const char click_line[] = "bench: clicking install";

QVector<LogLine> parse_log(const QString &text)
{
    // "%{time boot}" prints seconds and milliseconds, the seconds padded to six places.
    static const QRegularExpression stamped(QStringLiteral("^\\s*(\\d+)\\.(\\d{3}) (.*)$"));
    QVector<LogLine> lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = stamped.match(raw);
        if (!m.hasMatch())
            continue;
        const double t = m.captured(1).toDouble() * 1000.0 + m.captured(2).toDouble();
        lines.append({t, m.captured(3)});
    }
    return lines;
}

void unwrap_stamps(QVector<LogLine> *lines, double reference_ms)
{
    const double period = 4294967296.0;
    for (LogLine &line : *lines)
        line.t_ms += period * std::round((reference_ms - line.t_ms) / period);
}

QVector<Span> phases_from_log(const QVector<LogLine> &lines, const QVector<Marker> &markers,
                              QString *missing)
{
    if (missing)
        missing->clear();
    QVector<Span> spans;
    bool open = false; // the last span still waits for its end
    int from = 0;
    for (int k = 0; k < markers.size(); ++k) {
        int found = -1;
        for (int i = from; i < lines.size() && found < 0; ++i)
            if (markers[k].pattern.match(lines[i].text).hasMatch())
                found = i;
        if (found < 0) {
            if (missing)
                *missing = markers[k].label;
            if (open)
                spans.removeLast();
            return spans;
        }
        const double t = lines[found].t_ms;
        if (open)
            spans.last().end_ms = t;
        open = k + 1 < markers.size();
        if (open)
            spans.append({markers[k].label, t, t});
        from = found + 1;
    }
    return spans;
}

QVector<Marker> upgrade_markers()
{
    auto re = [](const QString &p) { return QRegularExpression(p); };
    auto literal = [&](const char *text) {
        return re(QLatin1Char('^') + QRegularExpression::escape(QLatin1String(text)) + QLatin1Char('$'));
    };
    auto worker = [&](const char *signal) {
        return re(QStringLiteral("SM_A: /sig_%1\\b").arg(QLatin1String(signal)));
    };
    return {
        {QStringLiteral("start-up"), literal(process_started_line)},
        {QStringLiteral("scan"), re(QStringLiteral("^Starting sm_A$"))},
        {QStringLiteral("reads"), worker("readingInfo")},
        {QStringLiteral("click"), worker("DevConn")},
        {QStringLiteral("poll"), literal(click_line)},
        {QStringLiteral("write"), worker("FwDownloading")},
        {QStringLiteral("away"), worker("FwDownloaded")},
        {QStringLiteral("re-read"), worker("readingInfo")},
        {QStringLiteral("poll"), worker("DevConn")},
        {QStringLiteral("verify"), worker("FwUploading")},
        {QStringLiteral("done"), worker("FwUploadedMatches")},
        {QStringLiteral("end"), literal(done_line)},
    };
}

QVector<Span> spans_from_plain_cycle(const QString &output)
{
    static const QRegularExpression line(
        QStringLiteral("^(\\d+(?:\\.\\d+)?) (\\d+(?:\\.\\d+)?) (\\S+) (-?\\d+)$"));
    QVector<Span> spans;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(raw.trimmed());
        if (m.hasMatch())
            spans.append({m.captured(3), m.captured(1).toDouble() * 1000.0, m.captured(2).toDouble() * 1000.0});
    }
    return spans;
}

QVector<Span> shifted(QVector<Span> spans, double origin_ms)
{
    for (Span &s : spans) {
        s.start_ms -= origin_ms;
        s.end_ms -= origin_ms;
    }
    return spans;
}

static QColor colour_of(const QString &label)
{
    static const QHash<QString, QColor> colours = {
        {QStringLiteral("start-up"), QColor(0x9e, 0x9e, 0x9e)},
        {QStringLiteral("scan"), QColor(0x90, 0xca, 0xf9)},
        {QStringLiteral("list"), QColor(0x90, 0xca, 0xf9)},
        {QStringLiteral("reads"), QColor(0x42, 0xa5, 0xf5)},
        {QStringLiteral("re-read"), QColor(0x42, 0xa5, 0xf5)},
        {QStringLiteral("otp"), QColor(0x42, 0xa5, 0xf5)},
        {QStringLiteral("info"), QColor(0x1e, 0x88, 0xe5)},
        {QStringLiteral("click"), QColor(0xff, 0xb3, 0x00)},
        {QStringLiteral("poll"), QColor(0xef, 0x53, 0x50)},
        {QStringLiteral("away"), QColor(0xef, 0x9a, 0x9a)},
        {QStringLiteral("write"), QColor(0x66, 0xbb, 0x6a)},
        {QStringLiteral("verify"), QColor(0xab, 0x47, 0xbc)},
        {QStringLiteral("readback"), QColor(0xab, 0x47, 0xbc)},
        {QStringLiteral("done"), QColor(0x26, 0xa6, 0x9a)},
    };
    return colours.value(label, QColor(0xbd, 0xbd, 0xbd));
}

QImage draw_timeline(const QVector<Lane> &lanes, const QString &title)
{
    const int width = 1400, left = 130, right = 30, top = 50, lane_height = 46, lane_gap = 58;
    const int plot_width = width - left - right;
    const int height = top + std::max<int>(1, lanes.size()) * (lane_height + lane_gap) + 40;

    double end_ms = 1;
    for (const Lane &lane : lanes)
        for (const Span &s : lane.spans)
            end_ms = std::max(end_ms, s.end_ms);
    const double step_s = end_ms > 60000 ? 10 : end_ms > 20000 ? 5 : end_ms > 5000 ? 1 : 0.5;
    auto x_of = [&](double ms) { return left + int(std::lround(ms / end_ms * plot_width)); };

    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);
    const QFontMetrics fm(font);

    QFont title_font = font;
    title_font.setPixelSize(16);
    title_font.setBold(true);
    p.setFont(title_font);
    p.setPen(Qt::black);
    p.drawText(QRect(left, 10, plot_width, 24), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setFont(font);

    // Time axis: grid lines through all lanes, seconds below.
    const int axis_y = height - 34;
    for (double s = 0; s * 1000 <= end_ms + 1; s += step_s) {
        const int x = x_of(s * 1000);
        p.setPen(QColor(0xe0, 0xe0, 0xe0));
        p.drawLine(x, top - 6, x, axis_y);
        p.setPen(Qt::black);
        p.drawText(QRect(x - 30, axis_y + 4, 60, 18), Qt::AlignHCenter | Qt::AlignTop,
                   QString::number(s, 'g', 4) + QStringLiteral(" s"));
    }

    for (int i = 0; i < lanes.size(); ++i) {
        const int y = top + i * (lane_height + lane_gap);
        p.setPen(Qt::black);
        p.drawText(QRect(6, y, left - 12, lane_height), Qt::AlignRight | Qt::AlignVCenter, lanes[i].name);
        // Labels that do not fit into their bar go below it, in rows, so they never overlap.
        QVector<int> row_end;
        for (const Span &s : lanes[i].spans) {
            const int x0 = x_of(s.start_ms), x1 = std::max(x0 + 1, x_of(s.end_ms));
            p.fillRect(QRect(x0, y, x1 - x0, lane_height), colour_of(s.label));
            p.setPen(QColor(255, 255, 255));
            p.drawLine(x0, y, x0, y + lane_height);
            const QString text = QStringLiteral("%1 %2 s").arg(s.label).arg(s.length_ms() / 1000.0, 0, 'f', 2);
            const int tw = fm.horizontalAdvance(text) + 8;
            p.setPen(Qt::black);
            if (tw <= x1 - x0) {
                p.drawText(QRect(x0, y, x1 - x0, lane_height), Qt::AlignCenter, text);
                continue;
            }
            int row = 0;
            while (row < row_end.size() && row_end[row] > x0)
                ++row;
            if (row == row_end.size())
                row_end.append(0);
            row_end[row] = x0 + tw;
            const int ty = y + lane_height + 2 + row * (fm.height() + 1);
            if (ty + fm.height() > y + lane_height + lane_gap)
                continue; // too crowded to say; the report's table has every figure
            p.drawLine(x0, y + lane_height, x0, ty + fm.ascent());
            p.drawText(QPoint(x0 + 3, ty + fm.ascent()), text);
        }
    }
    p.end();
    return image;
}

} // namespace bench
