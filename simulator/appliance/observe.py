"""Observation: what the appliance recorded (syslog, install flag, progress records, stand-in
calls), what is mounted, snapshots and their changes, the report files, and one updater run."""

from __future__ import annotations

import os
import posixpath
import re
import stat
from dataclasses import dataclass, field

from . import changes as _changes
from .common import CALLS_LOG, ApplianceError, RunResult, parse_kv
from .syslog import SyslogView, parse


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


@dataclass(frozen=True)
class Mount:
    """One line of /proc/mounts as a process inside the appliance reads it."""
    device: str
    point: str
    fstype: str
    options: tuple[str, ...]


def _unescape_mount_field(text: str) -> str:
    # The kernel writes space, tab, newline and backslash in a mounts field as \ooo.
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def parse_mounts(text: str) -> list[Mount]:
    mounts = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 4:
            raise ApplianceError(f"malformed mounts line {line!r}")
        device, point, fstype, options = (_unescape_mount_field(x) for x in fields[:4])
        mounts.append(Mount(device, point, fstype, tuple(options.split(","))))
    return mounts


class ObserveMixin:
    """What the appliance saw and what changed in it."""

    SNAPSHOT_EXCLUDE = ("/run/appliance",)
    _SKIP_FS = {"proc", "sysfs", "devpts", "overlay"}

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

    def standin_calls(self, tool: str | None = None) -> list[list[str]]:
        """Argument vectors of the stand-in commands run so far (tool name first)."""
        text = self.read_optional(CALLS_LOG) or ""
        calls = [line.split("\t") for line in text.splitlines() if line]
        return [c for c in calls if tool is None or c[0] == tool]

    def mounts(self) -> list[Mount]:
        """What is mounted, from /proc/mounts as read inside the appliance (its own mount
        namespace and root): Mount(device, point, fstype, options) in mount order."""
        return parse_mounts(self.read_text("/proc/self/mounts"))

    def is_mounted(self, path: str) -> bool:
        """Whether something is mounted at `path` inside the appliance."""
        point = posixpath.normpath("/" + path.lstrip("/"))
        return any(m.point == point for m in self.mounts())

    def _mountinfo(self) -> list[dict]:
        mounts = []
        with open(f"/proc/{self.pid}/mountinfo") as f:
            for line in f:
                parts = line.split()
                sep = parts.index("-")
                mounts.append({"dev": parts[2], "root": parts[3], "point": parts[4].replace("\\040", " "),
                               "options": parts[5], "fstype": parts[sep + 1], "source": parts[sep + 2]})
        return mounts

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
