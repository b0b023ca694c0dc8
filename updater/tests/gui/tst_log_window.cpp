/*
 * Feeds messages to the log window, directly through outputMessage or through the installed Qt
 * message handler, and compares what reaches the dialog's browser with what reaches standard
 * error. Further tests cover saving, placing, scrolling and closing the dialog. The handler finds
 * its window through the global logWindow, so a test that installs it has to put both back
 * afterwards. Fatal messages end the process, so those tests start this executable again as a
 * child.
 */
#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QtTest>

#include <cstring>

#include "gui/log_window.h"
#include "stderr_capture.h"

// Needed so that QtMsgType can be a test data column, which stores its values in a QVariant.
Q_DECLARE_METATYPE(QtMsgType)

namespace
{

// An empty browser gives an empty list; split alone would return one empty string and make the
// count 1.
QStringList browser_lines(const LogWindowDialog *dialog)
{
    const QString text = dialog->browser->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Routes the process's messages through the log window while it lives.
struct HandlerScope {
    explicit HandlerScope(LogWindow *window)
    {
        // The pointer is set before the handler goes in and cleared only after the handler is out,
        // so the handler runs with the chosen window from its first message to its last.
        logWindow = window;
        previous = qInstallMessageHandler(logWindowMessageHandler);
    }
    ~HandlerScope()
    {
        qInstallMessageHandler(previous);
        logWindow = nullptr;
    }
    QtMessageHandler previous;
};

// Answers the next modal message box, remembering what it said.
struct BoxWatcher {
    // A modal box blocks its caller in a nested event loop, but this timer still fires there and
    // accepts the box. The watcher must therefore exist before the call that may open one. If no
    // box appears the fields stay empty, which tests use to show that nothing was reported.
    BoxWatcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                buttons = box->standardButtons();
                box->accept();
            }
        });
        timer.start();
    }
    QTimer timer;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

// Logs numbered lines from a second thread, so that a lost, doubled or reordered line shows up in
// the comparison.
class Worker : public QThread
{
  public:
    explicit Worker(int count) : count(count) {}
    void run() override
    {
        for (int i = 0; i < count; ++i)
            qInfo().noquote() << "worker" << i;
    }
    int count;
};

// Body of the child process. It installs the handler and raises a fatal message, on a second
// thread for "worker" and on the main thread for other values. The text at the end and the exit
// code 0 are reached only if the message did not abort, and the parent checks for both.
int child_fatal(const char *where)
{
    LogWindow window(nullptr);
    logWindow = &window;
    qInstallMessageHandler(logWindowMessageHandler);
    if (std::strcmp(where, "worker") == 0) {
        struct FatalThread : QThread {
            void run() override { qFatal("worker gave up"); }
        } thread;
        thread.start();
        // Keeps the main thread here until the fatal message ends the process. Without it the
        // QThread would be destroyed while running, which is a fatal error of its own and would
        // hide the one under test.
        thread.wait();
    } else {
        qFatal("broken built-in data");
    }
    std::fputs("still running\n", stderr);
    return 0;
}

} // namespace

class TestLogWindow : public QObject
{
    Q_OBJECT

  private slots:
    void layoutOfTheDialog();
    void messageLines_data();
    void messageLines();
    void markupShownAsLogged();
    void handlerRoutesMessages();
    void withoutLogWindowStderrStillGetsIt();
    void linesBeforeTheWindowComeFirst();
    void messageWhileLogWindowGoes();
    void workerThreadMessages();
    void fatalAbortsAfterWriting_data();
    void fatalAbortsAfterWriting();
    void clearAndButtons();
    void saveWritesWholeText();
    void failingSave_data();
    void failingSave();
    void cancelledSave();
    void saveButtonAsksForFile_data();
    void saveButtonAsksForFile();
    void toggleBesideMainWindow_data();
    void toggleBesideMainWindow();
    void frameStaysOnTheScreen();
    void viewFollowsTheEnd();
    void closeAndEscapeOnlyHide();
};

void TestLogWindow::layoutOfTheDialog()
{
    LogWindow window(nullptr);
    LogWindowDialog *d = window.dialog;
    QVERIFY(d);
    QCOMPARE(d->parent(), nullptr);
    QVERIFY(d->isHidden());
    QCOMPARE(d->size(), QSize(600, 400));
    QCOMPARE(d->clear_button->text(), QString("clear"));
    QCOMPARE(d->save_button->text(), QString("save output"));
    QCOMPARE(d->hide_button->text(), QString("hide log"));
    QCOMPARE(d->browser->parent(), d);
}

// The two outputs word a message differently. In the browser an info line has no prefix and a
// critical one is in capitals; standard error names every type in mixed case and adds the source
// location.
void TestLogWindow::messageLines_data()
{
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QString>("browser");
    QTest::addColumn<QByteArray>("err");

    QTest::newRow("debug") << QtDebugMsg << "Debug: scan found 1"
                           << QByteArray("Debug: scan found 1 (src/scan.cpp:42, void scan())\n");
    QTest::newRow("info is bare") << QtInfoMsg << "scan found 1"
                                  << QByteArray(
                                         "Info: scan found 1 (src/scan.cpp:42, void scan())\n");
    QTest::newRow("warning") << QtWarningMsg << "Warning: scan found 1"
                             << QByteArray(
                                    "Warning: scan found 1 (src/scan.cpp:42, void scan())\n");
    QTest::newRow("critical") << QtCriticalMsg << "CRITICAL: scan found 1"
                              << QByteArray(
                                     "Critical: scan found 1 (src/scan.cpp:42, void scan())\n");
}

void TestLogWindow::messageLines()
{
    QFETCH(QtMsgType, type);
    QFETCH(QString, browser);
    QFETCH(QByteArray, err);

    LogWindow window(nullptr);
    const QMessageLogContext context("src/scan.cpp", 42, "void scan()", "default");
    StderrCapture capture;
    // An earlier line shows that the next message is appended and does not replace the text.
    window.outputMessage(QtInfoMsg, context, "earlier");
    window.outputMessage(type, context, "scan found 1");
    // 7 is no QtMsgType value. The expected results below have no trace of it, so such a message
    // must be dropped from both outputs.
    window.outputMessage(QtMsgType(7), context, "not a message type");
    const QByteArray written = capture.take();

    QCOMPARE(browser_lines(window.dialog), QStringList({"earlier", browser}));
    QCOMPARE(written, "Info: earlier (src/scan.cpp:42, void scan())\n" + err);

    // Release builds log without a source location.
    StderrCapture bare;
    window.outputMessage(type, QMessageLogContext(), "no place");
    // Keeps the type prefix of the expected line: in "Debug: scan found 1" the colon is at index
    // 5, so left(7) gives "Debug: ".
    QCOMPARE(bare.take(), err.left(err.indexOf(':') + 2) + "no place\n");
}

// If the browser took the message as HTML, the tags would vanish and the <br> would turn into a
// line break. The plain text must match the message character for character, including its real
// newline.
void TestLogWindow::markupShownAsLogged()
{
    LogWindow window(nullptr);
    StderrCapture capture;
    const QString msg = "Overriding width to 228 for text: \"<span style=\\\"font-size:16pt\\\">"
                        "\nFirmware version:<br>D3</span>\" & more";
    window.outputMessage(QtInfoMsg, QMessageLogContext(), msg);
    capture.take();
    QCOMPARE(window.dialog->browser->toPlainText(), msg);
}

void TestLogWindow::handlerRoutesMessages()
{
    LogWindow window(nullptr);
    StderrCapture capture;
    {
        // The scope ends before the output is read, so only these two messages pass through the
        // handler.
        HandlerScope scope(&window);
        qDebug() << "answer" << 42;
        qWarning("disk %s", "full");
    }
    const QByteArray written = capture.take();
    QCOMPARE(browser_lines(window.dialog), QStringList({"Debug: answer 42", "Warning: disk full"}));
    // Only the start of each line is compared, because a source location follows in builds that
    // record one.
    QVERIFY2(written.startsWith("Debug: answer 42"), written.constData());
    QVERIFY2(written.contains("\nWarning: disk full"), written.constData());
}

void TestLogWindow::withoutLogWindowStderrStillGetsIt()
{
    StderrCapture capture;
    {
        // With no window set, the handler must still write to standard error and must not follow
        // the null pointer.
        HandlerScope scope(nullptr);
        qInfo("nobody listens");
    }
    QVERIFY(capture.take().startsWith("Info: nobody listens"));
}

void TestLogWindow::linesBeforeTheWindowComeFirst()
{
    StderrCapture capture;
    HandlerScope scope(nullptr);
    // From here on the handler keeps lines for a window that does not exist yet, besides writing
    // them to standard error.
    keep_lines_for_log_window();
    qInfo("before the window");
    qWarning("still before");
    LogWindow window(nullptr);
    logWindow = &window;
    qInfo("with the window");
    // Kept for one window only.
    LogWindow next(nullptr);
    // Lines logged from now on must not be kept again, so the last window has to stay empty. It
    // also leaves the pointer null before the local windows are destroyed, which happens while the
    // handler is still installed, since they were declared after the scope.
    logWindow = nullptr;
    qInfo("without a window again");
    LogWindow last(nullptr);

    QCOMPARE(browser_lines(window.dialog),
             QStringList({"before the window", "Warning: still before", "with the window"}));
    QCOMPARE(browser_lines(next.dialog), QStringList());
    QCOMPARE(browser_lines(last.dialog), QStringList());
    // Standard error got each line once, as it was logged.
    const QByteArray written = capture.take();
    // Starting at -1 makes a missing first line fail too: indexOf then returns -1, which is not
    // greater than at. The second search makes sure that a line does not occur twice.
    int at = -1;
    for (const char *line : {"Info: before the window", "Warning: still before",
                             "Info: with the window", "Info: without a window again"}) {
        const int next_at = written.indexOf(line);
        QVERIFY2(next_at > at && written.indexOf(line, next_at + 1) < 0, written.constData());
        at = next_at;
    }
}

void TestLogWindow::messageWhileLogWindowGoes()
{
    auto *window = new LogWindow(nullptr);
    // This message is logged in the middle of the window's destruction, while the test still has
    // logWindow set to it.
    connect(window->dialog, &QObject::destroyed, [] { qInfo("dialog gone"); });
    StderrCapture capture;
    {
        HandlerScope scope(window);
        delete window;
        // The test does not clear logWindow after the delete, so this line reaches standard error
        // only if the handler no longer uses the deleted window.
        qInfo("after the window");
    }
    const QByteArray written = capture.take();
    QVERIFY2(written.contains("Info: dialog gone"), written.constData());
    QVERIFY2(written.contains("Info: after the window"), written.constData());
}

void TestLogWindow::workerThreadMessages()
{
    LogWindow window(nullptr);
    const int count = 300;
    StderrCapture capture;
    QStringList expected;
    {
        HandlerScope scope(&window);
        qInfo("gui before");
        Worker worker(count);
        worker.start();
        // The worker must finish while this thread handles no events at all.
        QVERIFY(worker.wait(20000));
        // No events have been handled since the worker started, so its lines may still be waiting
        // for this thread. This later message must nevertheless be shown after them.
        qInfo("gui after");
        // Runs the event loop while it polls, so that lines from the worker can arrive. The goal
        // is 300 worker lines plus the two from this thread, 302 in all.
        QTRY_COMPARE_WITH_TIMEOUT(browser_lines(window.dialog).size(), count + 2, 10000);
    }
    expected << "gui before";
    for (int i = 0; i < count; ++i)
        expected << QString("worker %1").arg(i);
    expected << "gui after";
    QCOMPARE(browser_lines(window.dialog), expected);

    QStringList err_lines;
    // Cuts off the source location, if there is one, so "Info: worker 7 (file:line, function)"
    // becomes "Info: worker 7". This works because no expected message contains " (" itself.
    for (const QByteArray &line : capture.take().split('\n')) {
        if (!line.isEmpty())
            err_lines << QString(line).section(" (", 0, 0);
    }
    QStringList expected_err;
    for (const QString &line : expected)
        expected_err << "Info: " + line;
    QCOMPARE(err_lines, expected_err);
}

void TestLogWindow::fatalAbortsAfterWriting_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("line");

    QTest::newRow("gui thread") << "gui"
                                << "Fatal: broken built-in data";
    QTest::newRow("worker thread") << "worker"
                                   << "Fatal: worker gave up";
}

void TestLogWindow::fatalAbortsAfterWriting()
{
    QFETCH(QString, where);
    QFETCH(QString, line);

    QProcess child;
    // The same executable runs again; its main sees the two arguments and calls child_fatal
    // instead of the tests.
    child.start(QCoreApplication::applicationFilePath(), {"--child-fatal", where});
    QVERIFY(child.waitForFinished(20000));
    const QString err = child.readAllStandardError();
    // An abort counts as a crash exit. A child that returned normally, whatever its exit code,
    // would fail here.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(err.contains(line), qPrintable(err));
    QVERIFY2(!err.contains("still running"), qPrintable(err));
}

void TestLogWindow::clearAndButtons()
{
    LogWindow window(nullptr);
    LogWindowDialog *d = window.dialog;
    StderrCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), "one");
    capture.take();
    d->show();
    d->clear_button->click();
    QCOMPARE(d->browser->toPlainText(), QString());
    d->hide_button->click();
    QVERIFY(d->isHidden());

    QTemporaryDir dir;
    const QString path = dir.filePath("log.txt");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The cleared log is saved over this file. Saving an empty text must succeed and still cut the
    // old content down to zero bytes.
    old.write("stale content");
    old.close();
    QVERIFY(d->save_to(path));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray());
}

void TestLogWindow::saveWritesWholeText()
{
    LogWindow window(nullptr);
    StderrCapture capture;
    // The umlauts and the check mark take several bytes each in UTF-8, so an encoding that cannot
    // hold them would show when the file is read back.
    for (int i = 0; i < 2000; ++i)
        window.outputMessage(QtDebugMsg, QMessageLogContext(), QString("line %1 Grüße ✓").arg(i));
    window.outputMessage(QtWarningMsg, QMessageLogContext(), "last\nmulti-line");
    capture.take();

    QTemporaryDir dir;
    const QString path = dir.filePath("logfile.txt");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the new text, which has 2000 lines of at most 29 bytes, about 58000 in all, plus
    // the last message. If the file were overwritten without being truncated, the rest of the x's
    // would follow the log.
    old.write(QByteArray(200000, 'x'));
    old.close();

    QVERIFY(window.dialog->save_to(path));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    QCOMPARE(text, window.dialog->browser->toPlainText());
    QVERIFY(text.startsWith("Debug: line 0 Grüße ✓\nDebug: line 1 Grüße ✓\n"));
    QVERIFY(text.endsWith("Warning: last\nmulti-line"));
}

// The rows fail at different stages: the first two when the file is opened, the last only when
// data is written. That device accepts an open but reports a full disk on writing, and it does not
// exist on every platform, hence the check.
void TestLogWindow::failingSave_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("directory missing") << "missing/dir/logfile.txt";
    QTest::newRow("path is a directory") << ".";
    if (QFileInfo::exists("/dev/full"))
        QTest::newRow("device full while writing") << "/dev/full";
}

void TestLogWindow::failingSave()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    // Relative paths are placed in the temporary directory, so "." becomes a directory that
    // exists. An absolute path is used as it is.
    const QString target = path.startsWith('/') ? path : dir.filePath(path);

    LogWindow window(nullptr);
    StderrCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), "keep me");
    capture.take();

    // Must be running before save_to, which blocks until the error box is answered.
    BoxWatcher box;
    QVERIFY(!window.dialog->save_to(target));
    QCOMPARE(box.title, QString("Error"));
    // The same words are expected in every row, even where the file opened and the write failed.
    QCOMPARE(box.text, QString("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log "
                               "output could <b>not</b> be saved!</nobr>")
                           .arg(target));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // A failed save must leave the log in the browser, so the user can try another place.
    QCOMPARE(window.dialog->browser->toPlainText(), QString("keep me"));
}

void TestLogWindow::cancelledSave()
{
    LogWindow window(nullptr);
    BoxWatcher box;
    // An empty path is what a cancelled file dialog yields. It counts as not saved, but no error
    // box may appear.
    QVERIFY(!window.dialog->save_to(QString()));
    QCOMPARE(box.title, QString());
}

void TestLogWindow::saveButtonAsksForFile_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("file chosen") << true;
    QTest::newRow("cancelled") << false;
}

void TestLogWindow::saveButtonAsksForFile()
{
    QFETCH(bool, accept);
    QTemporaryDir dir;
    const QString path = dir.filePath("chosen.txt");

    LogWindow window(nullptr);
    StderrCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), "to the file");
    capture.take();

    QString caption, proposed;
    QStringList filters;
    QTimer poll;
    poll.setInterval(10);
    // The click further down does not return until the file dialog closes, so the dialog has to be
    // examined and answered from this timer.
    connect(&poll, &QTimer::timeout, [&] {
        auto *files = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!files)
            return;
        // Stopped before the dialog is answered, so a further tick cannot act on it a second time.
        poll.stop();
        caption = files->windowTitle();
        filters = files->nameFilters();
        proposed = files->selectedFiles().value(0);
        if (accept) {
            // selectFile leaves the name field alone while it has the focus,
            // which it gets at some point after the dialog shows.
            if (QWidget *focused = QApplication::focusWidget())
                focused->clearFocus();
            files->selectFile(path);
            // QFileDialog makes accept protected while it is public in QDialog, hence the cast.
            // The call is virtual, so the file dialog's own version still runs.
            static_cast<QDialog *>(files)->accept();
        } else {
            files->reject();
        }
    });
    poll.start();
    // Catches an error box that would otherwise block the test; its title must stay empty in both
    // rows.
    BoxWatcher box;
    window.dialog->save_button->click();

    QCOMPARE(caption, QString("Save Log Output"));
    QCOMPARE(filters, QStringList({"Text Files (*.txt)", "All Files (*)"}));
    QCOMPARE(proposed, QDir::homePath() + "/logfile.txt");
    QCOMPARE(box.title, QString());
    QCOMPARE(QFile::exists(path), accept);
    if (accept) {
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("to the file"));
    }
}

// The dialog starts on the main window's last pixel column, not one past it: in the first row 10 +
// 100 - 1 = 109. Its top is the main window's top, 20.
void TestLogWindow::toggleBesideMainWindow_data()
{
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("expected");

    // On the offscreen platform's 800 x 600 screen, whose windows have a 2-pixel frame.
    QTest::newRow("room on the right: beside, tops aligned")
        << QRect(10, 20, 100, 100) << QSize(600, 400) << QRect(109, 20, 600, 400);
    // Beside the main window would be x = 100 + 665 - 1 = 764, too far right for 600 pixels. The
    // right edge with its frame is put at the screen's edge instead: 800 - 2 - 600 = 198.
    QTest::newRow("no room on the right: pushed back onto the screen")
        << QRect(100, 60, 665, 517) << QSize(600, 400) << QRect(198, 60, 600, 400);
    // The same sum in height: 600 - 2 - 400 = 198 in place of 300.
    QTest::newRow("too low: pushed up")
        << QRect(10, 300, 100, 100) << QSize(600, 400) << QRect(109, 198, 600, 400);
    // The frame takes 2 pixels on each side, which leaves 800 - 4 = 796 by 600 - 4 = 596, starting
    // at (2, 2).
    QTest::newRow("larger than the screen: shrunk to it")
        << QRect(10, 20, 100, 100) << QSize(1000, 700) << QRect(2, 2, 796, 596);
}

void TestLogWindow::toggleBesideMainWindow()
{
    QFETCH(QRect, main);
    QFETCH(QSize, size);
    QFETCH(QRect, expected);
    if (QGuiApplication::primaryScreen()->availableGeometry() != QRect(0, 0, 800, 600))
        QSKIP("the rows are written for the offscreen platform's 800 x 600 screen");

    QMainWindow main_window;
    main_window.setGeometry(main);
    main_window.show();
    LogWindow window(nullptr);
    LogWindowDialog *d = window.dialog;
    d->resize(size);

    window.toggle_visibility(&main_window);
    QVERIFY(d->isVisible());
    QCOMPARE(d->geometry(), expected);
    window.toggle_visibility(&main_window);
    QVERIFY(!d->isVisible());

    // A window that has gone: the dialog still toggles.
    window.toggle_visibility(nullptr);
    QVERIFY(d->isVisible());
    window.toggle_visibility(nullptr);
    QVERIFY(!d->isVisible());
}

void TestLogWindow::frameStaysOnTheScreen()
{
    // The title bar above the client area must stay reachable too.
    const QRect screen(0, 0, 1280, 1024);
    const QMargins frame(4, 30, 4, 4);
    // The right frame needs 4 pixels, so x becomes 1280 - 4 - 600 = 676. The title bar needs 30
    // above the client area, so y moves from 0 to 30.
    QCOMPARE(fit_into(QRect(1000, 0, 600, 400), screen, frame), QRect(676, 30, 600, 400));
    // Already clear of the frame on all sides (10 is at least 4, 40 at least 30), so nothing
    // moves.
    QCOMPARE(fit_into(QRect(10, 40, 600, 400), screen, frame), QRect(10, 40, 600, 400));
    // An empty screen rectangle sets no limits, and the wanted rectangle comes back unchanged.
    QCOMPARE(fit_into(QRect(10, 40, 600, 400), QRect(), frame), QRect(10, 40, 600, 400));
}

void TestLogWindow::viewFollowsTheEnd()
{
    LogWindow window(nullptr);
    LogWindowDialog *d = window.dialog;
    window.toggle_visibility(nullptr);
    QScrollBar *bar = d->browser->verticalScrollBar();
    StderrCapture capture;
    const auto add_lines = [&window](int count) {
        for (int i = 0; i < count; ++i)
            window.outputMessage(QtInfoMsg, QMessageLogContext(), QString("line %1").arg(i));
    };

    add_lines(200);
    // Without a scroll range the next comparison would hold as 0 = 0 and prove nothing.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up to read: new lines leave the view where it is.
    bar->setValue(bar->maximum() / 3);
    // Read back from the bar, so that later comparisons use the position it really took.
    const int reading = bar->value();
    add_lines(50);
    QCOMPARE(bar->value(), reading);
    QVERIFY(bar->maximum() > reading);

    // Back at the end: the view follows again.
    bar->setValue(bar->maximum());
    add_lines(50);
    QCOMPARE(bar->value(), bar->maximum());
    capture.take();
}

void TestLogWindow::closeAndEscapeOnlyHide()
{
    LogWindow window(nullptr);
    // A QPointer turns null when its object is deleted, so the check after close() would notice a
    // dialog that deletes itself on closing.
    QPointer<LogWindowDialog> d = window.dialog;
    StderrCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), "survives");
    capture.take();

    window.toggle_visibility(nullptr);
    QTest::keyClick(d.data(), Qt::Key_Escape);
    QVERIFY(d->isVisible());

    QVERIFY(d->close());
    QVERIFY(d);
    QVERIFY(!d->isVisible());
    window.toggle_visibility(nullptr);
    QVERIFY(d->isVisible());
    // The text logged before closing must still be there when the dialog is shown again.
    QCOMPARE(d->browser->toPlainText(), QString("survives"));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Decided before QtTest sees the arguments, which it would reject as unknown options. The
    // QApplication has to exist on both paths, because the child creates widgets too.
    if (argc == 3 && std::strcmp(argv[1], "--child-fatal") == 0)
        return child_fatal(argv[2]);
    TestLogWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log_window.moc"
