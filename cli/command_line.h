// The command-line front: the run of the window, made from options, with
// its outcome told on standard output and standard error and in the exit
// status.
#pragma once

// The exit statuses.
namespace ExitStatus {
constexpr int Changed = 0; // a file changed, or with -n would
constexpr int NothingMatched = 1;
constexpr int Left = 2; // a file that should have changed was left, or another copy runs
constexpr int Usage = 64;
} // namespace ExitStatus

// The whole program: its arguments in, its exit status out.
int RunCommandLine(int argc, char** argv);
