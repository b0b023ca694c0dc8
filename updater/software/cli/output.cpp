/*
 * Formats events as JSON or text and draws one progress line per unit on standard error, between
 * which other output can pass. ProgressLine::print() erases the drawn block, writes the text and
 * draws the block again under one mutex, so output from several threads does not mix; Qt's log
 * messages take the same path. Once the reader of a stream has gone, that stream is marked closed
 * and gets no more text.
 */
#include "cli/output.h"

#include "app/log.h"
#include "dfu/device_scan.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace Cli
{

namespace
{

// False when the stream's reader has gone (EPIPE; SIGPIPE is ignored).
bool write_text(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    // Cleared so that an EPIPE left by an earlier call is not taken for this write's.
    errno = 0;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    const bool ok = std::fflush(stream) == 0;
    const bool gone = !ok && errno == EPIPE;
    // What stdio still holds would only be tried again at the next write.
    std::clearerr(stream);
    return !gone;
}

// Qt's message handler is a plain function: it finds the line and the level here.
std::atomic<ProgressLine *> log_line{nullptr};
std::atomic<int> log_level{0}; // 0 warnings, 1 everything, -1 fatal only

// Messages about access are dropped at the normal level only; verbose shows them. print() locks
// the line's mutex, so code that holds it must not log, or the thread would lock it twice.
void log_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // What reaches this far passed the level's rules (Log::set_level) or the user's own.
    // The result (or watch's own warning) says no access in the front end's words.
    const bool said_anyway = log_level.load() == 0 && type != QtFatalMsg && context.category &&
                             qstrcmp(context.category, DFU::access_log().categoryName()) == 0;
    if (said_anyway)
        return;
    const QString text = QStringLiteral("kelvora-updater-cli: ") + message + QLatin1Char('\n');
    if (ProgressLine *line = log_line.load())
        line->print(stderr, text);
    else
        write_text(stderr, text);
}

} // namespace

// Replaces control characters, DEL and the range 0x80 to 0x9f: an escape character becomes the
// four characters \x1b. A backslash stays as it is, so the result cannot be turned back with
// certainty.
QString printable(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f))
            shown += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

QString json_line(const Event &event)
{
    // The extra keys go in first, so a common key below replaces one of the same name.
    QJsonObject object = event.more;
    object.insert(QStringLiteral("event"), event.event);
    object.insert(QStringLiteral("serial"), event.serial);
    object.insert(QStringLiteral("product"), event.product);
    object.insert(QStringLiteral("revision"), event.revision);
    object.insert(QStringLiteral("result"), event.result);
    object.insert(QStringLiteral("message"), event.message);
    object.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(
                                              QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

Event progress_event(const QString &serial, const DFU::Progress &progress)
{
    Event event;
    event.event = QStringLiteral("progress");
    event.serial = serial;
    event.message = QStringLiteral("%1 %2%").arg(progress.phase).arg(progress.percent);
    const qint64 left_s = progress.seconds_left;
    // seconds_left is passed on even when it is 0 or less, where the text form leaves the time
    // out.
    event.more = QJsonObject{
        {QStringLiteral("phase"), progress.phase},
        {QStringLiteral("percent"), progress.percent},
        {QStringLiteral("bytes"), double(progress.bytes)},
        {QStringLiteral("seconds_left"), double(left_s)},
    };
    return event;
}

namespace
{

QString text_line_raw(const Event &event)
{
    if (event.event == QLatin1String("unit") || event.event == QLatin1String("image")) {
        QStringList parts;
        parts << (event.event == QLatin1String("image")
                      ? QCoreApplication::translate("cli", "carried image")
                      : event.serial);
        if (!event.product.isEmpty())
            parts << event.product;
        if (!event.revision.isEmpty())
            parts << event.revision;
        if (!event.message.isEmpty())
            parts << QStringLiteral("(") + event.message + QStringLiteral(")");
        return parts.join(QLatin1Char(' '));
    }
    if (event.event == QLatin1String("result") || event.event == QLatin1String("summary")) {
        QString text = event.serial.isEmpty() ? QString() : event.serial + QStringLiteral(": ");
        return text + event.message;
    }
    // writing, waiting, verifying: the steps of one unit
    return event.serial + QStringLiteral(": ") + event.message;
}

} // namespace

QString text_line(const Event &event)
{
    // Names, revisions and serials come from the unit: never raw to a terminal.
    return printable(text_line_raw(event));
}

// Minutes are not turned into hours: 125 gives "2:05 left", 3700 gives "61:40 left".
QString time_left(int seconds_left)
{
    if (seconds_left <= 0)
        return QString();
    const int left_s = seconds_left;
    return QCoreApplication::translate("cli", "%1:%2 left")
        .arg(left_s / 60)
        .arg(left_s % 60, 2, 10, QLatin1Char('0'));
}

// The mutex guards the map, not the timer that is handed out. A new timer has not been started, so
// isValid() is false until a caller starts it.
std::shared_ptr<QElapsedTimer> ProgressPace::of(const QString &serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<QElapsedTimer> &sent = sent_[serial];
    if (!sent)
        sent = std::make_shared<QElapsedTimer>();
    return sent;
}

void ProgressLine::update(const QString &serial, const DFU::Progress &progress)
{
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    units_[serial].progress = progress;
    draw_locked();
}

void ProgressLine::forget(const QString &serial)
{
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    units_.erase(serial);
    draw_locked();
}

void ProgressLine::print(FILE *stream, const QString &text)
{
    bool output_lost = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_locked();
        // Noted before writing, so that the callback below runs for the write that finds standard
        // output gone and not for later ones.
        const bool was_closed = closed(stream);
        output_lost = !write_locked(stream, text) && !was_closed && stream == stdout;
        draw_locked();
    }
    // Called after the lock is released, so the callback may itself use this object.
    if (output_lost && on_output_closed)
        on_output_closed();
}

bool ProgressLine::closed(FILE *stream) const
{
    return (stream == stdout ? out_closed_ : err_closed_).load();
}

bool ProgressLine::write_locked(FILE *stream, const QString &text)
{
    std::atomic<bool> &closed = stream == stdout ? out_closed_ : err_closed_;
    if (closed.load())
        return false;
    if (write_text(stream, text))
        return true;
    closed = true;
    return false;
}

void ProgressLine::clear_locked()
{
    if (drawn_ == 0)
        return;
    // Back to the first line of the block, and everything from there on erased.
    QString erase = QStringLiteral("\r");
    // The cursor is at the end of the last line, so three drawn lines need two moves up.
    for (int i = 1; i < drawn_; ++i)
        erase += QStringLiteral("\x1b[1A");
    write_locked(stderr, erase + QStringLiteral("\x1b[J"));
    drawn_ = 0;
}

void ProgressLine::draw_locked()
{
    if (!enabled_)
        return;
    QStringList lines;
    for (const auto &[serial, shown] : units_) {
        if (!shown.progress.valid())
            continue;
        // Each unit must take exactly one row, because clear_locked() counts rows by units; a
        // wrapped line would leave remains behind.
        lines << fitted(progress_text(serial, shown.progress), terminal_width());
    }
    clear_locked();
    if (lines.isEmpty())
        return;
    // One line a unit; the cursor stays at the end of the last, so that nothing scrolls.
    if (write_locked(stderr, lines.join(QLatin1Char('\n'))))
        drawn_ = int(lines.size());
}

QString progress_text(const QString &serial, const DFU::Progress &progress)
{
    QString text =
        QStringLiteral("%1 %2 %3%").arg(printable(serial), progress.phase).arg(progress.percent);
    const QString left = time_left(progress.seconds_left);
    if (!left.isEmpty())
        text += QStringLiteral(", ") + left;
    return text;
}

QString fitted(const QString &line, int width)
{
    // The last column is left free: a terminal that fills it may wrap there.
    const int room = std::max(width - 1, 1);
    return line.size() <= room ? line : line.left(room);
}

// Asks about standard error, where the block is drawn, at each drawing, so a resized window counts
// from the next one. 80 is used when that is no terminal or gives no width.
int terminal_width()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Line and level are set before the handler, so its first message finds them. The pointer is not
// owned: the line must outlive its use here, or be replaced by another call.
void install_log_handler(ProgressLine *line, bool quiet, bool verbose)
{
    log_line = line;
    log_level = quiet ? -1 : (verbose ? 1 : 0);
    Log::set_level(quiet ? Log::Level::quiet
                         : (verbose ? Log::Level::verbose : Log::Level::normal));
    qInstallMessageHandler(log_handler);
}

} // namespace Cli
