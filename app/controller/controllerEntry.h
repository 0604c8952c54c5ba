// What the process entry needs besides the controller: the stop flag, the handler of the
// stop signals, and the start-delay rule.
#ifndef PELLUCOR_APP_CONTROLLER_ENTRY_H_
#define PELLUCOR_APP_CONTROLLER_ENTRY_H_

#include <atomic>
#include <iosfwd>

// The only stop signal of the process: the handler stores false, the screening loop reads it.
extern std::atomic<bool> Run;

// Handler of SIGINT, SIGQUIT and SIGTERM; one atomic store and nothing else.
void sigstop(int signal);

// Writes "Bypassing sleep command" for every argument (the program name included) that is
// exactly "no_sleep", and returns whether any was; without one the caller waits out the
// start delay.
bool announceSleepBypass(int argc, char** argv, std::ostream& out);

// Waits out the start delay unless an argument bypasses it, then installs sigstop.
void prepareProcess(int argc, char** argv);

#endif  // PELLUCOR_APP_CONTROLLER_ENTRY_H_
