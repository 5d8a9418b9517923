"""The simulated appliance: a throw-away machine image in which the updater's fixed system paths
exist and behave as on the real appliance, while the host is never touched.

Usage (with or without pytest):

    from appliance import Appliance, Volume
    with Appliance(volumes=[Volume("/volume1", size_mib=512, free_kib=300000)]) as app:
        app.run(["cat", "/proc/mounts"])

See README.md ("Simulated appliance") for the layout and the helpers.
"""

from __future__ import annotations

import atexit
import ctypes
import json
import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Iterator

from . import changes as _changes
from .checksum import write_manifest
from .images import make_ext, mkfs_command, populate_dir, run_all
from .loop import LoopDevice, bound_loops
from .syslog import SyslogView, parse

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(PACKAGE_DIR))
STANDINS = os.path.join(PACKAGE_DIR, "standins")
PYTHON = "/usr/bin/python3"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM")
CALLS_LOG = "/run/appliance/calls.log"
PARTITIONS_FILE = "/usr/lib/appliance/partitions.json"
FILLER = "@appliance.filler"

DEFAULT_VERSION = {
    "majorversion": "6",
    "minorversion": "2",
    "productversion": "6.2",
    "buildphase": "GM",
    "buildnumber": "7400",
    "smallfixnumber": "0",
    "builddate": "2017/04/05",
    "buildtime": "13:07:09",
}
DEFAULT_VELAINFO = {
    "unique": "vela_x86_64_hx920+",
    "os_name": "KOS",
    "supportraid": "no",
    "support_emmc_boot": "no",
    "support_dual_head": "no",
    "usbstation": "no",
    "support_ha": "no",
}
DEFAULT_MODEL = "HX920+-j\n"
DEFAULT_GRUB_CONF = """serial --unit=1 --speed=115200
terminal --timeout=3 serial
default 0
timeout 3
title KOS
\troot (hd0,0)
\tkernel /zImage root=/dev/md0 console=ttyS1,115200
\tinitrd /rd.gz
"""


def build_dir() -> str:
    """The build tree: env UPDATER_BUILD_DIR, else <repo>/build."""
    return os.path.abspath(os.environ.get("UPDATER_BUILD_DIR") or os.path.join(REPO_DIR, "build"))


def format_kv(values: dict[str, object], quoted: bool = True) -> str:
    """key="value" lines (the platform's key-value file form)."""
    out = []
    for k, v in values.items():
        if v is None:
            continue
        out.append(f'{k}="{v}"\n' if quoted else f"{k}={v}\n")
    return "".join(out)


def parse_kv(text: str) -> dict[str, str]:
    """Read key=value / key="value" lines; the first assignment of a key wins."""
    result: dict[str, str] = {}
    for line in text.splitlines():
        if "=" not in line or line.lstrip().startswith(("#", "[")):
            continue
        k, v = line.split("=", 1)
        k = k.strip()
        v = v.strip()
        if len(v) >= 2 and v[0] == v[-1] == '"':
            v = v[1:-1]
        result.setdefault(k, v)
    return result


def _syncfs(fd: int) -> None:
    """Writes back everything of the filesystem that holds `fd`."""
    if ctypes.CDLL(None, use_errno=True).syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")


def _merge(base: dict, overrides: dict | None) -> dict:
    merged = dict(base)
    for k, v in (overrides or {}).items():
        if v is None:
            merged.pop(k, None)
        else:
            merged[k] = v
    return merged


def _content(value, rng: random.Random) -> bytes:
    """File content: bytes/str as given, an int is that many pseudo-random bytes."""
    if isinstance(value, int):
        return rng.randbytes(value)
    if isinstance(value, str):
        return value.encode()
    return bytes(value)


class ApplianceError(RuntimeError):
    pass


@dataclass
class Volume:
    """A data volume or external disk mount, e.g. "/volume1" or "/volumeUSB1/usbshare"."""
    mount: str = "/volume1"
    size_mib: int = 256
    free_kib: int | None = None  # exact free space (statfs f_bavail) in KiB; None: as made
    readonly: bool = False
    fstype: str = "ext4"  # ext4, ext3, ext2 (1 KiB blocks) or tmpfs (4 KiB pages)
    device: str | None = None  # node in the appliance's /dev; derived from the mount point


@dataclass
class Partition:
    """One line of the partition table that the sfdisk stand-in reports."""
    start: int
    sectors: int
    type: int = 0xFD
    line: str | None = None  # report this text instead (for malformed reports)
    status: int = 0  # exit status with `line`


DEFAULT_PARTITIONS = {
    "sda": {1: Partition(2048, 4980480, 0xFD), 2: Partition(4982528, 4194304, 0xFD),
            3: Partition(9437184, 100000000, 0xFD)},
}


@dataclass
class Device:
    name: str  # "velaboot1", "velaboot2", "root"
    node: str  # path in the appliance, e.g. "/dev/velaboot2"
    image: str
    fstype: str
    loop: LoopDevice | None = None
    volume: str | None = None  # mount point, for data volumes


@dataclass
class RunResult:
    argv: list[str]
    returncode: int
    stdout: str
    stderr: str
    duration: float

    def check(self) -> "RunResult":
        if self.returncode != 0:
            raise ApplianceError(f"{self.argv} exited {self.returncode}: {self.stderr or self.stdout}")
        return self


@dataclass
class UpdaterRun(RunResult):
    syslog: SyslogView = field(default_factory=SyslogView)
    install_flag: str = ""  # every byte written to vela_install_flag during the run, in order
    changes: _changes.Changes = field(default_factory=_changes.Changes)
    progress_raw: str | None = None
    progress_writes: list[str] = field(default_factory=list)  # file content after each record, in order
    progress_error: str | None = None  # why the records could not be captured
    message: dict[str, str] | None = None
    update_log: list[tuple[str, str]] | None = None
    customized_reason: dict[str, str] | None = None

    @property
    def progress(self) -> tuple[str, int] | None:
        """(letter, value) of /tmp/update.progress, or None when the file is missing."""
        return parse_progress(self.progress_raw)

    @property
    def progress_records(self) -> list[str]:
        """Every record the run wrote to /tmp/update.progress, in order, as "letter:value"."""
        if self.progress_error:
            raise ApplianceError(f"progress records unavailable: {self.progress_error}")
        return progress_records(self.progress_writes)

    @property
    def log(self) -> list[str]:
        return self.syslog.messages()


def parse_progress(raw: str | None) -> tuple[str, int] | None:
    if raw is None:
        return None
    m = re.match(r"(.):(-?\d+):", raw)
    if not m:
        raise ValueError(f"malformed progress record {raw!r}")
    return m.group(1), int(m.group(2))


def progress_records(writes: list[str]) -> list[str]:
    """"letter:value" of each recorded file content (readers take "letter:number:" and ignore the
    rest); content that holds no record is kept as it is."""
    out = []
    for raw in writes:
        m = re.match(r"(.):(-?\d+):", raw)
        out.append(f"{m.group(1)}:{m.group(2)}" if m else raw)
    return out


def parse_update_log(text: str | None) -> list[tuple[str, str]] | None:
    if text is None:
        return None
    entries = []
    for line in text.splitlines():
        stamp, _, msg = line.partition("\t")
        entries.append((stamp, msg))
    return entries


_live: set["Appliance"] = set()
_live_lock = threading.Lock()


def _stop_all_live() -> None:
    for app in list(_live):
        try:
            app.stop()
        except Exception as e:  # keep going: the others must go too
            print(f"appliance teardown failed: {e}", file=sys.stderr)


_discarding: list[threading.Thread] = []


def _discard(workdir: str) -> None:
    """Remove a work directory. Freeing the image blocks is slow on some hosts, so the directory
    is renamed away at once and deleted in the background (finished at exit; a harness that
    dies first leaves it to the next sweep)."""
    trash = f"{workdir}.trash"
    try:
        os.rename(workdir, trash)
    except OSError:
        shutil.rmtree(workdir, ignore_errors=True)
        return
    t = threading.Thread(target=shutil.rmtree, args=(trash,), kwargs={"ignore_errors": True}, daemon=True)
    t.start()
    _discarding.append(t)


def _finish_discards() -> None:
    for t in _discarding:
        t.join()


atexit.register(_finish_discards)
atexit.register(_stop_all_live)  # runs first: atexit is last in, first out


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def install_signal_handlers() -> None:
    """Turn SIGTERM and SIGHUP into KeyboardInterrupt so that teardown code runs."""
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, _raise_interrupt)


def _proc_start_time(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def sweep_stale(base: str) -> None:
    """Remove work directories of appliances whose harness died without cleaning up."""
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        work = os.path.join(base, name)
        try:
            with open(os.path.join(work, "owner")) as f:
                pid_text, start = f.read().split()
        except (OSError, ValueError):
            continue
        if _proc_start_time(int(pid_text)) == start:
            continue  # still in use (or being deleted by its live owner)
        for number, backing in bound_loops().items():
            if backing.startswith(work + "/"):
                probe = LoopDevice.__new__(LoopDevice)
                probe.image, probe.number, probe.created, probe._hold = backing, number, False, -1
                try:
                    probe.release(timeout=5)
                except RuntimeError:
                    pass
        shutil.rmtree(work, ignore_errors=True)


class Appliance:
    """One simulated appliance; use as a context manager (or call start() and stop())."""

    _counter = 0

    def __init__(self, *, name: str = "app", network_install: bool = False, raid: bool = False,
                 model: str = DEFAULT_MODEL, volumes: list[Volume] | None = None,
                 version: dict | None = None, velainfo: dict | None = None, local_velainfo: dict | None = None,
                 installed: str | dict | None = "same", root_size_kib: int = 256 * 1024,
                 root_files: dict | None = None, boot1_files: dict | None = None,
                 boot2_files: dict | None = None, boot1_size_kib: int = 16 * 1024, boot2_size_kib: int = 16 * 1024,
                 partitions: dict | None = None, files: dict | None = None, seed: int = 1,
                 keep: bool | None = None, base_dir: str | None = None):
        """
        network_install: no /initrd (the updater then runs in network-install mode).
        raid: the model supports RAID (supportraid="yes"); the root partition is /dev/md0 and
            its BLKGETSIZE64 size is root_size_kib KiB; otherwise it is /dev/sda1.
        model: content of /proc/sys/kernel/vela_hw_version.
        volumes: data volumes and external mounts (default: one 256 MiB /volume1).
        version / velainfo / local_velainfo: overrides (None removes a key) for the running
            system's /etc.defaults/VERSION, /etc.defaults/velainfo.conf and /etc/velainfo.conf.
        installed: the system on the root partition: "same" (as the running system), None
            (an empty filesystem) or {"version": {...}, "velainfo": {...}} overrides.
        root_files / boot1_files / boot2_files / files: extra files (path -> bytes, str, or an
            int for that many pseudo-random bytes; None removes a default file) on the root
            partition, the factory partition, the boot partition, the appliance's root.
        partitions: {disk: {number: Partition}} for the sfdisk stand-in.
        keep: keep the work directory after stop (default: env APPLIANCE_KEEP).
        """
        self.name = name
        self.network_install = network_install
        self.raid = raid
        self.model = model
        self.volumes = list(volumes) if volumes is not None else [Volume()]
        self.version = _merge(DEFAULT_VERSION, version)
        self.velainfo = _merge(_merge(DEFAULT_VELAINFO, {"supportraid": "yes" if raid else "no"}), velainfo)
        self.local_velainfo = _merge(_merge(self.velainfo, {"runha": "no"}), local_velainfo)
        if installed == "same":
            self.installed = {"version": dict(self.version), "velainfo": dict(self.velainfo)}
        elif installed is None:
            self.installed = None
        else:
            self.installed = {"version": _merge(self.version, installed.get("version")),
                              "velainfo": _merge(self.velainfo, installed.get("velainfo"))}
        self.root_size_kib = root_size_kib
        self.root_files = root_files or {}
        self.boot1_files = boot1_files or {}
        self.boot2_files = boot2_files or {}
        self.boot1_size_kib = boot1_size_kib
        self.boot2_size_kib = boot2_size_kib
        self.partitions = {d: dict(t) for d, t in (partitions or DEFAULT_PARTITIONS).items()}
        self.files = files or {}
        self.seed = seed
        self.keep = keep if keep is not None else bool(os.environ.get("APPLIANCE_KEEP"))
        self.base_dir = base_dir or os.path.join(build_dir(), "appliances")

        self.workdir = ""
        self.root = ""  # the appliance's root as the init process sees it
        self.state = ""  # tmpfs with the overlay's upper and work directories
        self.pid = 0  # init process
        self.mntns = ""
        self._mntns_fd = -1
        self.devices: dict[str, Device] = {}
        self._unshare: subprocess.Popen | None = None
        self._loops: list[LoopDevice] = []
        self._syslog_raw: list[dict] = []
        self._flag: list[str] = []
        self._progress: list[dict] = []  # {"raw": file content after the write, "time": when}
        self._progress_error: str | None = None
        self._started = False
        self._stopped = False
        self.start_seconds = 0.0
        self.stop_seconds = 0.0

    # --- lifecycle ---------------------------------------------------------------------

    def __enter__(self) -> "Appliance":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> "Appliance":
        if self._started:
            raise ApplianceError("appliance already started")
        self._started = True
        t0 = time.monotonic()
        install_signal_handlers()
        with _live_lock:
            _live.add(self)
        try:
            self._make_workdir()
            self._spawn_init()  # boots while the images are made
            self._make_images()
            self._wait_init()
            self._populate()
            self._mount_volumes()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - t0
        return self

    def stop(self) -> None:
        """Tear everything down: processes, mounts, loop devices, work directory. Idempotent."""
        if self._stopped or not self._started:
            return
        self._stopped = True
        t0 = time.monotonic()
        errors = []
        try:
            self._stop_init()
        except Exception as e:
            errors.append(e)
        # Detaching waits for the kernel (queue freeze per device): release them side by side.
        def release(loop: LoopDevice) -> None:
            try:
                loop.release()
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=release, args=(loop,)) for loop in self._loops]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self._loops = []
        if self.workdir and not self.keep:
            _discard(self.workdir)
        with _live_lock:
            _live.discard(self)
        self.stop_seconds = time.monotonic() - t0
        if errors:
            raise ApplianceError(f"teardown of {self.workdir}: {errors}")

    def _make_workdir(self) -> None:
        os.makedirs(self.base_dir, exist_ok=True)
        sweep_stale(self.base_dir)
        Appliance._counter += 1
        self.workdir = os.path.join(self.base_dir, f"{self.name}-{os.getpid()}-{Appliance._counter}")
        if re.search(r"[\s,:\\]", self.workdir):
            raise ApplianceError(f"work directory {self.workdir!r} is not usable for an overlay mount")
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.workdir)
        with open(os.path.join(self.workdir, "owner"), "w") as f:
            f.write(f"{os.getpid()} {_proc_start_time(os.getpid())}\n")
        self.root = os.path.join(self.workdir, "root")
        self.state = os.path.join(self.workdir, "state")
        os.mkdir(self.root)
        os.mkdir(self.state)
        os.mkdir(os.path.join(self.workdir, "images"))

    def _image(self, name: str) -> str:
        return os.path.join(self.workdir, "images", name + ".img")

    def _make_images(self) -> None:
        rng = random.Random(self.seed)
        commands = []
        stagings = []

        def staged(name: str, files: dict[str, bytes]) -> str:
            d = os.path.join(self.workdir, "staging-" + name)
            os.makedirs(d)
            populate_dir(d, files)
            stagings.append(d)
            return d

        # Factory partition: boot loader under boot/grub/ with its manifest, GRUB_VER, and the
        # kernel and ramdisk with a manifest at the top.
        f1 = {"zImage": 96 * 1024, "rd.gz": 128 * 1024, "GRUB_VER": 'GRUB_VERSION="3"\n',
              "boot/grub/stage2": 48 * 1024, "boot/grub/grub.conf": DEFAULT_GRUB_CONF}
        f1 = {k: _content(v, rng) for k, v in _merge(f1, self.boot1_files).items()}
        d = staged("velaboot1", f1)
        if "boot/grub/checksum.vela" not in f1 and "boot/grub/stage2" in f1:
            write_manifest(os.path.join(d, "boot/grub"), ["stage2"], seed=rng.randrange(1 << 30))
        if "checksum.vela" not in f1:
            write_manifest(d, [n for n in ("zImage", "rd.gz") if n in f1], seed=rng.randrange(1 << 30))
        commands.append(mkfs_command(self._image("velaboot1"), self.boot1_size_kib, "ext2", d, label="velaboot1"))

        # Boot partition: kernel, ramdisk, vendor data, grub checksum file and the manifest.
        f2 = {"zImage": 256 * 1024, "rd.gz": 512 * 1024, "vendor": 1024,
              "grub_cksum.vela": "stage2 1234567890 49152\n"}
        f2 = {k: _content(v, rng) for k, v in _merge(f2, self.boot2_files).items()}
        d = staged("velaboot2", f2)
        if "checksum.vela" not in f2:
            write_manifest(d, [n for n in f2 if "/" not in n], seed=rng.randrange(1 << 30))
        commands.append(mkfs_command(self._image("velaboot2"), self.boot2_size_kib, "ext2", d, label="velaboot2"))

        # Root partition with the installed system.
        rf = {}
        if self.installed is not None:
            rf = {"etc.defaults/VERSION": format_kv(self.installed["version"]),
                  "etc.defaults/velainfo.conf": format_kv(self.installed["velainfo"]),
                  "etc/velainfo.conf": format_kv(_merge(self.installed["velainfo"], {"runha": "no"}))}
        rf = {k.lstrip("/"): _content(v, rng) for k, v in _merge(rf, self.root_files).items()}
        d = staged("root", rf)
        commands.append(mkfs_command(self._image("root"), self.root_size_kib, "ext4", d, block_size=4096,
                                     label="root"))

        root_node = "/dev/md0" if self.raid else "/dev/sda1"
        self.devices = {
            "velaboot1": Device("velaboot1", "/dev/velaboot1", self._image("velaboot1"), "ext2"),
            "velaboot2": Device("velaboot2", "/dev/velaboot2", self._image("velaboot2"), "ext2"),
            "root": Device("root", root_node, self._image("root"), "ext4"),
        }
        for i, vol in enumerate(self.volumes):
            if vol.device is None:
                vol.device = self._volume_node(vol.mount, i)
            if vol.fstype == "tmpfs":
                continue
            name = self._volume_name(vol)
            commands.append(mkfs_command(self._image(name), vol.size_mib * 1024, vol.fstype, block_size=1024))
            self.devices[name] = Device(name, vol.device, self._image(name), vol.fstype, volume=vol.mount)
        try:
            run_all(commands)
        finally:
            for d in stagings:
                shutil.rmtree(d, ignore_errors=True)
        for dev in self.devices.values():
            dev.loop = LoopDevice(dev.image)
            self._loops.append(dev.loop)

    @staticmethod
    def _volume_name(vol: Volume) -> str:
        return re.sub(r"[^A-Za-z0-9]+", "_", vol.mount).strip("_")  # "volume1", "volumeUSB1_usbshare"

    @staticmethod
    def _volume_node(mount: str, index: int) -> str:
        m = re.match(r"/volume(USB|SATA|X|Gluster)?(\d*)", mount)
        kind, number = (m.group(1) or "", m.group(2) or "0") if m else ("", str(index))
        if not kind:
            return f"/dev/md{int(number) + 1}"
        return f"/dev/{kind.lower()}{number}p1"

    def _spawn_init(self) -> None:
        cmd = [UNSHARE, "--mount", "--ipc", "--propagation", "private", "--fork", "--",
               PYTHON, "-I", "-S", os.path.join(PACKAGE_DIR, "_init.py")]
        # Its own session: a ^C at the terminal reaches the harness, which then stops it in order.
        self._unshare = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         start_new_session=True, env={"PATH": PATH, "LC_ALL": "C.UTF-8"})
        self._unshare.stdin.write(json.dumps({"root": self.root, "state": self.state, "model": self.model}) + "\n")
        self._unshare.stdin.flush()

    def _wait_init(self) -> None:
        ready = self._read_answer("setup", timeout=30)
        if not ready.get("ok"):
            raise ApplianceError(f"appliance init failed: {ready.get('error')}")
        self.pid = ready["pid"]
        self.mntns = ready["mntns"]
        # Pin the namespace: while this descriptor is open its inode number cannot be
        # reused by another namespace, so the member scan at teardown never matches (and
        # kills) processes of some other sandbox that happens to get the same number.
        self._mntns_fd = os.open(f"/proc/{self.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        if os.readlink(f"/proc/{self.pid}/ns/mnt") != self.mntns:
            raise ApplianceError("appliance init changed its mount namespace")

    def _request(self, obj: dict, timeout: float = 60) -> dict:
        proc = self._unshare
        if proc is None or proc.poll() is not None:
            raise ApplianceError("appliance init is not running")
        try:
            proc.stdin.write(json.dumps(obj) + "\n")
            proc.stdin.flush()
        except BrokenPipeError as e:
            raise ApplianceError("appliance init is gone") from e
        return self._read_answer(obj.get("op"), timeout)

    def _read_answer(self, what: str, timeout: float) -> dict:
        proc = self._unshare
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        if not ready:
            raise ApplianceError(f"appliance init did not answer {what!r}")
        line = proc.stdout.readline()
        if not line:
            raise ApplianceError("appliance init exited")
        return json.loads(line)

    def _namespace_members(self) -> list[int]:
        found = []
        if not self.mntns:
            return found
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/ns/mnt") == self.mntns:
                    found.append(int(name))
            except OSError:
                pass
        return found

    def _stop_init(self) -> None:
        proc = self._unshare
        if proc is None:
            return
        try:
            if proc.poll() is None:
                try:
                    self._request({"op": "stop"}, timeout=30)
                except ApplianceError:
                    pass
                try:
                    proc.stdin.close()
                except OSError:
                    pass
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    pass
            # Whatever is still inside the namespace (init killed, or stuck) is ended here;
            # these are processes this appliance started.
            deadline = time.monotonic() + 15
            while True:
                pids = self._namespace_members()
                if not pids:
                    break
                if time.monotonic() > deadline:
                    raise ApplianceError(f"processes {pids} of the appliance do not end")
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.01)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        finally:
            for stream in (proc.stdin, proc.stdout):
                try:
                    stream.close()
                except (OSError, AttributeError):
                    pass
            self._unshare = None
            # Only now may the namespace (and its number) go away.
            if self._mntns_fd >= 0:
                os.close(self._mntns_fd)
                self._mntns_fd = -1

    # --- paths and files ---------------------------------------------------------------

    def path(self, path: str) -> str:
        """Host path of an appliance path (valid while the appliance runs)."""
        if not path.startswith("/"):
            raise ValueError(f"appliance paths are absolute: {path!r}")
        return f"/proc/{self.pid}/root{self.root}{path}"

    def _ns_path(self, path: str) -> str:
        """Host path of a path as the init process sees it (outside the appliance root)."""
        return f"/proc/{self.pid}/root{path}"

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.path(path))

    def read_bytes(self, path: str) -> bytes:
        with open(self.path(path), "rb") as f:
            return f.read()

    def read_text(self, path: str) -> str:
        return self.read_bytes(path).decode("utf-8", "surrogateescape")

    def read_optional(self, path: str) -> str | None:
        """The text of a regular file; None when there is none. Anything else planted under the
        name (a FIFO would block the reader, a link could lead out of the appliance) reads as
        None too."""
        try:
            if not stat.S_ISREG(os.lstat(self.path(path)).st_mode):
                return None
            return self.read_text(path)
        except FileNotFoundError:
            return None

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

    # --- running commands --------------------------------------------------------------

    def command(self, argv: list[str], cwd: str = "/") -> list[str]:
        """The host command line that runs `argv` inside the appliance."""
        root = f"/proc/{self.pid}/root{self.root}"
        return [NSENTER, "-t", str(self.pid), "-m", "-i", f"--root={root}", f"--wd={root}{cwd}", "--", *argv]

    def environment(self, env: dict | None = None) -> dict:
        e = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "USER": "root", "LOGNAME": "root",
             "SHELL": "/bin/bash"}
        e.update({k: os.environ[k] for k in PASSED_ENV if k in os.environ})
        e.update(env or {})
        return e

    def run(self, argv: list[str], *, cwd: str = "/", env: dict | None = None, input: bytes | str | None = None,
            timeout: float | None = 600, check: bool = False) -> RunResult:
        """Run a program inside the appliance and wait for it."""
        t0 = time.monotonic()
        data = input.encode() if isinstance(input, str) else input
        proc = subprocess.Popen(self.command(argv, cwd), stdin=subprocess.PIPE if data is not None else
                                subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environment(env))
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except BaseException:
            proc.kill()
            proc.communicate()
            raise
        res = RunResult(list(argv), proc.returncode, out.decode("utf-8", "surrogateescape"),
                        err.decode("utf-8", "surrogateescape"), time.monotonic() - t0)
        return res.check() if check else res

    def shell(self, argv: list[str] | None = None, cwd: str = "/", env: dict | None = None) -> int:
        """Run an interactive program (default: bash) on the caller's terminal."""
        argv = argv or ["/bin/bash", "--norc", "-i"]
        e = self.environment({"PS1": f"appliance:\\w# ", **(env or {})})
        proc = subprocess.Popen(self.command(argv, cwd), env=e)
        old = signal.signal(signal.SIGINT, signal.SIG_IGN)  # ^C belongs to the shell
        try:
            return proc.wait()
        finally:
            signal.signal(signal.SIGINT, old)

    # --- stand-ins, syslog and install flag --------------------------------------------

    def sync(self) -> None:
        """Collect everything sent to syslog and the install flag, and every progress record
        written, so far."""
        answer = self._request({"op": "sync", "syslog_from": len(self._syslog_raw), "flag_from": len(self._flag),
                                "progress_from": len(self._progress)})
        if not answer.get("ok"):
            raise ApplianceError(f"sync failed: {answer}")
        self._syslog_raw.extend(answer["syslog"])
        self._flag.extend(answer["flag"])
        self._progress.extend(answer["progress"])
        self._progress_error = answer.get("progress_error")

    def syslog_mark(self) -> int:
        self.sync()
        return len(self._syslog_raw)

    def syslog(self, since: int = 0) -> SyslogView:
        """Messages received on /dev/log (after mark `since`), oldest first."""
        self.sync()
        return SyslogView(parse(r["raw"]) for r in self._syslog_raw[since:])

    def flag_mark(self) -> int:
        self.sync()
        return len("".join(self._flag))

    def install_flag_writes(self, since: int = 0) -> str:
        """Every byte written to /proc/sys/kernel/vela_install_flag (after mark `since`), in order."""
        self.sync()
        return "".join(self._flag)[since:]

    def progress_mark(self) -> int:
        self.sync()
        return len(self._progress)

    def progress_writes(self, since: int = 0) -> list[str]:
        """Content of /tmp/update.progress after each record written to it (after mark `since`),
        oldest first. Raises ApplianceError when records could not be captured."""
        self.sync()
        if self._progress_error:
            raise ApplianceError(f"progress records unavailable: {self._progress_error}")
        return [r["raw"] for r in self._progress[since:]]

    def progress_records(self, since: int = 0) -> list[str]:
        """The same as "letter:value" strings, e.g. ["A:10", "P:0", ..., "R:0"]."""
        return progress_records(self.progress_writes(since))

    def progress_timeline(self, since: int = 0) -> list[tuple[float, str]]:
        """(wall-clock time, "letter:value") of each record (after mark `since`)."""
        records = self.progress_records(since)  # syncs
        return list(zip((r["time"] for r in self._progress[since:]), records))

    def set_model(self, text: str) -> None:
        """Content of /proc/sys/kernel/vela_hw_version, e.g. "HX210+-j\\n"."""
        host = self.path("/proc/sys/kernel/vela_hw_version")
        os.chmod(host, 0o644)
        with open(host, "w") as f:
            f.write(text)
        os.chmod(host, 0o444)
        self.model = text

    def set_partitions(self, disk: str, table: dict[int, Partition]) -> None:
        """The partition table of /dev/<disk> reported by the sfdisk stand-in."""
        self.partitions[disk] = dict(table)
        self._write_partitions()

    def _write_partitions(self) -> None:
        data = {disk: {str(n): {"start": p.start, "sectors": p.sectors, "type": p.type, "line": p.line,
                                "status": p.status} for n, p in table.items()}
                for disk, table in self.partitions.items()}
        self.write(PARTITIONS_FILE, json.dumps(data, indent=1) + "\n")

    def standin_calls(self, tool: str | None = None) -> list[list[str]]:
        """Argument vectors of the stand-in commands run so far (tool name first)."""
        text = self.read_optional(CALLS_LOG) or ""
        calls = [line.split("\t") for line in text.splitlines() if line]
        return [c for c in calls if tool is None or c[0] == tool]

    # --- system setup ------------------------------------------------------------------

    def write_version(self, values: dict | None = None, raw: str | None = None, root: str = "/") -> None:
        """/etc.defaults/VERSION of the running system (root "/")."""
        self.write(root.rstrip("/") + "/etc.defaults/VERSION", raw if raw is not None else format_kv(values or {}))

    def write_velainfo(self, values: dict | None = None, raw: str | None = None, root: str = "/") -> None:
        """/etc.defaults/velainfo.conf (platform defaults)."""
        self.write(root.rstrip("/") + "/etc.defaults/velainfo.conf",
                   raw if raw is not None else format_kv(values or {}))

    def write_local_velainfo(self, values: dict | None = None, raw: str | None = None, root: str = "/") -> None:
        """/etc/velainfo.conf (local settings, e.g. runha)."""
        self.write(root.rstrip("/") + "/etc/velainfo.conf", raw if raw is not None else format_kv(values or {}))

    SERVICE_LAYERS = {"base": "/usr/vela/etc/velaservice.d", "override": "/usr/vela/etc/velaservice.override",
                      "run": "/run/velaservice/service"}

    def write_service_cfg(self, service: str, config: dict | str, layer: str = "base") -> str:
        """A service configuration file (layer "base", "override" or "run"); returns its path."""
        path = f"{self.SERVICE_LAYERS[layer]}/{service}.cfg"
        self.write(path, config if isinstance(config, str) else json.dumps(config, indent=4) + "\n")
        return path

    def enable_package(self, package: str, enabled: bool = True) -> None:
        """The /var/packages/<package>/enabled marker."""
        self.mkdir(f"/var/packages/{package}")
        if enabled:
            self.write(f"/var/packages/{package}/enabled", "")
        else:
            self.remove(f"/var/packages/{package}/enabled")

    def set_ha(self, running: bool | None = None, active: bool = False) -> None:
        """High-availability markers: running True/False writes the marker, None writes neither."""
        for p in ("/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active"):
            self.remove(p)
        if running is True:
            self.write("/tmp/.ha.running", "")
        elif running is False:
            self.write("/tmp/.ha.not.running", "")
        if active:
            self.write("/tmp/ha_role_active", "")

    def set_dual_head(self, dual: bool | None) -> None:
        """Dual-head markers in /tmp; None removes both."""
        for p in ("/tmp/.dualhead", "/tmp/.not.dualhead"):
            self.remove(p)
        if dual is not None:
            self.write("/tmp/.dualhead" if dual else "/tmp/.not.dualhead", "")

    def _populate(self) -> None:
        if self.network_install:
            self.remove("/initrd")
        else:
            self.mkdir("/initrd")
        self.write_version(self.version)
        self.write_velainfo(self.velainfo)
        self.write_local_velainfo(self.local_velainfo)
        # Stand-ins for platform commands this machine lacks.
        self.mkdir("/run/appliance")
        self.mkdir("/usr/lib/appliance")
        shutil.copy2("/usr/bin/cksum", self.path("/usr/lib/appliance/gnu-cksum"))
        shutil.copyfile(os.path.join(STANDINS, "cksum"), self.path("/usr/bin/cksum"))
        os.chmod(self.path("/usr/bin/cksum"), 0o755)
        shutil.copyfile(os.path.join(STANDINS, "sfdisk"), self.path("/usr/sbin/sfdisk"))
        os.chmod(self.path("/usr/sbin/sfdisk"), 0o755)
        self._write_partitions()
        for dev in self.devices.values():
            self._mknod(dev.node, dev.loop.rdev)
        rng = random.Random(self.seed + 1)
        for p, v in self.files.items():
            if v is None:
                self.remove(p)
            else:
                self.write(p, _content(v, rng))

    # --- volumes -----------------------------------------------------------------------

    def _volume(self, mount: str) -> Volume:
        for v in self.volumes:
            if v.mount == mount:
                return v
        raise KeyError(mount)

    def _mount_volumes(self) -> None:
        for vol in self.volumes:
            self._mount_volume(vol)

    def _mount_volume(self, vol: Volume) -> None:
        self.mkdir(vol.mount)
        if vol.fstype == "tmpfs":
            self.run(["/bin/mount", "-t", "tmpfs", "-o", f"rw,size={vol.size_mib}m,mode=0755", vol.device,
                      vol.mount], check=True)
        else:
            opts = "rw,noinit_itable" if vol.fstype == "ext4" else "rw"
            self.run(["/bin/mount", "-t", vol.fstype, "-o", opts, vol.device, vol.mount], check=True)
        if vol.free_kib is not None:
            self.set_free_space(vol.mount, vol.free_kib)
        if vol.readonly:
            self.remount(vol.mount, readonly=True)

    def add_volume(self, vol: Volume) -> None:
        """Make and mount another volume while the appliance runs."""
        i = len(self.volumes)
        self.volumes.append(vol)
        if vol.device is None:
            vol.device = self._volume_node(vol.mount, i)
        if vol.fstype != "tmpfs":
            name = self._volume_name(vol)
            make_ext(self._image(name), vol.size_mib * 1024, vol.fstype, block_size=1024)
            dev = Device(name, vol.device, self._image(name), vol.fstype, LoopDevice(self._image(name)), vol.mount)
            self._loops.append(dev.loop)
            self.devices[name] = dev
            self._mknod(dev.node, dev.loop.rdev)
        self._mount_volume(vol)

    def umount(self, path: str) -> None:
        self.run(["/bin/umount", path], check=True)

    def remount(self, mount: str, readonly: bool) -> None:
        self.run(["/bin/mount", "-o", "remount," + ("ro" if readonly else "rw"), mount], check=True)
        try:
            self._volume(mount).readonly = readonly
        except KeyError:
            pass

    def free_kib(self, path: str) -> int:
        """Free space for users (statfs f_bavail) of the filesystem holding `path`, in KiB."""
        st = os.statvfs(self.path(path))
        return (st.f_bavail * st.f_bsize) >> 10

    def set_free_space(self, mount: str, kib: int) -> None:
        """Make statfs of the volume report exactly `kib` KiB available, with a filler file."""
        host = self.path(mount)
        st = os.statvfs(host)
        if (kib * 1024) % st.f_bsize:
            raise ApplianceError(f"{mount}: free space must be a multiple of {st.f_bsize} bytes")
        filler = os.path.join(host, FILLER)
        fd = os.open(filler, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            for _ in range(64):
                # Files written before (a patch) may still wait for their blocks and the
                # metadata that writeback allocates: settle them first, or the free space
                # drops later, at a moment nobody chose.
                _syncfs(fd)
                avail = self.free_kib(mount)
                delta = avail - kib
                if delta == 0:
                    return
                size = os.fstat(fd).st_size
                if delta > 0:
                    try:
                        os.posix_fallocate(fd, size, delta * 1024)
                    except OSError:  # metadata needs room too: take a smaller step
                        os.posix_fallocate(fd, size, max(delta // 2, 1) * 1024)
                else:
                    if size == 0:
                        raise ApplianceError(f"{mount}: only {avail} KiB can be free, {kib} asked")
                    os.ftruncate(fd, max(size + delta * 1024, 0))
            raise ApplianceError(f"{mount}: free space does not settle at {kib} KiB")
        finally:
            os.close(fd)

    # --- devices -----------------------------------------------------------------------

    def _mountinfo(self) -> list[dict]:
        mounts = []
        with open(f"/proc/{self.pid}/mountinfo") as f:
            for line in f:
                parts = line.split()
                sep = parts.index("-")
                mounts.append({"dev": parts[2], "root": parts[3], "point": parts[4].replace("\\040", " "),
                               "options": parts[5], "fstype": parts[sep + 1], "source": parts[sep + 2]})
        return mounts

    def device(self, name: str) -> Device:
        """A device by name ("velaboot1", "velaboot2", "root", "volume1") or node ("/dev/md0")."""
        for dev in self.devices.values():
            if name in (dev.name, dev.node):
                return dev
        raise KeyError(name)

    def _device_of(self, majmin: str) -> Device | None:
        for dev in self.devices.values():
            if dev.loop and dev.loop.number >= 0:
                rdev = dev.loop.rdev
                if f"{os.major(rdev)}:{os.minor(rdev)}" == majmin:
                    return dev
        return None

    @contextmanager
    def mounted_device(self, name: str, writable: bool = False) -> Iterator[str]:
        """Mount a device (e.g. "velaboot2", "root") outside the appliance's view and yield the
        host path of its top directory. Writes need writable=True; the device must not be in
        use by the appliance at the same time."""
        dev = self.device(name)
        point = os.path.join(self.state, "peek", name)
        os.makedirs(self._ns_path(point), exist_ok=True)
        opts = ["-o", "rw" if writable else "ro"]
        cmd = [NSENTER, "-t", str(self.pid), "-m", "--", "/bin/mount", "-t", dev.fstype, *opts,
               dev.loop.path, point]
        proc = subprocess.run(cmd, capture_output=True, text=True, env={"PATH": PATH})
        if proc.returncode != 0 and not writable:  # mounted read-write elsewhere: same state
            cmd[cmd.index("ro")] = "rw"
            proc = subprocess.run(cmd, capture_output=True, text=True, env={"PATH": PATH})
        if proc.returncode != 0:
            raise ApplianceError(f"cannot mount {name}: {proc.stderr.strip()}")
        try:
            yield self._ns_path(point)
        finally:
            subprocess.run([NSENTER, "-t", str(self.pid), "-m", "--", "/bin/umount", point],
                           capture_output=True, env={"PATH": PATH}, check=True)

    def device_files(self, name: str) -> dict[str, bytes]:
        """Every regular file on a device (relative path -> content); symlinks as "-> target"."""
        out: dict[str, bytes] = {}
        with self.mounted_device(name) as top:
            for dirpath, dirnames, filenames in os.walk(top):
                dirnames[:] = [d for d in dirnames if d != "lost+found" or dirpath != top]
                for fn in filenames:
                    p = os.path.join(dirpath, fn)
                    rel = os.path.relpath(p, top)
                    if os.path.islink(p):
                        out[rel] = b"-> " + os.readlink(p).encode()
                    elif os.path.isfile(p):
                        with open(p, "rb") as f:
                            out[rel] = f.read()
        return out

    # --- what changed ------------------------------------------------------------------

    SNAPSHOT_EXCLUDE = ("/run/appliance",)
    _SKIP_FS = {"proc", "sysfs", "devpts", "overlay"}

    def snapshot(self, devices: bool = True) -> dict:
        """State of every entry the appliance may change (see changes.py for the keys)."""
        snap: dict = {}
        _changes.walk_upper(self._ns_path(os.path.join(self.state, "upper")), snap, self.SNAPSHOT_EXCLUDE)
        walked_devices = set()
        for m in self._mountinfo():
            point = m["point"]
            if not point.startswith(self.root + "/"):
                continue
            rel = point[len(self.root):]
            if m["fstype"] in self._SKIP_FS or rel == "/dev" or rel.startswith("/proc/"):
                continue
            dev = self._device_of(m["dev"])
            if dev is not None:
                if dev.name in walked_devices or not devices:
                    continue
                walked_devices.add(dev.name)
                if dev.volume:
                    _changes.walk_mount(self._ns_path(point), rel, snap)
                else:
                    _changes.walk_mount(self._ns_path(point), dev.node + ":", snap)
            else:
                _changes.walk_mount(self._ns_path(point), rel, snap, self.SNAPSHOT_EXCLUDE)
        if devices:
            for dev in self.devices.values():
                if dev.name in walked_devices or dev.volume:
                    continue
                with self.mounted_device(dev.name) as top:
                    _changes.walk_mount(top, dev.node + ":", snap)
        return snap

    def _lower_state(self, key: str):
        try:
            st = os.lstat(key)
        except OSError:
            return None
        return _changes.entry_state(st, os.readlink(key) if stat.S_ISLNK(st.st_mode) else None)

    def changes(self, before: dict, after: dict | None = None) -> _changes.Changes:
        """What changed between two snapshots (after: now)."""
        return _changes.diff(before, after if after is not None else self.snapshot(), self._lower_state)

    # --- patches and the updater -------------------------------------------------------

    def put_patch(self, patch, dest: str = "/volume1/upd@te") -> str:
        """Copy a patch directory (a path or a Patch) into the appliance; returns `dest`."""
        src = getattr(patch, "path", patch)
        host = self.path(dest)
        if os.path.lexists(host):
            shutil.rmtree(host)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        shutil.copytree(src, host, symlinks=True)
        return dest

    def read_progress(self) -> tuple[str, int] | None:
        return parse_progress(self.read_optional("/tmp/update.progress"))

    def read_message(self) -> dict[str, str] | None:
        text = self.read_optional("/tmp/update.message")
        return None if text is None else parse_kv(text)

    def read_update_log(self) -> list[tuple[str, str]] | None:
        return parse_update_log(self.read_optional("/var/log/velaupdate.log"))

    def read_customized_reason(self) -> dict[str, str] | None:
        text = self.read_optional("/tmp/customized_reason")
        return None if text is None else parse_kv(text)

    def run_updater(self, *args: str, patch_dir: str = "/volume1/upd@te", program: str | None = None,
                    cwd: str = "/", env: dict | None = None, timeout: float | None = 900,
                    track_changes: bool = True) -> UpdaterRun:
        """Run the patch's `updater` with `args` and collect what it did."""
        argv = [program or f"{patch_dir.rstrip('/')}/updater", *args]
        log_mark = self.syslog_mark()
        flag_mark = len("".join(self._flag))
        progress_mark = len(self._progress)
        before = self.snapshot() if track_changes else None
        res = self.run(argv, cwd=cwd, env=env, timeout=timeout)
        log_text = self.read_optional("/var/log/velaupdate.log")
        return UpdaterRun(
            argv=res.argv, returncode=res.returncode, stdout=res.stdout, stderr=res.stderr,
            duration=res.duration, syslog=self.syslog(log_mark), install_flag=self.install_flag_writes(flag_mark),
            changes=self.changes(before) if track_changes else _changes.Changes(),
            progress_raw=self.read_optional("/tmp/update.progress"),
            progress_writes=[r["raw"] for r in self._progress[progress_mark:]], progress_error=self._progress_error,
            message=self.read_message(),
            update_log=parse_update_log(log_text), customized_reason=self.read_customized_reason())
