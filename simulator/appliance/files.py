"""Files of the appliance as the harness reads and writes them from the host.

The harness reaches the appliance's files through the host path /proc/<init>/root<root>/...
That is exact for ordinary files, but not for procfs: what /proc shows depends on who reads
it, so /proc/mounts or /proc/self/... read from the host describe the harness process (its
mount namespace, its descriptors), not the appliance. read_bytes, read_text and exists
therefore resolve the path the way a process inside would (absolute links stay inside the
appliance's root, a link to another process's root or descriptor is refused), and a path
that ends on procfs is read by a small program started inside the appliance instead.
"""

from __future__ import annotations

import ctypes
import errno
import os
import shutil
import stat
import struct
import subprocess

from .common import PYTHON, ApplianceError

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_libc.fstatfs.argtypes = [ctypes.c_int, ctypes.c_void_p]

SYS_OPENAT2 = 437  # x86-64
RESOLVE_NO_MAGICLINKS = 0x02
RESOLVE_IN_ROOT = 0x10
PROC_SUPER_MAGIC = 0x9FA0


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


def _openat2(dirfd: int, path: str, flags: int, resolve: int) -> int:
    how = _OpenHow(flags, 0, resolve)
    fd = _libc.syscall(ctypes.c_long(SYS_OPENAT2), ctypes.c_int(dirfd), ctypes.c_char_p(os.fsencode(path)),
                       ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))
    if fd < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), path)
    return fd


def _on_procfs(fd: int) -> bool:
    buf = ctypes.create_string_buffer(256)  # struct statfs is 120 bytes on x86-64
    if _libc.fstatfs(fd, buf) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return struct.unpack_from("l", buf)[0] == PROC_SUPER_MAGIC


# Run inside the appliance: reads a file (or tells whether a name exists) as the appliance's
# own processes see it. An OSError leaves its errno on stderr and exit status 3.
_INSIDE = """\
import os, sys
op, path = sys.argv[1], sys.argv[2]
try:
    if op == "exists":
        sys.stdout.write("1" if os.path.lexists(path) else "0")
    else:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            sys.stdout.buffer.write(chunk)
except OSError as e:
    sys.stderr.write(str(e.errno))
    sys.exit(3)
"""


class FilesMixin:
    """Host-side access to the appliance's files."""

    def path(self, path: str) -> str:
        """Host path of an appliance path (valid while the appliance runs). Not for /proc: what
        procfs shows there belongs to the reader, use read_text/read_bytes/exists or run()."""
        if not path.startswith("/"):
            raise ValueError(f"appliance paths are absolute: {path!r}")
        return f"/proc/{self.pid}/root{self.root}{path}"

    def _ns_path(self, path: str) -> str:
        """Host path of a path as the init process sees it (outside the appliance root)."""
        return f"/proc/{self.pid}/root{path}"

    def _resolve(self, path: str, follow: bool) -> int:
        """An O_PATH descriptor of `path` resolved inside the appliance's root."""
        if not path.startswith("/"):
            raise ValueError(f"appliance paths are absolute: {path!r}")
        root = os.open(self.path("/"), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            flags = os.O_PATH | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
            return _openat2(root, path.lstrip("/") or ".", flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ENOTDIR):
                raise
            raise ApplianceError(f"{path}: cannot be resolved inside the appliance: {e.strerror}") from e
        finally:
            os.close(root)

    def _inside(self, op: str, path: str) -> bytes:
        proc = subprocess.run(self.command([PYTHON, "-I", "-S", "-c", _INSIDE, op, path]), capture_output=True,
                              env=self.environment(), timeout=60)
        if proc.returncode == 3 and proc.stderr.strip().isdigit():
            e = int(proc.stderr)
            raise OSError(e, os.strerror(e), path)
        if proc.returncode != 0:
            raise ApplianceError(f"reading {path} inside the appliance failed ({proc.returncode}): "
                                 f"{proc.stderr.decode(errors='replace').strip()}")
        return proc.stdout

    def exists(self, path: str) -> bool:
        """Whether the name exists (a dangling link counts), as the appliance sees it."""
        try:
            fd = self._resolve(path, follow=False)
        except (FileNotFoundError, NotADirectoryError):
            return False
        try:
            if _on_procfs(fd):
                return self._inside("exists", path) == b"1"
            return True
        finally:
            os.close(fd)

    def read_bytes(self, path: str) -> bytes:
        """Content of a file as the appliance sees it; a procfs file is read inside the appliance."""
        fd = self._resolve(path, follow=True)
        try:
            if _on_procfs(fd):
                return self._inside("read", path)
            with open(f"/proc/self/fd/{fd}", "rb") as f:
                return f.read()
        finally:
            os.close(fd)

    def read_text(self, path: str) -> str:
        return self.read_bytes(path).decode("utf-8", "surrogateescape")

    def read_optional(self, path: str) -> str | None:
        """The text of a regular file; None when there is none. Anything else planted under the
        name (a FIFO would block the reader, a link could lead out of the appliance) reads as
        None too."""
        try:
            fd = self._resolve(path, follow=False)
        except FileNotFoundError:
            return None
        try:
            # The descriptor checked is the one read: nothing can be swapped in between.
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            if _on_procfs(fd):
                data = self._inside("read", path)
            else:
                with open(f"/proc/self/fd/{fd}", "rb") as f:
                    data = f.read()
        finally:
            os.close(fd)
        return data.decode("utf-8", "surrogateescape")

    def write(self, path: str, data: bytes | str, mode: int | None = None) -> None:
        """Write a file inside the appliance, creating its directories."""
        host = self.path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(host, mode)

    def mkdir(self, path: str, mode: int = 0o755) -> None:
        os.makedirs(self.path(path), mode=mode, exist_ok=True)

    def remove(self, path: str) -> None:
        host = self.path(path)
        if os.path.isdir(host) and not os.path.islink(host):
            shutil.rmtree(host)
        elif os.path.lexists(host):
            os.unlink(host)

    def listdir(self, path: str) -> list[str]:
        return sorted(os.listdir(self.path(path)))

    def _mknod(self, path: str, rdev: int, mode: int = 0o660) -> None:
        host = self.path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        if os.path.lexists(host):
            os.unlink(host)
        os.mknod(host, stat.S_IFBLK | mode, rdev)
        os.chmod(host, mode)
