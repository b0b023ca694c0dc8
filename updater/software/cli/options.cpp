/*
 * Turns the program's arguments into checked Options, or into a text to print together with the
 * kind that says why. parse_command_line() lets Qt split the arguments, answers help and version,
 * finds the command, and then checks which options fit it and whether their values are in range.
 * The small readers before it report a bad value by a mark, such as -1 or an invalid time, which
 * the caller turns into a message. The first problem found ends the parse through failed().
 * Nothing is printed here and the program is not ended; both are left to the caller.
 */
#include "cli/options.h"

#include "cli/results.h"
#include "history/shared_store.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <map>

namespace Cli
{

namespace
{

constexpr int max_timeout_s = 24 * 3600;
// The error messages take this limit and the one above from the constants, but the help text
// spells out "1 to 64" by hand and has to be changed with this one.
constexpr int max_parallel = 64;

// The lookup is exact, so "List" is unknown. The map is built at the first call and stays for the
// rest of the program, so iterators into it remain valid. A new command also has to be named in
// the help text and in the "no command given" message.
const std::map<QString, Command> &command_names()
{
    static const std::map<QString, Command> names = {
        {QStringLiteral("list"), Command::list},
        {QStringLiteral("info"), Command::info},
        {QStringLiteral("upgrade"), Command::upgrade},
        {QStringLiteral("verify"), Command::verify},
        {QStringLiteral("watch"), Command::watch},
        {QStringLiteral("history"), Command::history},
    };
    return names;
}

QString help_text()
{
    // Qt finds a translation by the whole source string, so changing one word in this block leaves
    // an existing translation of it unmatched. The result names and exit codes are appended from
    // results_help() and exit_status_help(), not written out here.
    return QCoreApplication::translate(
               "cli",
               "Usage: kelvora-updater-cli [OPTION]... COMMAND\n"
               "Upgrade the firmware of Kelvora units in their USB bootloader (DFU 0483:df11)\n"
               "with the image this program carries, and verify it by a full read-back.\n"
               "\n"
               "Commands:\n"
               "  list                 the units in DFU mode; for a single unit also its product\n"
               "                       and firmware revision\n"
               "  info                 the connected unit's product record and firmware block,\n"
               "                       and the carried image's\n"
               "  upgrade              judge the unit; write the carried image into a unit that\n"
               "                       needs it, wait for the unit to come back and verify it; a\n"
               "                       unit that already runs the carried revision is verified,\n"
               "                       and written only when its flash differs\n"
               "  verify               read the unit back and compare it with the carried image\n"
               "  watch                on a bench: serve units one after another as they are\n"
               "                       connected, one result per unit, until interrupted; a\n"
               "                       written unit is verified whenever it comes back\n"
               "  history              the steps recorded on this machine, oldest first: each\n"
               "                       unit judged, refused, written and verified; with\n"
               "                       --shared those of every bench in the shared database\n"
               "\n"
               "Options:\n"
               "  -y, --yes            write without asking (upgrade, watch); without it the\n"
               "                       program asks on the terminal and refuses when standard\n"
               "                       input is not one\n"
               "      --dry-run        upgrade, watch: judge each unit and say what would be\n"
               "                       done, with the exit code the real run would give; nothing\n"
               "                       is written and nothing read back\n"
               "      --force-write    write also a unit that runs the carried revision and\n"
               "                       whose flash matches\n"
               "      --parallel N     watch: serve up to N units at once (1 to 64); without it\n"
               "                       more than one unit on the bus is refused\n"
               "      --timeout SECONDS\n"
               "                       wait this long for a unit to appear (default 10); also\n"
               "                       how long to wait for a write that an ended program left\n"
               "                       running on the unit (without it: until it has ended)\n"
               "      --return-timeout SECONDS\n"
               "                       after a write, wait this long for the unit to come back:\n"
               "                       a unit returns to its bootloader when it is reconnected\n"
               "                       while the left knob is held (default 300)\n"
               "      --json           one JSON object per line on standard output, with the\n"
               "                       keys event, serial, product, revision, result, message;\n"
               "                       no progress line\n"
               "      --simulator      simulator mode: the carried dfu-util runs against virtual\n"
               "                       units; with DFU_UTIL_SIMULATOR_CONFIG set, the simulated\n"
               "                       bus starts from that prepared configuration, one of the\n"
               "                       files in /usr/lib/kelvora-updater/simulator/configs/\n"
               "                       (installed) or <build>/simulator/configs/ (build tree),\n"
               "                       without .conf\n"
               "      --serial S       only the unit with this serial: others on the bus are\n"
               "                       left alone (history: that unit's records only)\n"
               "      --since DATE     history: records from DATE on (2026-12-18, or a time in\n"
               "                       ISO 8601; UTC unless a zone is given)\n"
               "      --csv            history: comma-separated values with a header line\n"
               "      --shared         history: read the shared database (--history or the\n"
               "                       setting), each record with its bench\n"
               "      --log-dir DIR    upgrade, verify, watch: one file per unit session in DIR\n"
               "                       (SERIAL-TIME.log): the serial, the times, and each\n"
               "                       dfu-util command line with what it printed\n"
               "      --history URL    send the records also to the PostgreSQL database of this\n"
               "                       libpq URI, shared by benches (default: the setting\n"
               "                       history/url of "
               "~/.config/kelvora-updater/kelvora-updater.conf)\n"
               "  -q, --quiet          no log messages, only results and errors\n"
               "  -v, --verbose        all log messages, debug included\n"
               "  -h, --help           show this help and exit\n"
               "      --version        show the version and exit\n"
               "\n"
               "Results (the result key of the last event):\n") +
           results_help() + QCoreApplication::translate("cli", "\nExit status:\n") +
           exit_status_help();
}

// A whole number within [low, high], or -1.
int bounded_number(const QString &text, int low, int high)
{
    // toInt() clears ok for an empty text, for anything that is no whole number and for one too
    // large for an int. -1 can mark failure because the callers' lower limits are 0 and 1. Within
    // 1 to 64, "8" gives 8, while "65", "1.5" and "-3" give -1.
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= low && value <= high ? value : -1;
}

// A serial as units give them: letters and digits, nothing a terminal would act on.
bool plain_serial(const QString &text)
{
    // At least one character is required: --serial with an empty value is an error, since an empty
    // Options::serial would mean any unit.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    return plain.match(text).hasMatch();
}

// A date (the start of that day in UTC) or a time in ISO 8601 (UTC without a zone).
QDateTime moment(const QString &text)
{
    // The ISO reader of QDate can also accept a text that goes on after the date. Without the
    // length check, 2026-12-18T14:30:00Z could lose its time and become midnight.
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid() && text.size() == 10)
        return QDateTime(date, QTime(0, 0), Qt::UTC);
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A time without a zone is read as local time. setTimeSpec() keeps the clock reading and only
    // relabels it, so 2026-12-18T14:30:00 becomes 14:30 UTC on a machine in any zone. A time with
    // a zone skips this and is converted below: 14:30:00+02:00 becomes 12:30 UTC.
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.isValid() ? time.toUTC() : QDateTime();
}

// Starts from a fresh result, so options read before the problem was found do not reach the
// caller. The program name and the hint about --help are added here; callers pass just the
// sentence between them.
ParsedCommandLine failed(const QString &message)
{
    ParsedCommandLine result;
    result.kind = ParsedCommandLine::error;
    result.text = QStringLiteral("kelvora-updater-cli: ") + message +
                  QCoreApplication::translate(
                      "cli", "\nTry 'kelvora-updater-cli --help' for more information.\n");
    return result;
}

} // namespace

ParsedCommandLine parse_command_line(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Letters after a single dash are separate options: -yq means -y and -q. Long names need two
    // dashes.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // The second argument of these options is a description for Qt's own help, which is not used;
    // --help prints help_text(). A third argument, as in parallel, makes the option take a value.
    // An option also has to be in the addOptions() list below, or the parser rejects it as
    // unknown.
    const QCommandLineOption help({"h", "help"}, "help");
    const QCommandLineOption version("version", "version");
    const QCommandLineOption yes({"y", "yes"}, "yes");
    const QCommandLineOption force_write("force-write", "force");
    const QCommandLineOption parallel("parallel", "parallel", "N");
    const QCommandLineOption timeout("timeout", "timeout", "SECONDS");
    const QCommandLineOption return_timeout("return-timeout", "return-timeout", "SECONDS");
    const QCommandLineOption json("json", "json");
    const QCommandLineOption simulator("simulator", "simulator");
    const QCommandLineOption quiet({"q", "quiet"}, "quiet");
    const QCommandLineOption verbose({"v", "verbose"}, "verbose");
    const QCommandLineOption serial("serial", "serial", "S");
    const QCommandLineOption dry_run("dry-run", "dry-run");
    const QCommandLineOption log_dir("log-dir", "log-dir", "DIR");
    const QCommandLineOption since("since", "since", "DATE");
    const QCommandLineOption csv("csv", "csv");
    const QCommandLineOption history("history", "history", "URL");
    const QCommandLineOption shared("shared", "shared");
    parser.addOptions({help, version, yes, force_write, parallel, timeout, return_timeout, json,
                       simulator, quiet, verbose, serial, since, csv, shared, history, dry_run,
                       log_dir});
    parser.addPositionalArgument("command", "command");

    // parse() reports a problem by returning false, whereas process() would print it and end the
    // program itself. Unknown options and missing values are caught here, even when --help is also
    // given.
    if (!parser.parse(arguments))
        return failed(parser.errorText());

    ParsedCommandLine result;
    // Help and version come before the command is looked at, so they work without one. With both
    // given, help wins.
    if (parser.isSet(help)) {
        result.kind = ParsedCommandLine::help;
        result.text = help_text();
        return result;
    }
    if (parser.isSet(version)) {
        result.kind = ParsedCommandLine::version;
        // UPDATER_VERSION is joined to its neighbours at compile time, so it must be defined as a
        // string literal.
        result.text = QStringLiteral("kelvora-updater-cli " UPDATER_VERSION "\n");
        return result;
    }

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return failed(QCoreApplication::translate(
            "cli", "no command given (list, info, upgrade, verify, watch, history)"));
    if (words.size() > 1)
        return failed(
            QCoreApplication::translate("cli", "one command only, not also '%1'").arg(words.at(1)));
    const auto found = command_names().find(words.front());
    if (found == command_names().end())
        return failed(
            QCoreApplication::translate("cli", "unknown command '%1'").arg(words.front()));

    // A reference into result: what is set from here on is what the last line returns.
    Options &options = result.options;
    options.command = found->second;
    options.yes = parser.isSet(yes);
    options.force_write = parser.isSet(force_write);
    options.dry_run = parser.isSet(dry_run);
    options.json = parser.isSet(json);
    options.simulator = parser.isSet(simulator);
    options.quiet = parser.isSet(quiet);
    options.verbose = parser.isSet(verbose);

    // Options that don't fit the command are refused rather than ignored, so "verify --yes" ends
    // with an error. --dry-run has its own check only to get its own message.
    const bool writes = options.command == Command::upgrade || options.command == Command::watch;
    if (!writes && (options.yes || options.force_write))
        return failed(QCoreApplication::translate(
            "cli", "--yes and --force-write are for upgrade and watch only"));
    if (!writes && options.dry_run)
        return failed(
            QCoreApplication::translate("cli", "--dry-run is for upgrade and watch only"));
    if (options.quiet && options.verbose)
        return failed(
            QCoreApplication::translate("cli", "--quiet and --verbose exclude each other"));

    if (parser.isSet(timeout)) {
        options.timeout_s = bounded_number(parser.value(timeout), 0, max_timeout_s);
        // Tells --timeout 10 apart from the default of 10, which the number alone cannot; the flag
        // also makes the value bound the wait for an earlier write.
        options.timeout_given = true;
        if (options.timeout_s < 0)
            return failed(QCoreApplication::translate(
                              "cli", "--timeout takes a whole number of seconds, 0 to %1")
                              .arg(max_timeout_s));
    }
    if (parser.isSet(return_timeout)) {
        // 0 is a valid value here as for --timeout; only the -1 of bounded_number() is an error.
        options.return_timeout_s = bounded_number(parser.value(return_timeout), 0, max_timeout_s);
        if (options.return_timeout_s < 0)
            return failed(QCoreApplication::translate(
                              "cli", "--return-timeout takes a whole number of seconds, 0 to %1")
                              .arg(max_timeout_s));
    }
    if (parser.isSet(serial)) {
        options.serial = parser.value(serial);
        if (!plain_serial(options.serial))
            return failed(QCoreApplication::translate(
                "cli", "--serial takes a unit's serial: letters and digits"));
    }
    const bool history_command = options.command == Command::history;
    if (!history_command && (parser.isSet(since) || parser.isSet(csv) || parser.isSet(shared)))
        return failed(
            QCoreApplication::translate("cli", "--since, --csv and --shared are for history only"));
    // After the check above, shared can be true only for the history command. It is set here
    // because the next two checks read it.
    options.shared = parser.isSet(shared);
    // "history --history URL" is refused because the local file would be read and the URL would
    // have no use; with --shared the same URL names the database to read.
    if (history_command && parser.isSet(history) && !options.shared)
        return failed(QCoreApplication::translate(
            "cli", "history reads this machine's records; --history is for "
                   "the commands that record, or for history --shared"));
    if (options.shared && options.simulator)
        return failed(QCoreApplication::translate(
            "cli", "simulator mode shares nothing: --shared and --simulator "
                   "exclude each other"));
    options.csv = parser.isSet(csv);
    // --csv got past the history check above, so this pair can only meet there. history_text() has
    // one format per output.
    if (options.csv && options.json)
        return failed(QCoreApplication::translate("cli", "--json and --csv exclude each other"));
    if (parser.isSet(since)) {
        options.since = moment(parser.value(since));
        // moment() gives an invalid time for a text it cannot read. It must not go through, since
        // an invalid since means all records.
        if (!options.since.isValid())
            return failed(QCoreApplication::translate(
                "cli", "--since takes a date (2026-12-18) or a time in ISO 8601 "
                       "(2026-12-18T14:30:00Z)"));
    }
    if (parser.isSet(log_dir)) {
        const bool serves = options.command == Command::upgrade ||
                            options.command == Command::verify || options.command == Command::watch;
        if (!serves)
            return failed(QCoreApplication::translate(
                "cli", "--log-dir is for upgrade, verify and watch only"));
        options.log_dir = parser.value(log_dir);
        // An empty log_dir means no logs, so an empty value given on purpose is an error instead
        // of silently switching them off. Whether the folder exists is not checked here.
        if (options.log_dir.isEmpty())
            return failed(QCoreApplication::translate("cli", "--log-dir takes a folder"));
    }
    if (parser.isSet(history)) {
        options.history_url = parser.value(history);
        // An empty text means that the URL can be used; otherwise the text is the reason, shown
        // after the option's name.
        if (const QString why = History::shared_url_problem(options.history_url); !why.isEmpty())
            return failed(QStringLiteral("--history: ") + why);
    }
    if (parser.isSet(parallel)) {
        if (options.command != Command::watch)
            return failed(QCoreApplication::translate("cli", "--parallel is for watch only"));
        // The lower limit of 1 matters: Options::parallel is 0 without the option, which means
        // that more than one unit is refused. "--parallel 0" therefore gives -1 and an error.
        options.parallel = bounded_number(parser.value(parallel), 1, max_parallel);
        if (options.parallel < 0)
            return failed(
                QCoreApplication::translate("cli", "--parallel takes a number of units, 1 to %1")
                    .arg(max_parallel));
    }
    // kind still has its initial value, run, as each of the other outcomes has returned earlier.
    return result;
}

} // namespace Cli
