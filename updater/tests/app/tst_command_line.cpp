/*
 * Tests how the updater reads its command line and how it sets up painting without GL. Accepted
 * option sets are parsed inside the test process, with a message handler catching the debug line
 * that parsing writes. Errors end the process, so those cases start the real program and judge its
 * exit code and error output, and a few valid command lines are run that way as well. The
 * in-process cases share the globals simulator::use, use_log_window and debug_lines as well as the
 * environment, so each row sets what it needs before the call.
 */
#include "app/entry.h"
#include "app/simulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

namespace
{

// Filled by capture() while parse() runs the parser. It sits outside the class because a Qt
// message handler is a plain function pointer and carries no object with it.
QStringList debug_lines;

void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Other messages are dropped, so unrelated Qt output during a row cannot upset the comparison
    // with a single expected line.
    if (type == QtDebugMsg && text.startsWith("Initial value"))
        debug_lines << text;
}

// Builds the line the parser must log. The first value is the state before parsing and the other
// two tell which options were given, so debug_line(false, true, true) describes "-s -S" as well as
// "-S -s".
QString debug_line(bool initial, bool s, bool S)
{
    auto text = [](bool b) { return b ? "true" : "false"; };
    return QString("Initial value of 'simulator::use'=%1, isSet('-s')=%2, isSet('-S')=%3")
        .arg(text(initial), text(s), text(S));
}

// The program's working directory goes here, so that none outlives the test.
QTemporaryDir *program_tmp()
{
    // Made on the first call, so a run that starts no program creates no directory. It is removed
    // with its contents when the test process exits.
    static QTemporaryDir dir;
    return &dir;
}

// The caller owns the returned process. A failed start is not reported here and shows up in the
// caller's checks instead.
QProcess *start_program(const QStringList &arguments)
{
    auto *process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", program_tmp()->path());
    // The offscreen platform lets the program start on a machine without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The debug line is the only thing accepted() can look for, so debug output is switched on
    // whatever the machine's own logging rules say. The message pattern is removed because one set
    // by the user could change how the line is printed.
    env.insert("QT_LOGGING_RULES", "default.debug=true");
    env.remove("QT_MESSAGE_PATTERN");
    process->setProcessEnvironment(env);
    process->start(UPDATER_EXECUTABLE, arguments);
    return process;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

  private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The value of simulator::use before parsing. It shows whether an option changed the
        // setting or left it alone.
        QTest::addColumn<bool>("preset");
        QTest::addColumn<bool>("simulator");
        QTest::addColumn<bool>("log_window");
        QTest::addColumn<QString>("line");

        QTest::newRow("no options")
            << QStringList{} << false << false << false << debug_line(false, false, false);
        QTest::newRow("-s") << QStringList{"-s"} << false << true << false
                            << debug_line(false, true, false);
        QTest::newRow("--use-simulator") << QStringList{"--use-simulator"} << false << true << false
                                         << debug_line(false, true, false);
        QTest::newRow("-S") << QStringList{"-S"} << false << false << false
                            << debug_line(false, false, true);
        // With both options given, -S wins in either order, though the debug line reports both as
        // set. The long names and the combined form -sS follow the same rule.
        QTest::newRow("-s -S") << QStringList{"-s", "-S"} << false << false << false
                               << debug_line(false, true, true);
        QTest::newRow("-S -s") << QStringList{"-S", "-s"} << false << false << false
                               << debug_line(false, true, true);
        QTest::newRow("long names, -S form last")
            << QStringList{"--use-simulator", "--no-use-simulator"} << false << false << false
            << debug_line(false, true, true);
        QTest::newRow("long names, -S form first")
            << QStringList{"--no-use-simulator", "--use-simulator"} << false << false << false
            << debug_line(false, true, true);
        QTest::newRow("-sS combined")
            << QStringList{"-sS"} << false << false << false << debug_line(false, true, true);
        QTest::newRow("-l") << QStringList{"-l"} << false << false << true
                            << debug_line(false, false, false);
        QTest::newRow("--use-log-window") << QStringList{"--use-log-window"} << false << false
                                          << true << debug_line(false, false, false);
        QTest::newRow("-sl") << QStringList{"-sl"} << false << true << true
                             << debug_line(false, true, false);
        QTest::newRow("-ls") << QStringList{"-ls"} << false << true << true
                             << debug_line(false, true, false);
        QTest::newRow("repeated -s")
            << QStringList{"-s", "-s"} << false << true << false << debug_line(false, true, false);
        QTest::newRow("positional ignored") << QStringList{"firmware.bin"} << false << false
                                            << false << debug_line(false, false, false);
        QTest::newRow("positional between flags")
            << QStringList{"-s", "firmware.bin", "-l"} << false << true << true
            << debug_line(false, true, false);
        // Everything after -- is a plain argument, so an unknown option is no error there and -s
        // has no effect.
        QTest::newRow("option text after -- is positional")
            << QStringList{"--", "--bogus", "-s"} << false << false << false
            << debug_line(false, false, false);
        // With neither option given the earlier value stays, so true remains true. The next row
        // shows that -S is what turns it off.
        QTest::newRow("no options keep an earlier true")
            << QStringList{} << true << true << false << debug_line(true, false, false);
        QTest::newRow("-S clears an earlier true")
            << QStringList{"-S"} << true << false << false << debug_line(true, false, true);
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, preset);
        QFETCH(bool, simulator);
        QFETCH(bool, log_window);
        QFETCH(QString, line);

        // Owns the argument bytes. QCoreApplication requires argc and argv to stay valid for its
        // whole lifetime, so these arrays are declared outside the scope that holds it.
        std::vector<QByteArray> storage{"kelvora-updater"};
        for (const QString &a : arguments)
            storage.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : storage)
            argv.push_back(a.data());
        // Ends the list with a null pointer, as main() receives it, without counting it. For "-s"
        // there are two strings, three pointers and an argc of 2.
        argv.push_back(nullptr);
        int argc = int(storage.size());

        simulator::use = preset;
        use_log_window = false;
        debug_lines.clear();
        // The handler is replaced only around the parser and put back before the checks, so that
        // QtTest gets its own messages again when it reports a failure.
        const QtMessageHandler saved = qInstallMessageHandler(capture);
        {
            // Only one application object may exist at a time, so each row makes its own and
            // destroys it at the end of this block. For the same reason the test runs without a
            // global one.
            QCoreApplication app(argc, argv.data());
            parse_arguments(&app);
        }
        qInstallMessageHandler(saved);

        QCOMPARE(simulator::use, simulator);
        QCOMPARE(use_log_window, log_window);
        // The list must hold exactly one entry, so a line logged twice fails as well as a missing
        // one.
        QCOMPARE(debug_lines, QStringList{line});
        simulator::use = false;
        use_log_window = false;
    }

    // Errors end the process inside the parser, before anything of the start-up
    // after it runs, so its debug line never appears.
    void rejected_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        QTest::newRow("-h") << QStringList{"-h"} << "Unknown option 'h'.";
        QTest::newRow("--help") << QStringList{"--help"} << "Unknown option 'help'.";
        QTest::newRow("--bogus") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
        QTest::newRow("-v") << QStringList{"-v"} << "Unknown option 'v'.";
        // The short options s and l are known, so the message names only the h, not the whole
        // group.
        QTest::newRow("unknown inside -slh") << QStringList{"-slh"} << "Unknown option 'h'.";
        QTest::newRow("unknown after good ones")
            << QStringList{"-s", "file.bin", "--bogus"} << "Unknown option 'bogus'.";
        QTest::newRow("value on a flag")
            << QStringList{"--use-simulator=yes"} << "Unexpected value after '--use-simulator'.";
    }

    void rejected()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);

        QScopedPointer<QProcess> process(start_program(arguments));
        QVERIFY2(process->waitForFinished(30000), "the program did not end by itself");
        const QString err = QString::fromLocal8Bit(process->readAllStandardError());
        // The exit code means something only after a normal exit, so a crash is ruled out before
        // the code is compared.
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 1);
        QVERIFY2(err.contains(error), qPrintable(err));
        QVERIFY2(!err.contains("Initial value"), qPrintable(err));
        QCOMPARE(process->readAllStandardOutput(), QByteArray());
    }

    // A normal start goes on past the command line; the program is stopped
    // once its debug line shows.
    void accepted_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");

        QTest::newRow("positional")
            << QStringList{"firmware.bin"} << debug_line(false, false, false);
        QTest::newRow("-S -s") << QStringList{"-S", "-s"} << debug_line(false, true, true);
        QTest::newRow("-sl") << QStringList{"-sl"} << debug_line(false, true, false);
    }

    void accepted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);

        QScopedPointer<QProcess> process(start_program(arguments));
        // waitForReadyRead() watches the current read channel, which is standard output by
        // default. Without this the loop below would not wake up for the text it is waiting for.
        process->setReadChannel(QProcess::StandardError);
        QString err;
        // One deadline covers the whole loop. A fixed timeout for each wait would let a program
        // that keeps writing hold the test far beyond 30 seconds.
        const QDeadlineTimer deadline(30000);
        // Output can arrive in pieces that split the line, so the search runs over all text
        // gathered so far. The loop also stops when the program ends by itself.
        while (!err.contains(line) && process->state() != QProcess::NotRunning &&
               process->waitForReadyRead(int(deadline.remainingTime())))
            err += QString::fromLocal8Bit(process->readAllStandardError());
        err += QString::fromLocal8Bit(process->readAllStandardError());
        if (process->state() != QProcess::NotRunning) {
            // A polite request comes first and a kill follows only if the program is still there
            // after 30 seconds. The last wait lets QProcess collect the ended process before it is
            // destroyed.
            process->terminate();
            if (!process->waitForFinished(30000))
                process->kill();
            process->waitForFinished(30000);
        }
        QVERIFY2(err.contains(line + "\n"), qPrintable(err));
        QVERIFY2(!err.contains("Unknown option"), qPrintable(err));
    }

    // The window paints in software: without a choice of the user's, no GL integration.
    void paint_without_gl_data()
    {
        QTest::addColumn<QByteArray>("integration"); // as set before; empty: unset
        QTest::addColumn<QByteArray>("quick_backend");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("nothing set: none") << QByteArray() << QByteArray() << QByteArray("none");
        QTest::newRow("the user's integration stays")
            << QByteArray("xcb_egl") << QByteArray() << QByteArray("xcb_egl");
        QTest::newRow("a Quick backend set: left to Qt")
            << QByteArray() << QByteArray("software") << QByteArray();
    }

    void paint_without_gl()
    {
        QFETCH(QByteArray, integration);
        QFETCH(QByteArray, quick_backend);
        QFETCH(QByteArray, expected);
        auto set = [](const char *name, const QByteArray &value) {
            // An empty value removes the variable, so each row starts from a truly unset state
            // even if the caller's environment had it set.
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("QT_XCB_GL_INTEGRATION", integration);
        set("QT_QUICK_BACKEND", quick_backend);
        ::paint_without_gl();
        // qgetenv() gives an empty array both for an unset variable and for one set to nothing.
        // The second check tells the two apart: with a Quick backend chosen, the variable must not
        // exist at all.
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), expected);
        QCOMPARE(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"), !expected.isEmpty());
        qunsetenv("QT_XCB_GL_INTEGRATION");
        qunsetenv("QT_QUICK_BACKEND");
    }
};

// Creates no application object, which leaves room for the one that parse() makes in each row.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
