/*
 * Ignores broken pipes, then hands the command line to Cli::main.
 */
#include "app/unix_signals.h"
#include "cli/cli_main.h"

int main(int argc, char *argv[])
{
    unix_signals::ignore_broken_pipes();
    return Cli::main(argc, argv);
}
