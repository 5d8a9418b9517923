/*
 * Runs path with arguments taken from a vector of strings and waits for it, returning the exit
 * status 0..255 or -1.
 */
#include <new>
#include <string>
#include <vector>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

int VLIBCProcExecv(const char *path, int flags, const std::vector<std::string> &args,
                   int stdout_fd) {
    if (!path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Each argument reaches the program as one word, whatever it contains: no shell.
    std::vector<char *> argv;
    try {
        // The two extra slots hold the path as argv[0] and the terminating null.
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char *>(path));
        for (const std::string &arg : args) {
            // The pointers borrow the strings of args, which must stay unchanged until the wait
            // ends.
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        VLIBC_ERROR_SET(VLIBC_ERR_EXEC);
        return -1;
    }
    // A stdout_fd other than -1 becomes the child's standard output.
    int result = vlibc::proc::RunAndWait(path, flags, argv.data(), stdout_fd);
    if (result < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_EXEC);
        return -1;
    }
    return result;
}
