"""Power cuts for the simulated appliance.

A power cut is modelled from the host: every process of the appliance is stopped, then the
backing files of its loop devices are copied as the host sees them, with no sync. What the
appliance's filesystems still hold in the page cache has not reached the loop device and is
lost, as it would be on a machine that loses power. `RestoredAppliance` then boots a fresh
appliance on those copies."""

from __future__ import annotations

import os
import signal
import subprocess
import time

from .appliance import Appliance

E2FSCK = "/usr/sbin/e2fsck"
# e2fsck exit status bits: 1 errors corrected, 2 reboot advised, 4 errors left
E2FSCK_LEFT = 4


def freeze(app: Appliance, limit: float = 30) -> list[int]:
    """Stops every process in the appliance but its init (which only records syslog and the
    install flag); repeats until no new process appears, since a running one may fork.
    Returns the stopped pids."""
    stopped: set[int] = set()
    deadline = time.monotonic() + limit
    while True:
        members = set(app._namespace_members()) - {app.pid} - stopped
        if not members:
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes {sorted(members)} keep appearing")
        for pid in members:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
            stopped.add(pid)
    # A stop is delivered asynchronously: wait until each process is really stopped.
    for pid in stopped:
        while True:
            try:
                with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                break  # ended
            if state in ("T", "t", "Z", "X"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"process {pid} does not stop (state {state})")
            time.sleep(0.001)
    return sorted(stopped)


def copy_sparse(src: str, dest: str) -> None:
    """Copies a file keeping its holes (the images are mostly empty)."""
    with open(src, "rb") as fin, open(dest, "wb") as fout:
        size = os.fstat(fin.fileno()).st_size
        fout.truncate(size)
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fin.fileno(), pos, os.SEEK_DATA)
            except OSError:  # ENXIO: only a hole is left
                break
            end = os.lseek(fin.fileno(), start, os.SEEK_HOLE)
            fin.seek(start)
            fout.seek(start)
            left = end - start
            while left:
                block = fin.read(min(left, 1 << 20))
                if not block:
                    raise OSError(f"{src} shrank while it was copied")
                fout.write(block)
                left -= len(block)
            pos = end


def cut_power(app: Appliance, dest_dir: str, names: tuple[str, ...] | None = None) -> dict[str, str]:
    """Copies the images of the devices `names` (default: all) into `dest_dir` as the host sees
    them now, without any sync. The caller has frozen the appliance. Returns name -> copy."""
    os.makedirs(dest_dir, exist_ok=True)
    copies = {}
    for name, dev in app.devices.items():
        if names is not None and name not in names:
            continue
        copies[name] = os.path.join(dest_dir, name + ".img")
        copy_sparse(dev.image, copies[name])
    return copies


def fsck(image: str) -> tuple[int, str]:
    """`e2fsck -p` as a boot would run it; when that leaves errors, `e2fsck -y` as an operator
    would. Returns (exit status of the last run, what was done)."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    proc = subprocess.run([E2FSCK, "-p", image], capture_output=True, text=True, env=env)
    if proc.returncode & E2FSCK_LEFT:
        proc = subprocess.run([E2FSCK, "-y", image], capture_output=True, text=True, env=env)
        return proc.returncode, "e2fsck -y"
    return proc.returncode, "repaired" if proc.returncode else "clean"


class RestoredAppliance(Appliance):
    """An appliance that boots on copies of another one's images instead of new ones.
    `images` maps device names ("velaboot1", "velaboot2", "root", "volume1") to image files,
    which are copied (the originals stay as they are). The other arguments must describe the
    same machine (raid, volumes) as the one the images come from."""

    def __init__(self, images: dict[str, str], **kw):
        super().__init__(**kw)
        self.images = dict(images)

    def _make_images(self) -> None:
        self._define_devices()
        missing = set(self.devices) - set(self.images)
        if missing:
            raise ValueError(f"no image for {sorted(missing)}")
        for name, dev in self.devices.items():
            copy_sparse(self.images[name], dev.image)
        self._attach_loops()
