#include "dfu/dfu_util.h"

#include "app/files.h"
#include "app/log.h"
#include "app/support_misc.h"
#include "dfu/dfu_command.h"
#include "dfu/unit_guard.h"

#include <QCoreApplication>
#include <QDebug>

namespace DFU
{
namespace dfu_util
{

// Compared as a whole with standard output, so another version number or one extra line fails the
// test.
const QString expected_output_of_execution_test =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

// Built afresh on each call, because set_up may move the working directory to another base.
QString full_path()
{
    return QString("%1/%2").arg(Files::external_dir.path(), Files::dfu_util_executable_fileName);
}

namespace
{

QString problem;
bool test_passed = false;

} // namespace

TestOutcome run_execution_test(const Runner &runner)
{
    const CommandResult result = runner.run({CmdID::version, QString(), {}, OutputSink()});
    QString output = result.output;
    if (support_misc::compiled_for_platform(support_misc::windows))
        output = support_misc::remove_carriage_returns(output, QChar('\r'));
    const bool matches = output == expected_output_of_execution_test;
    const bool ok = result.exit_code == 0;

    QDebug record =
        QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC).info(Log::dfu());
    record << "Result of execution test: status was" << (ok ? "ok" : "bad") << "and output:";
    if (matches)
        record << "as expected";
    else
        record << output;
    TestOutcome outcome;
    outcome.passed = ok && matches;
    outcome.started = result.exit_code != start_failed_exit_code;
    return outcome;
}

bool execution_test(const Runner &runner)
{
    return run_execution_test(runner).passed;
}

namespace
{

// Without a guard folder of its own, this program could handle a unit that another one
// writes, or be made to write through another user's links: no dfu-util runs at all.
void refuse_without_guard(Runner *runner)
{
    const QString why = unit_guard_problem();
    if (why.isEmpty())
        return;
    problem = QCoreApplication::translate(
                  "dfu", "the folder for its unit locks and write records cannot be used, so "
                         "it handles no unit: %1")
                  .arg(why);
    runner->path.clear();
    runner->cancel_runs();
    qCWarning(Log::dfu).noquote() << problem;
}

} // namespace

void set_up(Runner *runner, bool run_extracted)
{
    problem.clear();
    test_passed = false;
    bool extracted = false;
    const QStringList bases = Files::working_dir_bases();
    QStringList unusable; // why each place failed, for the problem text
    for (int i = 0; i < bases.size(); ++i) {
        const QString &base = bases.at(i);
        if (i > 0 || !Files::external_dir.isValid()) {
            if (i > 0)
                qCInfo(Log::dfu) << "Making the working directory again under" << base;
            const bool base_ready = base != Files::cache_base() || Files::prepare_base(base);
            if (!base_ready || !Files::external_dir.remake_under(base)) {
                const QString why = Files::external_dir.errorString();
                qCWarning(Log::dfu)
                    << "Cannot make a working directory under" << base << ":" << why;
                unusable << QString("%1: %2").arg(base, why.isEmpty() ? "cannot be made" : why);
                continue;
            }
        }
        if (run_extracted)
            runner->path = Files::external_dir.path();
        // A place too small or failing for the carried files is no place to run from. The
        // image's DfuSe form is carried but no run reads it, so it is not written out.
        if (!Files::extract_resources(
                {Files::desired_FW_bin, Files::dfu_util_executable, Files::libusb_dylib}, true)) {
            qCWarning(Log::dfu) << "The carried files cannot be extracted into"
                                << Files::external_dir.path();
            unusable << QString("%1: the carried files cannot be extracted there").arg(base);
            extracted = false;
            continue;
        }
        extracted = true;
        support_misc::mark_file_executable(full_path());
        const TestOutcome outcome = run_execution_test(*runner);
        test_passed = outcome.passed;
        if (run_extracted && !outcome.started) {
            qCWarning(Log::dfu) << "The extracted dfu-util cannot be started in"
                                << Files::external_dir.path();
            unusable << QString("%1: dfu-util cannot be started there").arg(base);
            continue;
        }
        if (i > 0)
            qCInfo(Log::dfu) << "Using the working directory" << Files::external_dir.path();
        refuse_without_guard(runner);
        return;
    }

    if (!Files::external_dir.isValid()) {
        // An empty path would run whatever "dfu-util" comes first in PATH.
        runner->path.clear();
        problem = "No private working directory can be made (" + unusable.join("; ") + ")";
    } else if (!extracted) {
        problem = "The carried files cannot be extracted (" + unusable.join("; ") + ")";
    } else {
        problem = "The carried dfu-util cannot be started (" + unusable.join("; ") + ")";
    }
    if (Files::external_dir.isValid() && !extracted) {
        // Without its image nothing may judge a unit, and without its files no dfu-util
        // runs: every run fails to start from now on.
        runner->path.clear();
        runner->cancel_runs();
    }
    qCWarning(Log::dfu).noquote() << problem;
}

bool execution_test_passed()
{
    return test_passed;
}

QString helper_problem()
{
    return problem;
}

} // namespace dfu_util
} // namespace DFU
