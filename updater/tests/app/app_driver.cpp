// The program as main() runs it, plus a line protocol on standard input so that a
// test can press keys and read the window without a display:
//   click    clicks the install button        escape   presses Escape in the window
//   close    closes the main window           report   prints one "@report ..." line
//   ctrl-l main / ctrl-l log   presses Ctrl+L in the main window / in the log window
//   answer TEXT   clicks the button TEXT of the question on the screen
// Each question the program asks prints "@question TEXT|BUTTON|BUTTON...". At start,
// and again after start-up if it moved, it prints "@workdir PATH". Three environment switches
// prepare a case before start-up: APP_DRIVER_BREAK_LAYOUT unregisters the carried layout's resource
// set (a broken build); APP_DRIVER_CLICK_AT_FIRST_FRAME clicks the install button at the first
// frame; APP_DRIVER_WRAP_DFU_UTIL names a program that every later dfu-util run goes through, with
// the real program and its arguments after it.

#include "app/entry.h"
#include "app/files.h"
#include "app/simulator.h"
#include "app/unix_signals.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfu_command.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTest>
#include <QTextDocumentFragment>

#include <cstdio>
#include <unistd.h>

namespace
{

void print_line(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString plain(const QString &rich)
{
    return QTextDocumentFragment::fromHtml(rich).toPlainText().simplified();
}

void report()
{
    MainWindow *window = mainWindow.data();
    if (!window) {
        print_line("@report window=0");
        return;
    }
    const ProgressBar *bar = window->progress_bar;
    print_line(QString("@report window=%1 install=%2 bar=%3 value=%4 max=%5 worker=%6 machine=%7 "
                       "log=%8 title=%9|format=%10|status=%11")
                   .arg(int(window->isVisible()))
                   .arg(int(window->install_button->isEnabled()))
                   .arg(int(bar->isVisible()))
                   .arg(bar->value())
                   .arg(bar->maximum())
                   .arg(int(sm_A && sm_A->isRunning()))
                   .arg(int(sm_B && sm_B->isRunning()))
                   .arg(int(logWindow && logWindow->dialog->isVisible()))
                   .arg(window->windowTitle(), bar->format(), plain(window->status_label->text())));
}

void press_ctrl_l(QWidget *widget)
{
    // Shortcuts answer only in the active window.
    QApplication::setActiveWindow(widget);
    QTest::keyClick(widget, Qt::Key_L, Qt::ControlModifier);
}

// Prints each question as it shows, so a test can wait for it.
class QuestionWatch : public QObject
{
  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                QStringList parts{plain(box->text() + " " + box->informativeText())};
                for (const QAbstractButton *button : box->buttons())
                    parts << button->text();
                print_line("@question " + parts.join('|'));
            }
        return false;
    }
};

// Logs the main window's first paint, so a test can place it among the start-up lines.
// With APP_DRIVER_CLICK_AT_FIRST_FRAME set it then clicks the install button at once, as
// though it took clicks, before the rest of start-up has run.
class FirstPaintWatch : public QObject
{
  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (painted || event->type() != QEvent::Paint || !mainWindow || watched != mainWindow)
            return false;
        painted = true;
        qInfo() << "Driver: the main window is painted";
        if (qEnvironmentVariableIsSet("APP_DRIVER_CLICK_AT_FIRST_FRAME")) {
            QTest::mouseClick(mainWindow->install_button, Qt::LeftButton);
            emit mainWindow->install_button->clicked(false);
        }
        return false;
    }

  private:
    bool painted = false;
};

void answer(const QString &text)
{
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        for (QAbstractButton *button : box->buttons())
            if (button->text() == text) {
                button->click();
                return;
            }
    print_line("@unanswered " + text);
}

void run(const QByteArray &command)
{
    MainWindow *window = mainWindow.data();
    if (command.startsWith("answer "))
        answer(QString::fromUtf8(command.mid(7)));
    else if (command == "report")
        report();
    else if (command == "click" && window)
        QTest::mouseClick(window->install_button, Qt::LeftButton);
    else if (command == "escape" && window)
        QTest::keyClick(window, Qt::Key_Escape);
    else if (command == "ctrl-l main" && window)
        press_ctrl_l(window);
    else if (command == "ctrl-l log" && logWindow)
        press_ctrl_l(logWindow->dialog);
    else if (command == "close" && window)
        // From the event loop, so that a question it asks does not run inside this reader.
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    else
        print_line("@unknown " + QString::fromUtf8(command));
}

void wrap_dfu_util(DFU::Runner *runner, const QString &wrapper)
{
    for (auto &entry : runner->commands) {
        DFU::Command &command = entry.second;
        const QString program =
            runner->path.isEmpty() ? command.program : runner->path + "/" + command.program;
        command.arguments.prepend(program);
        command.program = wrapper;
    }
    runner->path.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    unix_signals::ignore_broken_pipes();
    Files::install_message_handler(nullptr);
    paint_without_gl();
    // Before the application object, which ends the program when there is no display.
    const QString first_workdir = Files::external_dir.path();
    print_line("@workdir " + first_workdir);
    int result = 0;
    {
        QApplication app(argc, argv);
        // The driver is no program of the build tree's top: show it the staged simulator.
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        if (qEnvironmentVariableIsSet("APP_DRIVER_BREAK_LAYOUT"))
            Q_CLEANUP_RESOURCE(resources);
        QuestionWatch watch;
        app.installEventFilter(&watch);
        FirstPaintWatch paint_watch;
        app.installEventFilter(&paint_watch);
        GUI_init([&first_workdir](DFU::Runner *runner) {
            if (Files::external_dir.path() != first_workdir)
                print_line("@workdir " + Files::external_dir.path());
            const QString wrapper = qEnvironmentVariable("APP_DRIVER_WRAP_DFU_UTIL");
            if (!wrapper.isEmpty())
                wrap_dfu_util(runner, wrapper);
        });

        QByteArray pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input.setEnabled(false);
                return;
            }
            pending.append(buffer, int(n));
            for (int end; (end = pending.indexOf('\n')) >= 0;) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (!line.isEmpty())
                    run(line);
            }
        });
        result = GUI_cleanup(app.exec());
    }
    return result;
}
