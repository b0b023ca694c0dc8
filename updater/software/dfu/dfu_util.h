#pragma once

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

// Runs the version command; true when it exits with 0 and prints exactly the expected banner.
bool execution_test();

// Why the carried dfu-util cannot be run (no working directory, the execution test
// failed everywhere); empty when it can. Set by start-up, read by the window.
QString helper_problem();

} // namespace dfu_util
} // namespace DFU
