#include "tests/fuzz/support/fuzz_sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/vlibc_raii.h"

namespace fuzzsupport {

namespace {

// The platform's checksum command selects the POSIX CRC with "-o 3"; GNU cksum prints
// exactly that by default.
constexpr char kCksumStandIn[] =
    "#!/bin/sh\n"
    "if [ \"$1\" = \"-o\" ]; then\n"
    "    [ \"$2\" = \"3\" ] || exit 1\n"
    "    shift 2\n"
    "fi\n"
    "exec /.tools/gnu-cksum \"$@\"\n";

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

void MakeDirs(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        errno = ec.value();
        Die("create " + path.string());
    }
}

// A file to mount another one on.
void MakeMountFile(const std::string &path) {
    vlibc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        Die("create " + path);
    }
}

void Bind(const std::string &from, const std::string &to, bool readOnly) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Die("bind " + from);
    }
    if (readOnly && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                            nullptr) != 0) {
        Die("read-only " + to);
    }
}

void Link(const char *target, const std::string &path) {
    if (::symlink(target, path.c_str()) != 0) {
        Die("link " + path);
    }
}

void AddTools(const std::string &root) {
    MakeDirs(root + "/usr");
    Bind("/usr", root + "/usr", true);
    for (const char *dir : {"bin", "lib", "lib64", "sbin"}) {
        struct stat st {};
        if (::lstat((std::string("/usr/") + dir).c_str(), &st) == 0) {
            Link((std::string("usr/") + dir).c_str(), root + "/" + dir);
        }
    }
    MakeDirs(root + "/dev");
    MakeMountFile(root + "/dev/null");
    Bind("/dev/null", root + "/dev/null", false);
    // The real GNU program under a name of its own, the stand-in over /usr/bin/cksum.
    MakeDirs(root + "/.tools");
    const std::string standIn = root + "/.tools/cksum";
    WriteFileOrDie(standIn, kCksumStandIn);
    if (::chmod(standIn.c_str(), 0755) != 0) {
        Die("chmod " + standIn);
    }
    MakeMountFile(root + "/.tools/gnu-cksum");
    Bind("/usr/bin/cksum", root + "/.tools/gnu-cksum", false);
    Bind(standIn, root + "/usr/bin/cksum", false);
}

}  // namespace

void WriteFileOrDie(const std::string &path, const void *data, size_t size) {
    vlibc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        Die("open " + path);
    }
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd.get(), p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Die("write " + path);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void EnterSandbox(const SandboxOptions &options) {
    static bool entered = false;
    if (entered) {
        return;
    }
    entered = true;
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        Die("unshare (fuzz targets run as root)");
    }
    // Keeps every mount made from here on out of the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make / private");
    }
    // The mount point is the working directory's own name space entry, hidden only in
    // this namespace; nothing is created on the host.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
        Die("getcwd");
    }
    vlibc::UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!here) {
        Die("open .");
    }
    const std::string root = cwd;
    if (::mount("fuzzroot", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64m") != 0) {
        Die("mount tmpfs on " + root);
    }
    for (const std::string &dir : options.dirs) {
        MakeDirs(root + "/" + dir);
        if (dir == "tmp" && ::chmod((root + "/tmp").c_str(), 01777) != 0) {
            Die("chmod tmp");
        }
    }
    if (options.tools) {
        AddTools(root);
    }
    // For the sanitizers' leak check only (it reads /proc/self); the code under test is
    // handed its kernel tables through files of the sandbox.
    MakeDirs(root + "/proc");
    if (::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0) {
        Die("mount proc");
    }
    if (::chroot(root.c_str()) != 0) {
        Die("chroot");
    }
    // Back to the directory under the tmpfs, where the corpus and crash files are.
    if (::fchdir(here.get()) != 0) {
        Die("fchdir");
    }
}

}  // namespace fuzzsupport
