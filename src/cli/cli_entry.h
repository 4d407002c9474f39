#pragma once
// The program's command-line entry, for the application's main().

namespace qvr {

// Runs the command line over argv[1..] and returns the exit status (0, 1 or 2); an
// error that escapes the command is reported on standard error as status 1.
int run_command_line(int argc, char** argv);

}  // namespace qvr
