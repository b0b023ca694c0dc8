/*
 * Checks what the program makes of its command line and environment, from inside and from outside.
 * Some tests call the start-up functions in this process and look at the globals, the debug line
 * or the environment they leave. The others run the built executable as a child and judge it by
 * exit code, output streams or mapped libraries, usually waiting for a known line before they stop
 * it. The in-process tests change globals and environment variables, so they set them at the start
 * of each row and put them back afterwards. No application object exists for the run as a whole,
 * which lets a test create its own.
 */
#include "app/entry.h"
#include "app/simulator.h"
#include "group_process.h"
#include "mapped_libraries.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <vector>

namespace
{

// Filled by capture() and compared by parse(). It lives at file level because a Qt message handler
// is a plain function pointer and cannot carry state of its own.
QStringList debug_lines;

// While installed, this swallows every message but the one parse() looks for, so other output of
// the code under test neither reaches the console nor disturbs the comparison.
void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg && text.startsWith("Initial value"))
        debug_lines << text;
}

// Builds the expected line: debug_line(false, true, false) gives "Initial value of
// 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false". The wording must match the
// program's letter for letter, as parse() compares whole lines and accepted() searches for them.
QString debug_line(bool initial, bool s, bool S)
{
    auto text = [](bool b) { return b ? "true" : "false"; };
    return QString("Initial value of 'simulator::use'=%1, isSet('-s')=%2, isSet('-S')=%3")
        .arg(text(initial), text(s), text(S));
}

// The program's working directory goes here, so that none outlives the test.
QTemporaryDir *program_tmp()
{
    // Created at the first call and shared by all later ones. As a static object it is destroyed,
    // and the directory removed, when the test program exits.
    static QTemporaryDir dir;
    return &dir;
}

// Returns without waiting for the start, so a failure to start only shows in the caller's first
// wait. The process has no parent: the caller owns it and must delete it.
QProcess *start_program(const QStringList &arguments)
{
    auto *process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", program_tmp()->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Turns on all of the program's log categories, debug included, so that its "Initial value"
    // line reaches standard error. A message pattern from the user's environment could reshape
    // that line, so it is removed.
    env.insert("QT_LOGGING_RULES", "kelvora.*=true");
    env.remove("QT_MESSAGE_PATTERN");
    process->setProcessEnvironment(env);
    process->start(UPDATER_EXECUTABLE, arguments);
    return process;
}

// Where no display is: no X, no Wayland, no platform chosen.
QProcessEnvironment without_display()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The logging variables go as well, so that a test built on this environment sees the
    // program's default log level and not the settings of whoever runs the tests.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_LOGGING_RULES",
                             "QT_MESSAGE_PATTERN"})
        env.remove(name);
    env.insert("TMPDIR", program_tmp()->path());
    return env;
}

// The defaults describe a run that did not end by itself: a caller comparing status with
// NormalExit then fails without a separate flag for the timeout.
struct Ended {
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

Ended run_to_end(const QStringList &arguments, const QProcessEnvironment &env)
{
    GroupProcess process;
    process.setProcessEnvironment(env);
    process.start(UPDATER_EXECUTABLE, arguments);
    Ended ended;
    // False after 30 seconds, and also when the program could not be started. The child is then
    // killed and waited for, and the untouched defaults are returned; whatever it had printed is
    // dropped.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(30000);
        return ended;
    }
    ended.exit_code = process.exitCode();
    ended.status = process.exitStatus();
    ended.out = process.readAllStandardOutput();
    ended.err = process.readAllStandardError();
    return ended;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

  private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The value simulator::use has before parsing. The expected line reports this earlier
        // value, while the simulator column holds the value after parsing.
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
        // When both forms are given, -S wins in either order, in long names and combined as -sS.
        // The rows down to that one pin this down, so a parser that let the last option win would
        // fail here.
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
        // After a bare -- nothing is read as an option: --bogus raises no error and -s does not
        // switch the simulator on.
        QTest::newRow("option text after -- is positional")
            << QStringList{"--", "--bogus", "-s"} << false << false << false
            << debug_line(false, false, false);
        // Without either option the earlier value must survive, so the parser may not simply store
        // whether -s is set. The next row shows that -S does override it: the line still says
        // true, the result is false.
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

        // Owns the bytes that argv points to. QCoreApplication keeps using argc and argv after its
        // constructor, so storage, argv and argc all have to outlive the object created below.
        std::vector<QByteArray> storage{"kelvora-updater"};
        for (const QString &a : arguments)
            storage.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : storage)
            argv.push_back(a.data());
        // As in main(), argv ends with a null pointer that argc does not count: for -s alone, argc
        // is 2 and argv has three entries.
        argv.push_back(nullptr);
        int argc = int(storage.size());

        // Both globals and the captured lines are set anew for each row, so that a row which
        // failed and returned early cannot influence the next one.
        simulator::use = preset;
        use_log_window = false;
        debug_lines.clear();
        const QtMessageHandler saved = qInstallMessageHandler(capture);
        {
            // A process can hold one application object at a time, and its arguments are fixed
            // when it is built. The block destroys it before the next row makes another.
            QCoreApplication app(argc, argv.data());
            parse_arguments(&app);
        }
        // Restored before the comparisons, because a failing QCOMPARE returns from the function at
        // once and would leave capture() installed for the tests that follow.
        qInstallMessageHandler(saved);

        QCOMPARE(simulator::use, simulator);
        QCOMPARE(use_log_window, log_window);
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

        QTest::newRow("--bogus") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
        QTest::newRow("-x") << QStringList{"-x"} << "Unknown option 'x'.";
        // The valid letters s and l before it do not hide the unknown one, and the message names
        // just that letter, not the whole group.
        QTest::newRow("unknown inside -slx") << QStringList{"-slx"} << "Unknown option 'x'.";
        QTest::newRow("-q with -v")
            << QStringList{"-q", "-v"} << "--quiet and --verbose exclude each other";
        QTest::newRow("-qv") << QStringList{"-qv"} << "--quiet and --verbose exclude each other";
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
        // Nothing here stops the program, so an error that let it go on to open its window would
        // show as this timeout.
        QVERIFY2(process->waitForFinished(30000), "the program did not end by itself");
        const QString err = QString::fromLocal8Bit(process->readAllStandardError());
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 1);
        QVERIFY2(err.contains(error), qPrintable(err));
        // This absence means something because start_program() switches debug logging on: if
        // parsing had got past the error, the line would be there.
        QVERIFY2(!err.contains("Initial value"), qPrintable(err));
        QCOMPARE(process->readAllStandardOutput(), QByteArray());
    }

    // Help and version need no display, and end well before the window would.
    void help_and_version_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("first_line");
        QTest::newRow("--help") << QStringList{"--help"} << "Usage: kelvora-updater [OPTION]...";
        QTest::newRow("-h") << QStringList{"-h"} << "Usage: kelvora-updater [OPTION]...";
        // Help is also recognised inside a combined group, after another valid option.
        QTest::newRow("-sh") << QStringList{"-sh"} << "Usage: kelvora-updater [OPTION]...";
        QTest::newRow("--version")
            << QStringList{"--version"} << QString("kelvora-updater " UPDATER_VERSION);
        QTest::newRow("-s --version")
            << QStringList{"-s", "--version"} << QString("kelvora-updater " UPDATER_VERSION);
    }

    void help_and_version()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, first_line);
        // The environment names neither a display nor a platform, so a run that tried to set up
        // the window before answering would not get through the checks below.
        const Ended ended = run_to_end(arguments, without_display());
        QCOMPARE(ended.status, QProcess::NormalExit);
        QVERIFY2(ended.exit_code == 0, ended.err.constData());
        QCOMPARE(QString::fromUtf8(ended.out).section('\n', 0, 0), first_line);
        // Nothing at all may appear on standard error, so not even a warning from Qt about the
        // missing display is accepted.
        QCOMPARE(ended.err, QByteArray());
    }

    // Without a display the window says so in one line and ends with a code of its own,
    // never with Qt's abort.
    void no_display_data()
    {
        QTest::addColumn<QString>("display"); // empty: unset
        QTest::addColumn<QString>("why");
        QTest::newRow("nothing set") << ""
                                     << "(DISPLAY is not set)";
        QTest::newRow("a display nobody serves") << ":64999"
                                                 << ":64999";
    }

    void no_display()
    {
        QFETCH(QString, display);
        QFETCH(QString, why);
        QProcessEnvironment env = without_display();
        // An empty column has to leave DISPLAY unset. Inserting the empty text would define the
        // variable with an empty value, which is a different case.
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        const Ended ended = run_to_end({"-s"}, env);
        // An abort by Qt would be reported as CrashExit, so this tells the program's own orderly
        // ending from it, before the exit code is looked at.
        QCOMPARE(ended.status, QProcess::NormalExit);
        QVERIFY2(ended.exit_code == no_display_exit_code, ended.err.constData());
        // The piece after the final line break is empty and is skipped, so a single line of output
        // counts as one.
        const QStringList lines = QString::fromUtf8(ended.err).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("kelvora-updater: no display to open the window on"),
                 qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(why), qPrintable(lines.first()));
        QCOMPARE(ended.out, QByteArray());
    }

    // The window runs in simulator mode until its unit is judged (a line on standard
    // output); what it logged meanwhile depends on the level.
    void log_levels_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("rules");        // QT_LOGGING_RULES; empty: unset
        QTest::addColumn<QString>("first_line");   // of standard error; empty: no line at all
        QTest::addColumn<QStringList>("prefixes"); // every other program line starts so
        QTest::newRow("default: no debug, no information") << QStringList{"-s"} << ""
                                                           << "" << QStringList{};
        QTest::newRow("-q") << QStringList{"-s", "-q"} << ""
                            << "" << QStringList{};
        QTest::newRow("-v: the version first, then everything")
            << QStringList{"-s", "-v"} << ""
            << QString("kelvora.app: Kelvora Firmware Upgrade Tool " UPDATER_VERSION)
            << QStringList{"kelvora.app: Initial value", "kelvora.gui: Overriding width",
                           "kelvora.dfu.run: Start "};
        QTest::newRow("QT_LOGGING_RULES picks one category")
            << QStringList{"-s"} << "kelvora.gui.info=true"
            << "kelvora.gui: Load/set default font: \"Inter\"" << QStringList{"kelvora.gui: "};
    }

    void log_levels()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, rules);
        QFETCH(QString, first_line);
        QFETCH(QStringList, prefixes);
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment env = without_display();
        // The window has to come up here, so the platform that without_display() removed is set
        // again, to one that draws without a screen.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        // Each row gets a simulated bus of its own in a fresh directory, so nothing a former row
        // did to the unit carries over.
        env.insert("DFU_UTIL_SIMULATOR_STATE", runtime.filePath("bus"));
        env.insert("DFU_UTIL_SIMULATOR_CONFIG", "needs_upgrade");
        if (!rules.isEmpty())
            env.insert("QT_LOGGING_RULES", rules);
        GroupProcess process;
        process.setProcessEnvironment(env);
        process.start(UPDATER_EXECUTABLE, arguments);
        // No application object here: the process is read by waiting on it.
        QByteArray out;
        // One limit for the whole loop: each wait gets just the time that is left. The output is
        // collected because the awaited text may arrive in pieces.
        const QDeadlineTimer deadline(30000);
        while (!out.contains("valid 1") && process.state() != QProcess::NotRunning &&
               !deadline.hasExpired()) {
            process.waitForReadyRead(int(deadline.remainingTime()));
            out += process.readAllStandardOutput();
        }
        QVERIFY2(out.contains("valid 1"), out.constData());
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // Standard error is read only after the program has ended, so the list also holds what it
        // logged while shutting down. The silent rows therefore require silence up to the end.
        const QStringList lines =
            QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        if (first_line.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
            return;
        }
        QVERIFY2(!lines.isEmpty() && lines.first() == first_line, qPrintable(lines.join('\n')));
        // Keeps the lines that begin with one of the program's own categories, such as
        // "kelvora.dfu.run: ", and leaves out those of Qt and its plugins.
        const QStringList own = lines.filter(QRegularExpression("^kelvora\\.[a-z.]+: "));
        // The number of prefixes decides the kind of check. A single one is exclusive: every line
        // of the program must start with it, which shows that no other category got through.
        // Several are each required to start at least one line, and further lines are allowed.
        if (prefixes.size() == 1) {
            for (const QString &line : own)
                QVERIFY2(line.startsWith(prefixes.first()), qPrintable(line));
            return;
        }
        // The prefixes contain dots, which escape() keeps from matching any character; the ^ ties
        // the match to the start of the line.
        for (const QString &prefix : prefixes)
            QVERIFY2(!lines.filter(QRegularExpression("^" + QRegularExpression::escape(prefix)))
                          .isEmpty(),
                     qPrintable(prefix + " missing in:\n" + lines.join('\n')));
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
        // waitForReadyRead() reacts to the current read channel, which is standard output by
        // default. Without this line, text on standard error would not wake the loop below.
        process->setReadChannel(QProcess::StandardError);
        QString err;
        const QDeadlineTimer deadline(30000);
        while (!err.contains(line) && process->state() != QProcess::NotRunning &&
               process->waitForReadyRead(int(deadline.remainingTime())))
            err += QString::fromLocal8Bit(process->readAllStandardError());
        // Collects what came in with the last wait: when the program ends during it, the loop
        // stops before reading that part.
        err += QString::fromLocal8Bit(process->readAllStandardError());
        // A program that ended by itself needs no stopping. Otherwise it is asked to end, and
        // killed if it does not within 30 seconds; the last wait collects the killed child.
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(30000))
                process->kill();
            process->waitForFinished(30000);
        }
        QVERIFY2(err.contains(line + "\n"), qPrintable(err));
        QVERIFY2(!err.contains("Unknown option"), qPrintable(err));
    }

    // Without a shared history the window maps none of libpq's libraries: looked at once it
    // has set up and started listing.
    void no_libpq_without_a_shared_history()
    {
        QTemporaryDir home;
        GroupProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", program_tmp()->path());
        // Points configuration and data at paths in a fresh, empty directory, so that a shared
        // history set up by the user running the tests is not picked up.
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "kelvora.*=true");
        env.remove("QT_MESSAGE_PATTERN");
        process.setProcessEnvironment(env);
        process.setReadChannel(QProcess::StandardError);
        process.start(UPDATER_EXECUTABLE, {"-s"});
        QVERIFY(process.waitForStarted(10000));
        QByteArray err;
        const QDeadlineTimer deadline(30000);
        while (!err.contains("Starting sm_A") && process.state() != QProcess::NotRunning &&
               process.waitForReadyRead(int(deadline.remainingTime())))
            err += process.readAllStandardError();
        QVERIFY2(err.contains("Starting sm_A"), err.constData());
        // Has to happen while the program still runs: once it has ended, there is no process id
        // and there are no mappings left to look at.
        const QSet<QString> libraries = mapped_libraries(process.processId());
        process.terminate();
        if (!process.waitForFinished(30000))
            process.kill();
        // Proves that the list was really read. An empty set would pass the libpq check below
        // without saying anything, whereas Qt's core library must be mapped in any running
        // instance.
        QVERIFY2(std::any_of(libraries.begin(), libraries.end(),
                             [](const QString &name) { return name.startsWith("libQt5Core.so"); }),
                 "the window's maps were not read");
        QVERIFY2(!holds_libpq(libraries), qPrintable(QStringList(libraries.values()).join(' ')));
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
        // Here the expected value is empty: with a Quick backend chosen, the function must leave
        // the integration variable unset.
        QTest::newRow("a Quick backend set: left to Qt")
            << QByteArray() << QByteArray("software") << QByteArray();
    }

    // The function under test has the same name as this method, which hides it inside the class.
    // The leading :: in the call picks the free function; without it the test would call itself.
    void paint_without_gl()
    {
        QFETCH(QByteArray, integration);
        QFETCH(QByteArray, quick_backend);
        QFETCH(QByteArray, expected);
        auto set = [](const char *name, const QByteArray &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("QT_XCB_GL_INTEGRATION", integration);
        set("QT_QUICK_BACKEND", quick_backend);
        ::paint_without_gl();
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), expected);
        // qgetenv() gives an empty result both for an unset variable and for one set to nothing,
        // so the comparison above cannot tell them apart. This check can.
        QCOMPARE(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"), !expected.isEmpty());
        // The variables belong to this process, and children started from systemEnvironment()
        // would inherit them.
        qunsetenv("QT_XCB_GL_INTEGRATION");
        qunsetenv("QT_QUICK_BACKEND");
    }
};

// Creates no application object, unlike QTEST_MAIN: parse() builds one per row, which would clash
// with an existing one. For the same reason there is no event loop, and child processes are
// followed by the waitFor calls.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
