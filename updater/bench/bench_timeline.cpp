/*
 * Turns the text output of measured upgrades into labelled spans of time and paints them as bars
 * on a shared axis. The tool's log passes through parse_log and then phases_from_log with the
 * patterns of upgrade_markers, while the plain script's output passes through
 * spans_from_plain_cycle; both end as Span lists, and later steps treat them alike. shifted moves
 * a list to a zero origin, around_pivot sorts lanes into panels and draw_timeline paints those.
 * Times stay in milliseconds as doubles until a label is written in seconds. Stamps that may have
 * wrapped must go through unwrap_stamps before phases are cut, because the spans copy them.
 */
#include "bench_timeline.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace bench
{

// The extern declarations in the header give these const arrays external linkage; without them
// each would be local to this file. parse_log depends on this pattern, so the two change together.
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
        // The pattern demands exactly three digits after the point, so they can be added as whole
        // milliseconds: "    12.345 text" gives 12 * 1000 + 345 = 12345.
        const QRegularExpressionMatch m = stamped.match(raw);
        if (!m.hasMatch())
            continue;
        const double t = m.captured(1).toDouble() * 1000.0 + m.captured(2).toDouble();
        lines.append({t, m.captured(3)});
    }
    return lines;
}

// Adds the whole number of periods that brings a stamp closest to the reference, so the true time
// must lie within half a period of it. With a reference of 4294970000, a stamp of 3000 becomes
// 4294970296, while 4294967000, taken just before the wrap, stays as it is and so still comes
// first.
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
            // The open span has a start but no known end, so it is dropped. With A at 100, B at
            // 250 and C not found, the result is A from 100 to 250, and `missing` holds "C".
            if (open)
                spans.removeLast();
            return spans;
        }
        const double t = lines[found].t_ms;
        if (open)
            spans.last().end_ms = t;
        // Each marker but the last opens a span, so n markers that are all found give n - 1 spans.
        open = k + 1 < markers.size();
        if (open)
            spans.append({markers[k].label, t, t});
        // Searching on from the next line keeps one line from serving two markers, and lets a
        // pattern that occurs twice in the list match two different lines.
        from = found + 1;
    }
    return spans;
}

// The order is part of the meaning: "reads" and "re-read" share one pattern, as do "click" and
// "pre-verify", and only their place in the list tells them apart.
QVector<Marker> upgrade_markers()
{
    auto re = [](const QString &p) { return QRegularExpression(p); };
    // Matches the whole line, with special characters escaped.
    auto literal = [&](const char *text) {
        return re(QLatin1Char('^') + QRegularExpression::escape(QLatin1String(text)) +
                  QLatin1Char('$'));
    };
    // Matches anywhere in the line; the word boundary keeps a signal name from matching a longer
    // one that begins with it.
    auto worker = [&](const char *signal) {
        return re(QStringLiteral("SM_A: /sig_%1\\b").arg(QLatin1String(signal)));
    };
    return {
        {QStringLiteral("start-up"), literal(process_started_line)},
        {QStringLiteral("scan"), re(QStringLiteral("^Starting sm_A$"))},
        {QStringLiteral("reads"), worker("readingInfo")},
        {QStringLiteral("click"), worker("DevConn")},
        // From the click to the write: the command taken up, the checks before a write.
        {QStringLiteral("pre-write"), literal(click_line)},
        {QStringLiteral("write"), worker("FwDownloading")},
        {QStringLiteral("away"), worker("FwDownloaded")},
        {QStringLiteral("re-read"), worker("readingInfo")},
        {QStringLiteral("pre-verify"), worker("DevConn")},
        {QStringLiteral("verify"), worker("FwUploading")},
        {QStringLiteral("done"), worker("FwUploadedMatches")},
        {QStringLiteral("end"), literal(done_line)},
    };
}

// The exit code must be present for a line to count but is not kept, so a failed run gives a span
// too. "1.5 2.25 write 0" becomes "write" from 1500 to 2250 ms.
QVector<Span> spans_from_plain_cycle(const QString &output)
{
    static const QRegularExpression line(
        QStringLiteral("^(\\d+(?:\\.\\d+)?) (\\d+(?:\\.\\d+)?) (\\S+) (-?\\d+)$"));
    QVector<Span> spans;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(raw.trimmed());
        if (m.hasMatch())
            spans.append({m.captured(3), m.captured(1).toDouble() * 1000.0,
                          m.captured(2).toDouble() * 1000.0});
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

// The first span with the pivot's label splits a lane. Spans that overlap it go into neither part.
// With a pivot from 5000 to 65000, a span from 65000 to 67000 lands in the second part as 0 to
// 2000.
QVector<Panel> around_pivot(const QVector<Lane> &lanes, const QString &pivot, const QString &what)
{
    Panel whole{QStringLiteral("Whole %1, from the start").arg(what), lanes};
    Panel before{QStringLiteral("Before the %1, from the start").arg(pivot), {}};
    Panel after{QStringLiteral("After the %1, from its end").arg(pivot), {}};
    for (const Lane &lane : lanes) {
        const auto it = std::find_if(lane.spans.begin(), lane.spans.end(),
                                     [&](const Span &s) { return s.label == pivot; });
        if (it == lane.spans.end())
            continue;
        Lane b{lane.name, {}}, a{lane.name, {}};
        for (const Span &s : lane.spans) {
            if (s.end_ms <= it->start_ms)
                b.spans << s;
            else if (s.start_ms >= it->end_ms)
                a.spans << Span{s.label, s.start_ms - it->end_ms, s.end_ms - it->end_ms};
        }
        before.lanes << b;
        after.lanes << a;
    }
    QVector<Panel> panels{whole};
    if (!before.lanes.isEmpty())
        panels << before << after;
    return panels;
}

// Steps of the tool and of the script that correspond, such as "scan" and "list", share a colour
// so that lanes can be compared by eye. Unknown labels come out grey.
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
        {QStringLiteral("pre-write"), QColor(0xef, 0x53, 0x50)},
        {QStringLiteral("pre-verify"), QColor(0xef, 0x53, 0x50)},
        {QStringLiteral("away"), QColor(0xef, 0x9a, 0x9a)},
        {QStringLiteral("write"), QColor(0x66, 0xbb, 0x6a)},
        {QStringLiteral("verify"), QColor(0xab, 0x47, 0xbc)},
        {QStringLiteral("readback"), QColor(0xab, 0x47, 0xbc)},
        {QStringLiteral("done"), QColor(0x26, 0xa6, 0x9a)},
    };
    return colours.value(label, QColor(0xbd, 0xbd, 0xbd));
}

namespace
{
// Sizes in pixels, used both to draw a panel and to work out the image height beforehand.
const int image_width = 1400, left_margin = 130, right_margin = 30;
const int lane_height = 40, label_rows = 3, axis_height = 26, panel_title_height = 28;
} // namespace

// One panel from `top`; returns the height it took.
static int draw_panel(QPainter &p, const Panel &panel, int top)
{
    const QFontMetrics fm(p.font());
    const int plot_width = image_width - left_margin - right_margin;
    // A bar, its rows of labels and a gap of 6. draw_timeline repeats this sum, so a change here
    // must be made there as well.
    const int lane_step = lane_height + label_rows * (fm.height() + 1) + 6;
    const int lanes_top = top + panel_title_height;
    const int axis_y = lanes_top + std::max<int>(1, panel.lanes.size()) * lane_step;

    // Starting at 1 keeps x_of from dividing by zero when a panel has no spans.
    double end_ms = 1;
    for (const Lane &lane : panel.lanes)
        for (const Span &s : lane.spans)
            end_ms = std::max(end_ms, s.end_ms);
    // About ten grid lines whatever the range.
    double step_ms = 1;
    // The candidates rise, so the first that fits is the finest: for 65000 ms, 5000 would need 13
    // steps, so 10000 is taken.
    for (double candidate : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0,
                             5000.0, 10000.0, 20000.0, 50000.0, 100000.0})
        if (end_ms / candidate <= 12) {
            step_ms = candidate;
            break;
        }
    auto x_of = [&](double ms) {
        return left_margin + int(std::lround(std::max(0.0, ms) / end_ms * plot_width));
    };

    QFont bold = p.font();
    bold.setBold(true);
    // The bold font must not outlast the title, since `fm` measured the plain one.
    p.save();
    p.setFont(bold);
    p.setPen(Qt::black);
    p.drawText(QRect(left_margin, top, plot_width, panel_title_height - 4),
               Qt::AlignLeft | Qt::AlignBottom, panel.title);
    p.restore();

    // The half millisecond of slack lets a range ending at 9999.8 still get its line at 10000.
    for (double t = 0; t <= end_ms + 0.5; t += step_ms) {
        const int x = x_of(t);
        p.setPen(QColor(0xe0, 0xe0, 0xe0));
        p.drawLine(x, lanes_top - 4, x, axis_y);
        p.setPen(Qt::black);
        p.drawText(QRect(x - 40, axis_y + 2, 80, axis_height - 4), Qt::AlignHCenter | Qt::AlignTop,
                   QString::number(t / 1000.0, 'g', 4) + QStringLiteral(" s"));
    }

    for (int i = 0; i < panel.lanes.size(); ++i) {
        const int y = lanes_top + i * lane_step;
        p.setPen(Qt::black);
        p.drawText(QRect(4, y, left_margin - 12, lane_height), Qt::AlignRight | Qt::AlignVCenter,
                   panel.lanes[i].name);
        // Labels too long for their bar go below it, in rows, so that they never overlap.
        QVector<int> row_end(label_rows, 0);
        for (const Span &s : panel.lanes[i].spans) {
            // At least one pixel wide, so that a very short span stays visible.
            const int x0 = x_of(s.start_ms), x1 = std::max(x0 + 1, x_of(s.end_ms));
            p.fillRect(QRect(x0, y, x1 - x0, lane_height), colour_of(s.label));
            p.setPen(Qt::white);
            p.drawLine(x0, y, x0, y + lane_height - 1);
            const QString text =
                QStringLiteral("%1 %2 s").arg(s.label).arg(s.length_ms() / 1000.0, 0, 'f', 2);
            const int tw = fm.horizontalAdvance(text) + 6;
            p.setPen(Qt::black);
            if (tw <= x1 - x0) {
                p.drawText(QRect(x0, y, x1 - x0, lane_height), Qt::AlignCenter, text);
                continue;
            }
            // A label near the right edge moves left to fit: with x0 at 1360 and a width of 90 it
            // starts at 1310.
            const int tx = std::min(x0 + 3, image_width - tw);
            int row = 0;
            // Takes the first row whose last label ends at or before this one's start.
            while (row < label_rows && row_end[row] > tx)
                ++row;
            if (row == label_rows)
                continue; // too crowded to say; the report's tables have every figure
            row_end[row] = tx + tw;
            const int baseline = y + lane_height + 1 + row * (fm.height() + 1) + fm.ascent();
            p.setPen(QColor(0x75, 0x75, 0x75));
            p.drawLine(x0, y + lane_height, x0, baseline);
            p.setPen(Qt::black);
            p.drawText(QPoint(tx, baseline), text);
        }
    }
    return axis_y + axis_height - top;
}

QImage draw_timeline(const QVector<Panel> &panels, const QString &title)
{
    QFont font;
    font.setPixelSize(13);
    const QFontMetrics fm(font);
    const int title_height = 36;
    // The image cannot grow while it is painted, so the height is summed first. With a font height
    // of 16, two panels of two lanes need 46 + 2 * (28 + 2 * 97 + 26 + 14) = 570.
    int height = title_height + 10;
    for (const Panel &panel : panels)
        height += panel_title_height +
                  std::max<int>(1, panel.lanes.size()) *
                      (lane_height + label_rows * (fm.height() + 1) + 6) +
                  axis_height + 14;

    QImage image(image_width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont title_font = font;
    title_font.setPixelSize(17);
    title_font.setBold(true);
    p.setFont(title_font);
    p.setPen(Qt::black);
    p.drawText(QRect(left_margin, 6, image_width - left_margin - right_margin, title_height - 6),
               Qt::AlignLeft | Qt::AlignVCenter, title);
    // draw_panel takes its metrics from the painter's font, so this must be the font the height
    // was computed with.
    p.setFont(font);
    int y = title_height;
    for (const Panel &panel : panels)
        y += draw_panel(p, panel, y) + 14;
    p.end();
    return image;
}

} // namespace bench
