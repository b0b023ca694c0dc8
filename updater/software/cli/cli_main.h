#pragma once

// kelvora-updater-cli: the upgrade from a terminal, for benches, scripts and CI.
namespace Cli
{

// The whole program; gives the process exit code.
int main(int argc, char *argv[]);

} // namespace Cli
