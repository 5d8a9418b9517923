"""The simulated appliance: a throw-away machine image in which the updater's fixed system paths
exist and behave as on the real appliance, while the host is never touched.

Usage (with or without pytest):

    from appliance import Appliance, Volume
    with Appliance(volumes=[Volume("/volume1", size_mib=512, free_kib=300000)]) as app:
        app.run(["cat", "/proc/mounts"])

The Appliance class is put together here from one part per concern:

    namespace.py     the init process and its namespaces, running programs inside
    devices.py       the boot, root and volume images and their loop devices
    files.py         reading and writing the appliance's files from the host
    observe.py       syslog, install flag, progress records, mounts, snapshots, updater runs
    system_setup.py  version and platform files, services, packages, volumes, patches
    common.py        fixed paths, defaults, key-value files, options and results

Every name that was importable from this module still is. See docs/simulator.md.
"""

from __future__ import annotations

import os
import subprocess  # noqa: F401 (annotations)
import threading
import time

from . import changes as _changes  # noqa: F401
from .common import (CALLS_LOG, DEFAULT_GRUB_CONF, DEFAULT_MODEL, DEFAULT_PARTITIONS, DEFAULT_VELAINFO,  # noqa: F401
                     DEFAULT_VERSION, FILLER, GENERATION_STANDINS, GENERATIONS, NSENTER, PACKAGE_DIR, PARTITIONS_FILE, PASSED_ENV, PATH, PYTHON,
                     REPO_DIR, STANDINS, UNSHARE, ApplianceError, Partition, RunResult, Volume, _content, _merge,
                     _syncfs, build_dir, format_kv, parse_kv)
from .devices import Device, DevicesMixin  # noqa: F401
from .files import FilesMixin
from .loop import LoopDevice, bound_loops  # noqa: F401
from .models import DEFAULT_MODEL_NAME, MODELS
from .namespace import (NamespaceMixin, _discard, _finish_discards, _live, _live_lock,  # noqa: F401
                        _proc_start_time, _raise_interrupt, _stop_all_live, install_signal_handlers, sweep_stale)
from .observe import Mount, ObserveMixin, UpdaterRun, parse_progress, parse_update_log, progress_records  # noqa: F401
from .syslog import SyslogView, parse  # noqa: F401
from .system_setup import SetupMixin


class Appliance(NamespaceMixin, FilesMixin, DevicesMixin, SetupMixin, ObserveMixin):
    """One simulated appliance; use as a context manager (or call start() and stop())."""

    def __init__(self, *, name: str = "app", network_install: bool = False, raid: bool = False,
                 model: str = DEFAULT_MODEL, volumes: list[Volume] | None = None,
                 version: dict | None = None, velainfo: dict | None = None, local_velainfo: dict | None = None,
                 installed: str | dict | None = "same", root_size_kib: int = 256 * 1024,
                 root_files: dict | None = None, boot1_files: dict | None = None,
                 boot2_files: dict | None = None, boot1_size_kib: int = MODELS[DEFAULT_MODEL_NAME].factory_kib,
                 boot2_size_kib: int = MODELS[DEFAULT_MODEL_NAME].boot_kib,
                 partitions: dict | None = None, files: dict | None = None, seed: int = 1,
                 keep: bool | None = None, base_dir: str | None = None, generation: str = "current",
                 record: bool | tuple = False):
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
        generation: the generation of the appliance's own tools, a key of GENERATIONS
            ("current": the host's; "legacy": an xz 5.2 without --memlimit-mt-decompress).
        record: devices (names such as "velaboot2", or True for every device on an image)
            whose every write and flush is recorded in order (recorder.py): their loop
            devices read and write a file served by the recorder, with direct I/O.
            `recording()` gives what was recorded.
        """
        if generation not in GENERATIONS:
            raise ApplianceError(f"unknown appliance generation {generation!r} (known: {', '.join(GENERATIONS)})")
        self.generation = generation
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
        self.record = record
        self.recorder = None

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
        if self.recorder is not None:  # after the loop devices: it serves them to the end
            try:
                self.recorder.stop()
            except Exception as e:
                errors.append(e)
        if self.workdir and not self.keep:
            _discard(self.workdir)
        with _live_lock:
            _live.discard(self)
        self.stop_seconds = time.monotonic() - t0
        if errors:
            raise ApplianceError(f"teardown of {self.workdir}: {errors}")
