"""What a run changed inside an appliance.

A snapshot maps a key to the state of one entry. Keys are appliance paths ("/etc/x") for the
root filesystem (read from the overlay's upper directory: only what differs from the host
root is there) and for the tmpfs and volume mounts; files on the devices are keyed by the
device's node ("/dev/velaboot2:/zImage"), wherever or whether the device is mounted.
"""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field

DELETED = ("deleted",)


def entry_state(st: os.stat_result, link: str | None = None) -> tuple:
    mode = st.st_mode
    if stat.S_ISDIR(mode):
        return ("dir", stat.S_IMODE(mode))
    if stat.S_ISLNK(mode):
        return ("link", link)
    if stat.S_ISREG(mode):
        return ("file", stat.S_IMODE(mode), st.st_size, st.st_mtime_ns, st.st_ino, st.st_nlink)
    return ("special", mode, st.st_rdev)


def walk_mount(host_dir: str, key_prefix: str, out: dict, exclude: tuple[str, ...] = ()) -> None:
    """Record every entry of the filesystem mounted at `host_dir`, without entering other mounts."""
    try:
        top = os.lstat(host_dir)
    except OSError:
        return
    dev = top.st_dev
    stack = [("", host_dir)]
    while stack:
        rel, path = stack.pop()
        try:
            names = os.listdir(path)
        except OSError:
            continue
        for name in names:
            child_rel = f"{rel}/{name}"
            key = key_prefix + child_rel
            if any(key == e or key.startswith(e + "/") for e in exclude):
                continue
            child = os.path.join(path, name)
            try:
                st = os.lstat(child)
            except OSError:
                continue
            if st.st_dev != dev:
                continue  # another mount, recorded on its own
            link = os.readlink(child) if stat.S_ISLNK(st.st_mode) else None
            out[key] = entry_state(st, link)
            if stat.S_ISDIR(st.st_mode):
                stack.append((child_rel, child))


def walk_upper(upper: str, out: dict, exclude: tuple[str, ...] = ()) -> None:
    """Record the overlay's upper directory: whiteouts (0:0 character devices) mean deleted."""
    stack = [("", upper)]
    while stack:
        rel, path = stack.pop()
        try:
            names = os.listdir(path)
        except OSError:
            continue
        for name in names:
            key = f"{rel}/{name}"
            if any(key == e or key.startswith(e + "/") for e in exclude):
                continue
            child = os.path.join(path, name)
            try:
                st = os.lstat(child)
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                out[key] = DELETED
                continue
            link = os.readlink(child) if stat.S_ISLNK(st.st_mode) else None
            out[key] = entry_state(st, link)
            if stat.S_ISDIR(st.st_mode):
                stack.append((key, child))


@dataclass
class Changes:
    added: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    modified: list[str] = field(default_factory=list)

    @property
    def paths(self) -> list[str]:
        return sorted(set(self.added) | set(self.removed) | set(self.modified))

    def __contains__(self, key: str) -> bool:
        return key in self.added or key in self.removed or key in self.modified

    def under(self, prefix: str) -> "Changes":
        """Only the changes at or below `prefix`."""
        keep = lambda k: k == prefix or k.startswith(prefix.rstrip("/") + "/")
        return Changes([k for k in self.added if keep(k)], [k for k in self.removed if keep(k)],
                       [k for k in self.modified if keep(k)])

    def __bool__(self) -> bool:
        return bool(self.added or self.removed or self.modified)


def diff(before: dict, after: dict, lower_state=None) -> Changes:
    """Changes from snapshot `before` to `after`.

    `lower_state(key)` gives the state an overlay key had in the host root, for keys that
    were not yet in the upper directory at `before` (None when absent).
    """
    changes = Changes()
    for key in sorted(set(before) | set(after)):
        old = before.get(key)
        new = after.get(key)
        from_lower = False
        if old is None and lower_state is not None and key.startswith("/"):
            old = lower_state(key)
            from_lower = old is not None
        if old == DELETED:
            old = None
        if new == DELETED:
            new = None
        if old == new:
            continue
        if from_lower and new is not None and old[0] == new[0] == "file" and old[:4] == new[:4]:
            continue  # copied up from the host root, content untouched (inode differs)
        if old is None:
            changes.added.append(key)
        elif new is None:
            changes.removed.append(key)
        elif old[0] == "dir" and new[0] == "dir":
            if old != new:
                changes.modified.append(key)
        else:
            changes.modified.append(key)
    return changes
