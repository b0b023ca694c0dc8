#pragma once

#include "dfu/dfu_command.h"

#include <QString>

// Where the carried dfu-util lies, and the check that it is the build we carry.
namespace DFU
{
namespace dfu_util
{

// The exact output of the carried dfu-util for "-V".
extern const QString expected_output_of_execution_test;

QString basename();

// The extracted executable in the working directory.
QString full_path();

// Outcome of one execution test.
struct TestOutcome {
    bool passed = false;  // exit code 0 and exactly the expected banner
    bool started = false; // the program could be started at all
};

// Runs the version command and logs the result.
TestOutcome run_execution_test(const Runner &runner);

// Runs the version command; true when it exits with 0 and prints exactly the expected banner.
bool execution_test(const Runner &runner);

// Start-up of the device link in the working directory: extracts the carried files, makes
// dfu-util executable and runs the execution test. Where the extracted program cannot be
// started (a temporary directory mounted noexec) or no directory can be made, the working
// directory is made again under the next of Files::working_dir_bases(), and the first place
// that works is kept. `run_extracted`: the runner's table runs the extracted dfu-util (real
// device mode), so the runner's path follows the directory. When no place works,
// helper_problem() says why, and no dfu-util has been run from anywhere else.
void set_up(Runner *runner, bool run_extracted);

// Whether the execution test of the last set_up passed, where it ran: the test runs once
// per start, not again for each who asks.
bool execution_test_passed();

// Why the carried dfu-util cannot be run (no working directory, the execution test
// failed everywhere); empty when it can. Set by start-up, read by the window.
QString helper_problem();

} // namespace dfu_util
} // namespace DFU
