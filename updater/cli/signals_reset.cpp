// Putting back the signal dispositions and mask that the caller may have changed.
#include <csignal>

#include "updater/cli/cli.h"

// A caller may start us with dispositions and a signal mask of its own, and both survive
// exec. Ignored SIGCHLD makes the kernel reap our children, so no exit status of a copy,
// an unpack or a check could be read; blocked signals would reach the children as well.
// The updater starts from the defaults.
void UPDTSignalsReset() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
