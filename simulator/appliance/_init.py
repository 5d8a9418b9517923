"""Init process of one simulated appliance (standard library only).

Started by the harness as `unshare --mount --ipc --propagation private --fork python3 _init.py`.
It stays in the host's root directory, inside its private mount and IPC namespaces, and
builds the appliance's root at ROOT:

- ROOT is an overlay of the host root with its upper and work directories on a tmpfs at
  STATE, so every write lands in the appliance and vanishes with it;
- fresh proc (with a tmpfs over /proc/sys/kernel holding the two platform files), read-only
  sysfs, a private /dev with only the nodes needed, fresh tmpfs /tmp and /run.

It then records what the appliance sends to its syslog socket (/dev/log), what is written
to /proc/sys/kernel/vela_install_flag (a FIFO) and every record written to /tmp/update.progress
(see ProgressRecorder), and answers the harness: one JSON request per
line on stdin, one JSON answer per line on stdout. End of stdin (the harness is gone) or a
"stop" request ends every process of the appliance, unmounts everything and exits.
"""

import ctypes
import json
import os
import re
import select
import signal
import socket
import stat
import struct
import sys
import threading
import time

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]

FAN_CLOEXEC = 0x1
FAN_NONBLOCK = 0x2
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_MARK_MOUNT = 0x10
FAN_MODIFY = 0x2
FAN_CLOSE_WRITE = 0x8
FAN_Q_OVERFLOW = 0x4000
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
AT_FDCWD = -100
FAN_EVENT = struct.Struct("IBBHQii")  # struct fanotify_event_metadata
FAN_RESPONSE = struct.Struct("iI")  # struct fanotify_response

SYNC_PREFIX = b"\x00appliance-sync-"
FLAG_TOKEN = re.compile(rb"\x00\xffappliance-sync-(\d+)\xff\x00")

# What an updater run on the host itself would leave in the appliance's lower layer (its
# /tmp is a tmpfs of its own).
HOST_LEFTOVERS = ("/var/log/velaupdate.log",)

# sysctl entries that common tools read; copied as plain files because a tmpfs hides the
# real /proc/sys/kernel to make room for the platform files.
KERNEL_ENTRIES = ["ostype", "osrelease", "version", "hostname", "domainname", "pid_max", "cap_last_cap",
                  "ngroups_max", "threads-max", "random/boot_id", "random/uuid", "random/entropy_avail",
                  "random/poolsize", "overflowuid", "overflowgid"]


def mount(source, target, fstype, flags=0, data=None):
    if _libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags,
                   data.encode() if data else None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {source} on {target} ({fstype}): {os.strerror(e)}")


def umount(target, flags=0):
    if _libc.umount2(target.encode(), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"umount {target}: {os.strerror(e)}")


class Recorder:
    """Collects records from one source; `sync` waits until a sentinel has gone through."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.seen = -1

    def add(self, item):
        with self.lock:
            self.items.append(item)

    def mark(self, n):
        with self.cond:
            self.seen = max(self.seen, n)
            self.cond.notify_all()

    def wait(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.seen < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def since(self, index):
        with self.lock:
            return self.items[index:]


class ProgressRecorder:
    """Captures every record written to the progress file, in order, also when records
    follow each other within microseconds.

    Reading the file after a change notification cannot keep up: by the time the reader
    looks, the writer may already have written the next record. Instead a fanotify group on
    the appliance's /tmp mount makes every open there wait for this thread's permission.
    A writer opens, writes and closes the file for each record, so its next open is queued
    behind the close of the previous record; that close is handled (the file read through
    the event's descriptor) before the open is allowed, and the file then still holds
    exactly that record. A close after no write (a writer that could not get the lock)
    records nothing. Writers are assumed to take turns, as the updater's single thread does.
    """

    def __init__(self, path):
        self.path = path  # the progress file as this process sees it
        self.records = Recorder()
        self.error = None
        self.fd = -1
        self.wake_r, self.wake_w = -1, -1
        self.dirty = False

    def start(self, mount_point):
        fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                 os.O_RDONLY | os.O_LARGEFILE | os.O_CLOEXEC | os.O_NONBLOCK)
        if fd < 0:  # tests that need the records report this; the rest of the appliance works
            self.error = f"fanotify_init: {os.strerror(ctypes.get_errno())}"
            return
        if _libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_MODIFY | FAN_CLOSE_WRITE,
                               AT_FDCWD, mount_point.encode()) != 0:
            self.error = f"fanotify_mark {mount_point}: {os.strerror(ctypes.get_errno())}"
            os.close(fd)
            return
        self.fd = fd
        self.wake_r, self.wake_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        threading.Thread(target=self.loop, daemon=True).start()

    def sync(self, n):
        if self.fd < 0:
            return
        os.write(self.wake_w, b"%d\n" % n)

    def loop(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.register(self.wake_r, select.POLLIN)
        pending = b""
        while True:
            ready = dict(poller.poll())
            self.drain()
            if self.wake_r in ready:
                # Everything written before the sync request is queued already: drained above.
                try:
                    pending += os.read(self.wake_r, 4096)
                except BlockingIOError:
                    pass
                *done, pending = pending.split(b"\n")
                self.drain()
                if done:
                    self.records.mark(max(int(x) for x in done))

    def drain(self):
        while True:
            try:
                buf = os.read(self.fd, 64 * FAN_EVENT.size)
            except BlockingIOError:
                return
            except InterruptedError:
                continue
            off = 0
            while off + FAN_EVENT.size <= len(buf):
                length, _, _, _, mask, efd, _ = FAN_EVENT.unpack_from(buf, off)
                off += length
                if mask & FAN_Q_OVERFLOW:
                    self.error = "fanotify queue overflow: records may be missing"
                if efd >= 0:
                    self.handle(mask, efd)

    def handle(self, mask, efd):
        try:
            if mask & (FAN_MODIFY | FAN_CLOSE_WRITE) and os.readlink(f"/proc/self/fd/{efd}") == self.path:
                if mask & FAN_MODIFY:
                    self.dirty = True
                if mask & FAN_CLOSE_WRITE and self.dirty:
                    self.dirty = False
                    self.records.add({"raw": os.pread(efd, 4096, 0).decode("latin-1"), "time": time.time()})
        except OSError as e:
            self.error = f"progress recorder: {e}"
        finally:
            # Always answer, or the opener waits for ever.
            if mask & FAN_OPEN_PERM:
                try:
                    os.write(self.fd, FAN_RESPONSE.pack(efd, FAN_ALLOW))
                except OSError as e:
                    self.error = f"progress recorder: answer: {e}"
            os.close(efd)


class Appliance:
    def __init__(self, config):
        self.root = config["root"]
        self.state = config["state"]
        self.model = config.get("model", "")
        self.syslog = Recorder()
        self.flag = Recorder()
        self.progress = ProgressRecorder(self.r("/tmp/update.progress"))
        self.sync_counter = 0
        self.log_client = None
        self.flag_fd = -1
        self.meminfo_bound = False
        self.meminfo_serial = 0

    def r(self, path):
        return self.root + path

    # --- building the root -------------------------------------------------------------

    def build(self):
        os.makedirs(self.state, exist_ok=True)
        mount("tmpfs", self.state, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700")
        for d in ("upper", "work", "peek"):
            os.mkdir(os.path.join(self.state, d))
        mount("overlay", self.root, "overlay", 0,
              f"lowerdir=/,upperdir={self.state}/upper,workdir={self.state}/work")
        # The host root is the appliance's lower layer: what an updater run on the host left
        # must not show up as the appliance's own.
        for leftover in HOST_LEFTOVERS:
            try:
                os.unlink(self.r(leftover))
            except FileNotFoundError:
                pass
        mount("proc", self.r("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        self.build_kernel_dir()
        mount("sysfs", self.r("/sys"), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
        self.build_dev()
        mount("tmpfs", self.r("/tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        mount("tmpfs", self.r("/run"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
        self.progress.start(self.r("/tmp"))
        self.start_syslog()
        self.start_flag_recorder()

    def build_kernel_dir(self):
        kdir = self.r("/proc/sys/kernel")
        saved = {}
        for name in KERNEL_ENTRIES:
            try:
                with open(os.path.join(kdir, name), "rb") as f:
                    saved[name] = f.read()
            except OSError:
                pass
        mount("tmpfs", kdir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m")
        os.mkdir(os.path.join(kdir, "random"), 0o555)
        for name, data in saved.items():
            path = os.path.join(kdir, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o444)
        hw = os.path.join(kdir, "vela_hw_version")
        with open(hw, "w") as f:
            f.write(self.model)
        os.chmod(hw, 0o444)
        os.mkfifo(os.path.join(kdir, "vela_install_flag"), 0o644)

    def build_dev(self):
        dev = self.r("/dev")
        mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m")
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                                   ("urandom", 1, 9), ("tty", 5, 0)):
            path = os.path.join(dev, name)
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(path, 0o666)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                             ("ptmx", "pts/ptmx")):
            os.symlink(target, os.path.join(dev, name))
        os.mkdir(os.path.join(dev, "pts"), 0o755)
        mount("devpts", os.path.join(dev, "pts"), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620")
        os.mkdir(os.path.join(dev, "shm"), 0o1777)
        mount("tmpfs", os.path.join(dev, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")

    # --- stand-in daemons --------------------------------------------------------------

    def start_syslog(self):
        path = self.r("/dev/log")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        server.bind(path)
        os.chmod(path, 0o666)
        # Connected once, so syncing still works if a test removes /dev/log.
        self.log_client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log_client.connect(path)

        def loop():
            while True:
                data = server.recv(1 << 18)
                if data.startswith(SYNC_PREFIX):
                    self.syslog.mark(int(data[len(SYNC_PREFIX):]))
                else:
                    self.syslog.add({"raw": data.decode("utf-8", "surrogateescape"), "time": time.time()})

        threading.Thread(target=loop, daemon=True).start()

    def start_flag_recorder(self):
        # Read-write, so the FIFO never reports end of file and sentinels can be written
        # through the same descriptor even if a test replaces the path.
        self.flag_fd = os.open(self.r("/proc/sys/kernel/vela_install_flag"), os.O_RDWR | os.O_CLOEXEC)

        def loop():
            pending = b""
            while True:
                pending += os.read(self.flag_fd, 4096)
                while True:
                    m = FLAG_TOKEN.search(pending)
                    if not m:
                        break
                    if m.start():
                        self.flag.add(pending[:m.start()].decode("latin-1"))
                    self.flag.mark(int(m.group(1)))
                    pending = pending[m.end():]
                cut = pending.find(b"\x00")  # maybe the start of a sentinel still arriving
                keep = pending[cut:] if cut >= 0 else b""
                done = pending[:cut] if cut >= 0 else pending
                if done:
                    self.flag.add(done.decode("latin-1"))
                pending = keep

        threading.Thread(target=loop, daemon=True).start()

    def sync(self, syslog_from, flag_from, progress_from, timeout=20.0):
        self.sync_counter += 1
        n = self.sync_counter
        self.log_client.send(SYNC_PREFIX + str(n).encode())
        os.write(self.flag_fd, b"\x00\xffappliance-sync-%d\xff\x00" % n)
        self.progress.sync(n)
        ok = self.syslog.wait(n, timeout) and self.flag.wait(n, timeout)
        if self.progress.error is None:
            ok = ok and self.progress.records.wait(n, timeout)
        return {"ok": ok, "syslog": self.syslog.since(syslog_from), "flag": self.flag.since(flag_from),
                "progress": self.progress.records.since(progress_from), "progress_error": self.progress.error}

    # --- memory as the appliance sees it ----------------------------------------------

    def set_meminfo(self, text):
        """Binds a file with `text` over the appliance's /proc/meminfo (None: the kernel's own
        again). Only this mount namespace sees it; the host's /proc is another mount."""
        target = self.r("/proc/meminfo")
        if self.meminfo_bound:
            umount(target, MNT_DETACH)
            self.meminfo_bound = False
        if text is None:
            return
        # A new file each time: a reader that still holds the old one never sees it change.
        self.meminfo_serial += 1
        source = os.path.join(self.state, f"meminfo.{self.meminfo_serial}")
        with open(source, "w") as f:
            f.write(text)
        os.chmod(source, 0o444)
        mount(source, target, None, MS_BIND)
        mount("none", target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
        self.meminfo_bound = True

    # --- teardown ----------------------------------------------------------------------

    def members(self):
        """Processes of this appliance (same mount namespace), except this one and its parent."""
        mine = os.readlink("/proc/self/ns/mnt")
        skip = {os.getpid(), os.getppid()}
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in skip:
                continue
            try:
                if os.readlink(f"/proc/{name}/ns/mnt") == mine:
                    found.append(int(name))
            except OSError:
                pass
        return found

    def kill_members(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            pids = self.members()
            if not pids or time.monotonic() > deadline:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.01)

    def unmount_all(self):
        """Undo every mount of the appliance, innermost first."""
        points = []
        with open("/proc/self/mountinfo") as f:
            for line in f:
                mp = line.split()[4].replace("\\040", " ")
                if mp == self.root or mp.startswith(self.root + "/") or mp == self.state or mp.startswith(
                        self.state + "/"):
                    points.append(mp)
        for mp in reversed(points):
            try:
                umount(mp, MNT_DETACH)
            except OSError:
                pass

    def teardown(self):
        self.kill_members()
        self.unmount_all()


def main():
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the harness decides when we stop
    config = json.loads(sys.stdin.readline())
    app = Appliance(config)

    def reply(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def on_term(signum, frame):
        app.teardown()
        os._exit(0)

    signal.signal(signal.SIGTERM, on_term)
    try:
        app.build()
    except Exception as e:  # report, then leave nothing behind
        reply({"ok": False, "error": f"{type(e).__name__}: {e}"})
        app.teardown()
        return 1
    reply({"ok": True, "pid": os.getpid(), "mntns": os.readlink("/proc/self/ns/mnt")})
    for line in sys.stdin:
        try:
            req = json.loads(line)
            op = req.get("op")
            if op == "sync":
                reply(app.sync(req.get("syslog_from", 0), req.get("flag_from", 0), req.get("progress_from", 0)))
            elif op == "meminfo":
                app.set_meminfo(req.get("text"))
                reply({"ok": True})
            elif op == "members":
                reply({"ok": True, "pids": app.members()})
            elif op == "stop":
                app.teardown()
                reply({"ok": True})
                return 0
            else:
                reply({"ok": False, "error": f"unknown op {op!r}"})
        except Exception as e:
            reply({"ok": False, "error": f"{type(e).__name__}: {e}"})
    app.teardown()  # stdin closed: the harness is gone
    return 0


if __name__ == "__main__":
    sys.exit(main())
