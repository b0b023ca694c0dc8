/*
 * Sends Qt log messages to standard error and to a text browser in a dialog, whichever thread logs
 * them. While a LogWindow with a dialog exists, logWindowMessageHandler emits its signal, which
 * runs LogWindowDialog::outputMessage directly in the logging thread. Lines from other threads
 * wait in a list under a mutex until the dialog's thread appends them. Without a window the
 * handler writes standard error itself and, after keep_lines_for_log_window, keeps the lines for
 * the next dialog built. A fatal message ends the program once it is written.
 */
#include "gui/log_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextStream>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

QPointer<LogWindow> logWindow;

namespace
{

// Flushed at once, so that a fatal line is out before std::abort(), which need not flush open
// streams.
void write_stderr(const QByteArray &line)
{
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

// What the handler logged without a log window since keep_lines_for_log_window().
struct KeptLines {
    // Guards both fields below, and also keeps threads that log without a window from mixing their
    // lines on standard error.
    QMutex mutex;
    bool keeping = false;
    std::vector<QString> lines;
};

KeptLines &kept_lines()
{
    static KeptLines kept;
    return kept;
}

std::vector<QString> take_kept_lines()
{
    KeptLines &kept = kept_lines();
    QMutexLocker lock(&kept.mutex);
    // Keeping ends under the same lock that hands the lines over, so no line can slip in between
    // and be left behind. A second dialog gets nothing unless keeping is turned on again.
    kept.keeping = false;
    std::vector<QString> lines;
    lines.swap(kept.lines);
    return lines;
}

// The window frame around the dialog's client area, as far as the window system shows it.
QMargins frame_margins(const QWidget *widget)
{
    const QRect inner = widget->geometry();
    const QRect outer = widget->frameGeometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                    outer.right() - inner.right(), outer.bottom() - inner.bottom());
}

} // namespace

// Shrinks the wanted rectangle to the room inside the frame, then shifts it only as far as needed.
// With 1000 x 800 available at the origin, no frame, and 600 x 400 wanted at (900, 100), the right
// edge 1499 moves to 999, which puts the left edge at 400; the top stays at 100. An empty
// available area leaves the wish unchanged.
QRect fit_into(const QRect &wanted, const QRect &available, const QMargins &frame)
{
    if (available.isEmpty())
        return wanted;
    const QRect room = available.marginsRemoved(frame);
    QRect r(wanted.topLeft(), wanted.size().boundedTo(room.size()));
    if (r.right() > room.right())
        r.moveRight(room.right());
    if (r.bottom() > room.bottom())
        r.moveBottom(room.bottom());
    if (r.left() < room.left())
        r.moveLeft(room.left());
    if (r.top() < room.top())
        r.moveTop(room.top());
    return r;
}

LogWindowDialog::LogWindowDialog(QWidget *parent) : QDialog(parent)
{
    auto *layout = new QVBoxLayout(this);
    browser = new QTextBrowser(this);
    layout->addWidget(browser);

    auto *buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(buttons);
    buttons->addStretch(10);
    clear_button = new QPushButton(tr("clear"), this);
    save_button = new QPushButton(tr("save output"), this);
    hide_button = new QPushButton(tr("hide log"), this);
    buttons->addWidget(clear_button);
    buttons->addWidget(save_button);
    buttons->addWidget(hide_button);

    connect(clear_button, &QPushButton::clicked, browser, &QTextBrowser::clear);
    connect(save_button, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hide_button, &QPushButton::clicked, this, [this] { hide(); });

    resize(600, 400);

    // Lines kept before this dialog existed come first, in the order they were logged; append_line
    // needs the browser made above.
    for (const QString &line : take_kept_lines())
        append_line(line);
}

QString LogWindowDialog::browser_line(QtMsgType type, const QString &msg)
{
    switch (type) {
    case QtDebugMsg:
        return tr("Debug: %1").arg(msg);
    case QtInfoMsg:
        return tr("%1").arg(msg);
    case QtWarningMsg:
        return tr("Warning: %1").arg(msg);
    case QtCriticalMsg:
        return tr("CRITICAL: %1").arg(msg);
    case QtFatalMsg:
        return tr("FATAL: %1").arg(msg);
    }
    return QString();
}

QByteArray LogWindowDialog::stderr_line(QtMsgType type, const QMessageLogContext &context,
                                        const QString &msg)
{
    QByteArray prefix;
    switch (type) {
    case QtDebugMsg:
        prefix = "Debug: ";
        break;
    case QtInfoMsg:
        prefix = "Info: ";
        break;
    case QtWarningMsg:
        prefix = "Warning: ";
        break;
    case QtCriticalMsg:
        prefix = "Critical: ";
        break;
    case QtFatalMsg:
        prefix = "Fatal: ";
        break;
    default:
        return QByteArray();
    }
    QByteArray line = prefix + msg.toLocal8Bit();
    // Release builds carry no source location; leave the parentheses out then.
    if (context.file || context.function || context.line) {
        line += " (" + QByteArray(context.file ? context.file : "?") + ":" +
                QByteArray::number(context.line) + ", " +
                QByteArray(context.function ? context.function : "?") + ")";
    }
    return line + "\n";
}

// Runs in the thread that logged, because the signal is connected directly, so it has to tell the
// dialog's thread from others before it touches a widget.
void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext &context,
                                    const QString &msg)
{
    const QByteArray err = stderr_line(type, context, msg);
    if (err.isEmpty())
        return;
    const QString line = browser_line(type, msg);

    if (QThread::currentThread() != thread()) {
        // Other threads never touch the widgets and never wait for the GUI thread.
        bool post = false;
        {
            QMutexLocker lock(&mutex);
            // Written under the same lock that queues the line, so standard error and the pending
            // list have the same order.
            write_stderr(err);
            pending.push_back(line);
            // Only one flush is under way at a time: if three lines arrive before the dialog's
            // thread runs, the first posts the call and the other two are merely queued for it.
            post = !flush_posted;
            flush_posted = true;
        }
        if (post)
            QMetaObject::invokeMethod(
                this, [this] { append_pending(); }, Qt::QueuedConnection);
    } else {
        // Lines queued by other threads were logged earlier, so they go first.
        std::vector<QString> earlier;
        {
            QMutexLocker lock(&mutex);
            write_stderr(err);
            // flush_posted is left as it is: a call already posted still comes, and finds the list
            // empty or holding only newer lines.
            earlier.swap(pending);
        }
        for (const QString &l : earlier)
            append_line(l);
        append_line(line);
    }

    // From another thread, a fatal line has reached standard error by now but may never show in
    // the browser.
    if (type == QtFatalMsg)
        std::abort();
}

// The flag is cleared under the same lock that empties the list, so a line queued afterwards posts
// a new call and is not stranded. Appending waits until the lock is released, which lets other
// threads go on logging.
void LogWindowDialog::append_pending()
{
    std::vector<QString> lines;
    {
        QMutexLocker lock(&mutex);
        lines.swap(pending);
        flush_posted = false;
    }
    for (const QString &l : lines)
        append_line(l);
}

void LogWindowDialog::append_line(const QString &line)
{
    // The view follows new lines only while it shows the end, so a user reading
    // further up is not pulled away.
    QScrollBar *bar = browser->verticalScrollBar();
    // Read before the insertion, which can raise the maximum: a view at 100 of 100 is at the end,
    // but would seem scrolled up once the maximum is 115.
    const bool at_end = bar->value() >= bar->maximum();
    // Inserted as plain text: log lines that hold markup must read as logged.
    QTextCursor cursor(browser->document());
    cursor.movePosition(QTextCursor::End);
    // The first line fills the block an empty document already has; a new block there would start
    // the log with a blank line.
    if (!browser->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    if (at_end)
        bar->setValue(bar->maximum());
}

void LogWindowDialog::save()
{
    const QString name = QFileDialog::getSaveFileName(this, tr("Save Log Output"),
                                                      tr("%1/logfile.txt").arg(QDir::homePath()),
                                                      tr("Text Files (*.txt);;All Files (*)"));
    // A cancelled file dialog gives an empty name, for which save_to returns false without an
    // error box.
    save_to(name);
}

bool LogWindowDialog::save_to(const QString &path)
{
    if (path.isEmpty())
        return false;
    QFile file(path);
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (ok) {
        QTextStream out(&file);
        out.setCodec("UTF-8");
        out << browser->toPlainText();
        // Pushes the text through to the file, so that a failed write shows in the checks that
        // follow.
        out.flush();
        ok = out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
        file.close();
        // Closing can fail as well, so the error is asked for once more, while an earlier failure
        // stays in ok.
        ok = ok && file.error() == QFileDevice::NoError;
    }
    if (!ok) {
        QMessageBox::warning(this, tr("Error"),
                             tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
                                "The log output could <b>not</b> be saved!</nobr>")
                                 .arg(path),
                             QMessageBox::Ok);
    }
    return ok;
}

void LogWindowDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
}

// Keeps QDialog from handling the key, so Escape does not close the log and Enter does not press a
// default button through the dialog.
void LogWindowDialog::keyPressEvent(QKeyEvent *event)
{
    event->ignore();
}

// The dialog has no parent widget, so the destructor has to delete it.
LogWindow::LogWindow(QObject *parent) : QObject(parent), dialog(new LogWindowDialog(nullptr))
{
    // Direct on purpose: the dialog's slot hands messages of other threads over
    // itself, and the message context cannot be queued.
    connect(this, &LogWindow::sendMessage, dialog, &LogWindowDialog::outputMessage,
            Qt::DirectConnection);
}

LogWindow::~LogWindow()
{
    // Messages logged while the dialog goes away must not reach it half destroyed.
    LogWindowDialog *d = dialog;
    // Cleared before the delete, because logWindowMessageHandler tests this pointer and writes to
    // standard error by itself when it is null.
    dialog = nullptr;
    disconnect(this, nullptr, d, nullptr);
    delete d;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    emit sendMessage(type, context, msg);
}

void LogWindow::toggle_visibility(QMainWindow *mainWindow)
{
    if (!dialog)
        return;
    if (dialog->isVisible()) {
        dialog->hide();
        return;
    }
    // Shown before it is placed, since the frame can be measured only once the window system has
    // put one around the dialog.
    dialog->show();
    if (mainWindow) {
        const QRect main = mainWindow->geometry();
        const QScreen *screen = mainWindow->screen();
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        // Starts at the main window's right edge, level with its top; fit_into pulls it back when
        // the screen ends too soon.
        const QRect wanted(QPoint(main.right(), main.top()), dialog->size());
        dialog->setGeometry(
            screen ? fit_into(wanted, screen->availableGeometry(), frame_margins(dialog)) : wanted);
    }
}

void logWindowMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    LogWindow *window = logWindow.data();
    if (window && window->dialog) {
        emit window->sendMessage(type, context, msg);
        return;
    }
    // No log window (yet or any more): standard error still gets the line.
    const QByteArray err = LogWindowDialog::stderr_line(type, context, msg);
    {
        KeptLines &kept = kept_lines();
        QMutexLocker lock(&kept.mutex);
        write_stderr(err);
        // An unknown message type gives an empty line and is not kept.
        if (kept.keeping && !err.isEmpty())
            kept.lines.push_back(LogWindowDialog::browser_line(type, msg));
    }
    if (type == QtFatalMsg)
        std::abort();
}

// Lasts until the next LogWindowDialog is constructed, which takes the lines and ends the keeping.
// Lines logged before this call are not kept.
void keep_lines_for_log_window()
{
    KeptLines &kept = kept_lines();
    QMutexLocker lock(&kept.mutex);
    kept.keeping = true;
}
