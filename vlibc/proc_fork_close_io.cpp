/*
 * Forks; only in the child are standard input, output and error pointed at /dev/null, and the
 * parent gets the child's pid.
 */
#include <fcntl.h>
#include <unistd.h>

#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

pid_t VLIBCProcForkCloseIO() {
    pid_t pid = fork();
    if (pid < 0) {
        VLOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int std_fd = 0; std_fd <= 2; ++std_fd) {
                if (null_fd != std_fd) {
                    dup2(null_fd, std_fd);
                }
            }
            // When open returned 0, 1 or 2, the descriptor is itself a standard one and stays
            // open.
            if (null_fd > 2) {
                close(null_fd);
            }
        }
    }
    return pid;
}
