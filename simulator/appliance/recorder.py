"""A recording block device: every write and every flush that reaches a device, in order.

An image to record is served by a FUSE filesystem (this file run as a program, the daemon)
and the appliance's loop device is attached to the served file with direct I/O: the loop
device then passes each write of the filesystem above it to the daemon as a FUSE write,
and each flush (a file's fsync, a syncfs, an unmount, a sync) as a FUSE fsync. The daemon
applies each write to the image and appends it, with its data, to one log shared by every
recorded device; a flush is appended as a record of its own. It serves one request at a
time, so the log holds one order over all devices: a request the kernel sent while another
was in flight is put after it, one of the orders a disk could have seen.

The daemon runs in a mount namespace of its own, so its mount goes away with it; the harness
opens the served files through /proc/<pid>/root. It ends when its standard input closes (the
harness stopped it or died).

Log records: a header (kind, device index, wall-clock time, offset, length) and, for a
write, the data. Kinds: "W" write, "Z" zeros over a range (a discard or a zeroing request),
"F" flush. `Recording` reads a log; `Recorder` runs a daemon for an appliance."""

from __future__ import annotations

import bisect
import errno
import os
import select
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass

HEADER = struct.Struct("<cBdQI")  # kind, device index, time.time(), offset, length
WRITE, ZEROS, FLUSH = b"W", b"Z", b"F"
PYTHON = "/usr/bin/python3"
UNSHARE = "/usr/bin/unshare"
READY_LIMIT = 30.0  # seconds for the daemon to mount
ZERO_CHUNK = 1 << 20
# fallocate modes that change what a range reads as (the rest only reserve room)
FALLOC_FL_PUNCH_HOLE = 0x02
FALLOC_FL_ZERO_RANGE = 0x10


class RecorderError(RuntimeError):
    pass


# --- the log --------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Entry:
    seq: int  # place in the log, 0 first
    kind: bytes  # WRITE, ZEROS or FLUSH
    device: str
    time: float  # wall clock (time.time()) when the daemon took the request
    offset: int
    length: int
    data_at: int  # where its data starts in the log (writes)


class Recording:
    """A log written by the daemon: `entries` in order, `data(entry)` the bytes of a write,
    `apply(image, entries)` writes them into an image file."""

    def __init__(self, log: str, devices: list[str]):
        self.log = log
        self.devices = list(devices)
        self.entries: list[Entry] = []
        with open(log, "rb") as f:
            blob = f.read()
        pos = 0
        while pos + HEADER.size <= len(blob):
            kind, index, when, offset, length = HEADER.unpack_from(blob, pos)
            data_at = pos + HEADER.size
            end = data_at + (length if kind == WRITE else 0)
            if end > len(blob):
                break  # a record still being written
            self.entries.append(Entry(len(self.entries), kind, self.devices[index], when, offset, length, data_at))
            pos = end
        self.size = pos
        self._progress: list[tuple[float, str]] = []
        self._steps: list[tuple[float, str]] = []

    def annotate(self, progress: list[tuple[float, str]], steps: list[tuple[float, str]]) -> None:
        """Takes the progress records and the log messages of the run, each with its wall-clock
        time, for `progress_at` and `step_at`."""
        self._progress = sorted(progress)
        self._steps = sorted(steps)

    @staticmethod
    def _last_before(timeline: list[tuple[float, str]], when: float) -> str:
        i = bisect.bisect_right(timeline, (when, "\U0010ffff"))
        return timeline[i - 1][1] if i else ""

    def progress_at(self, entry: Entry) -> str:
        """The last progress record written before the entry ("" before the first)."""
        return self._last_before(self._progress, entry.time)

    def step_at(self, entry: Entry) -> str:
        """The last log message received before the entry ("" before the first)."""
        return self._last_before(self._steps, entry.time)

    def data(self, entry: Entry) -> bytes:
        if entry.kind == ZEROS:
            return bytes(entry.length)
        with open(self.log, "rb") as f:
            f.seek(entry.data_at)
            return f.read(entry.length)

    def apply(self, image: str, entries: list[Entry], torn: Entry | None = None, torn_bytes: int = 0) -> None:
        """Writes `entries` (writes and zeros of one device) into `image` in order, then the
        first `torn_bytes` of `torn`, if given."""
        with open(image, "r+b") as img, open(self.log, "rb") as log:
            for e in entries:
                if e.kind == FLUSH:
                    continue
                img.seek(e.offset)
                if e.kind == ZEROS:
                    left = e.length
                    while left:
                        n = min(left, ZERO_CHUNK)
                        img.write(bytes(n))
                        left -= n
                else:
                    log.seek(e.data_at)
                    img.write(log.read(e.length))
            if torn is not None and torn_bytes:
                img.seek(torn.offset)
                if torn.kind == ZEROS:
                    img.write(bytes(torn_bytes))
                else:
                    log.seek(torn.data_at)
                    img.write(log.read(torn_bytes))


# --- the harness side -------------------------------------------------------------------------------

class Recorder:
    """Runs the daemon for `images` (device name -> image file) under `workdir`. Before it
    starts, each image is copied to `base(name)`: the device as it was before its first
    recorded write. `path(name)` is the served file to attach a loop device to."""

    def __init__(self, workdir: str, images: dict[str, str]):
        from .crash import copy_sparse  # the harness side only; the daemon needs none of it

        self.dir = os.path.join(workdir, "recorder")
        self.mountpoint = os.path.join(self.dir, "mnt")
        self.log = os.path.join(self.dir, "writes.log")
        self.images = dict(images)
        self.devices = list(self.images)
        os.makedirs(self.mountpoint)
        for name, image in self.images.items():
            copy_sparse(image, self.base(name))
        argv = [UNSHARE, "--mount", "--propagation", "private", "--", PYTHON, os.path.abspath(__file__),
                self.mountpoint, self.log] + [f"{n}={p}" for n, p in self.images.items()]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
        self._wait_ready()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + READY_LIMIT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise RecorderError(f"recorder did not start: {self.proc.stderr.read().decode(errors='replace')}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 64)
                if not chunk:
                    continue  # ended: poll() says so next time
                line += chunk
        if line != b"ready\n":
            self.stop()
            raise RecorderError(f"recorder said {line!r}")

    def base(self, name: str) -> str:
        return os.path.join(self.dir, name + ".base")

    def path(self, name: str) -> str:
        """The served file of a device, reached through the daemon's own mount namespace."""
        return f"/proc/{self.proc.pid}/root{self.mountpoint}/{name}.img"

    def mark(self) -> int:
        """Number of complete records in the log now."""
        return len(Recording(self.log, self.devices).entries)

    def recording(self) -> Recording:
        return Recording(self.log, self.devices)

    def stop(self, limit: float = 20.0) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()

    def discard(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


# --- the daemon -------------------------------------------------------------------------------------

def _serve(mountpoint: str, log_path: str, images: list[tuple[str, str]]) -> None:
    import threading

    from fusepy import FUSE, FuseOSError, Operations

    class RecordingFs(Operations):
        def __init__(self):
            self.files = {}
            for index, (name, image) in enumerate(images):
                fd = os.open(image, os.O_RDWR | os.O_CLOEXEC)
                self.files["/" + name + ".img"] = (index, fd, os.fstat(fd).st_size)
            self.log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)

        def _file(self, path):
            try:
                return self.files[path]
            except KeyError:
                raise FuseOSError(errno.ENOENT) from None

        def _record(self, kind, index, offset=0, length=0, data=b""):
            record = HEADER.pack(kind, index, time.time(), offset, length) + data
            written = os.write(self.log, record)
            if written != len(record):
                raise FuseOSError(errno.EIO)

        def init(self, path):
            os.write(1, b"ready\n")

        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": 0o040755, "st_nlink": 2}
            _, _, size = self._file(path)
            return {"st_mode": 0o100600, "st_nlink": 1, "st_size": size}

        def readdir(self, path, fh):
            return [".", ".."] + [p[1:] for p in self.files]

        def open(self, path, flags):
            self._file(path)
            return 0

        def read(self, path, size, offset, fh):
            _, fd, _ = self._file(path)
            return os.pread(fd, size, offset)

        def write(self, path, data, offset, fh):
            index, fd, size = self._file(path)
            if offset + len(data) > size:
                raise FuseOSError(errno.ENOSPC)
            self._record(WRITE, index, offset, len(data), data)
            return os.pwrite(fd, data, offset)

        def fsync(self, path, datasync, fh):
            index, _, _ = self._file(path)
            self._record(FLUSH, index)
            return 0

        def fallocate(self, path, mode, offset, length, fh):
            index, fd, size = self._file(path)
            if mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE):
                length = max(0, min(length, size - offset))
                self._record(ZEROS, index, offset, length)
                left, at = length, offset
                while left:
                    n = min(left, ZERO_CHUNK)
                    os.pwrite(fd, bytes(n), at)
                    left -= n
                    at += n
            return 0

        def truncate(self, path, length, fh=None):
            raise FuseOSError(errno.EPERM)  # a device keeps its size

        def flush(self, path, fh):
            return 0  # a close, not a cache flush

        def release(self, path, fh):
            return 0

    def watch_stdin():
        while os.read(0, 4096):
            pass
        os._exit(0)  # the namespace, and the mount with it, goes with the process

    threading.Thread(target=watch_stdin, daemon=True).start()
    FUSE(RecordingFs(), mountpoint, foreground=True, nothreads=True, big_writes=True, max_write=131072,
         max_read=131072, fsname="appliance-recorder")


def main(argv: list[str]) -> int:
    if len(argv) < 3 or not all("=" in a for a in argv[2:]):
        print("usage: recorder.py MOUNTPOINT LOG NAME=IMAGE...", file=sys.stderr)
        return 2
    images = [tuple(a.split("=", 1)) for a in argv[2:]]
    _serve(argv[0], argv[1], images)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
