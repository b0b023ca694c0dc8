#pragma once

#include <QDialog>
#include <QMargins>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <vector>

class QCloseEvent;
class QKeyEvent;
class QMainWindow;
class QPushButton;
class QTextBrowser;

// Collects the program's log messages, echoes each to standard error and can save them.
class LogWindowDialog : public QDialog
{
    Q_OBJECT

  public:
    explicit LogWindowDialog(QWidget *parent);

    QTextBrowser *browser = nullptr;
    QPushButton *clear_button = nullptr;
    QPushButton *save_button = nullptr;
    QPushButton *hide_button = nullptr;

    // The browser line and the standard-error line of one message; empty for
    // a message type that is not shown.
    static QString browser_line(QtMsgType type, const QString &msg);
    static QByteArray stderr_line(QtMsgType type, const QMessageLogContext &context,
                                  const QString &msg);

  public slots:
    // Safe to call from any thread: standard error is written at once, the
    // browser line is handed to the dialog's thread, and both keep the order
    // in which messages were logged. A fatal message aborts once written.
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);

    // Writes the whole browser text to `path` (UTF-8), replacing what was there;
    // shows the error box and returns false when that fails. Empty path: nothing.
    bool save_to(const QString &path);

  protected slots:
    void save();

  protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void append_pending();
    void append_line(const QString &line);

    QMutex mutex; // guards pending and flush_posted, and orders the standard-error lines
    std::vector<QString> pending;
    bool flush_posted = false;
};

// The one relay from the message handler to the dialog.
class LogWindow : public QObject
{
    Q_OBJECT

  public:
    explicit LogWindow(QObject *parent);
    ~LogWindow() override;

    LogWindowDialog *dialog = nullptr;

  signals:
    void sendMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);

  public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Hides the dialog, or shows it with its left edge on the window's right edge.
    void toggle_visibility(QMainWindow *mainWindow);
};

// `wanted` moved, and shrunk where it must be, so that it and its window frame lie
// inside `available`; unchanged when there is no screen.
QRect fit_into(const QRect &wanted, const QRect &available, const QMargins &frame);

// Program-wide; null until start-up creates the log window.
extern QPointer<LogWindow> logWindow;

// Qt message handler: passes every message to the log window.
void logWindowMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// From now until the next log window is made, the handler keeps the lines it logs without
// one, and that window shows them first: start-up logs before its log window exists.
void keep_lines_for_log_window();
