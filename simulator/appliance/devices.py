"""Images and devices: the boot, root and data-volume images, their loop devices and nodes,
and looking at a device from outside the appliance."""

from __future__ import annotations

import os
import random
import re
import shutil
import subprocess
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator

from .checksum import write_manifest
from .common import DEFAULT_GRUB_CONF, NSENTER, PATH, ApplianceError, Volume, _content, _merge, format_kv
from .images import mkfs_command, populate_dir, run_all
from .loop import LoopDevice
from .recorder import Recorder, Recording
from .syslog import parse


@dataclass
class Device:
    name: str  # "velaboot1", "velaboot2", "root"
    node: str  # path in the appliance, e.g. "/dev/velaboot2"
    image: str
    fstype: str
    loop: LoopDevice | None = None
    volume: str | None = None  # mount point, for data volumes


class DevicesMixin:
    """The appliance's block devices (self.devices, name -> Device)."""

    def _image(self, name: str) -> str:
        return os.path.join(self.workdir, "images", name + ".img")

    def _define_devices(self) -> list[tuple[str, Volume]]:
        """Fills self.devices (boot devices, root partition, volumes on images) and returns the
        volumes that live on an image, by device name."""
        root_node = "/dev/md0" if self.raid else "/dev/sda1"
        self.devices = {
            "velaboot1": Device("velaboot1", "/dev/velaboot1", self._image("velaboot1"), "ext2"),
            "velaboot2": Device("velaboot2", "/dev/velaboot2", self._image("velaboot2"), "ext2"),
            "root": Device("root", root_node, self._image("root"), "ext4"),
        }
        on_images = []
        for i, vol in enumerate(self.volumes):
            if vol.device is None:
                vol.device = self._volume_node(vol.mount, i)
            if vol.fstype == "tmpfs":
                continue
            name = self._volume_name(vol)
            self.devices[name] = Device(name, vol.device, self._image(name), vol.fstype, volume=vol.mount)
            on_images.append((name, vol))
        return on_images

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

        for name, vol in self._define_devices():
            commands.append(mkfs_command(self._image(name), vol.size_mib * 1024, vol.fstype, block_size=1024,
                                         features=vol.features))
        try:
            run_all(commands)
        finally:
            for d in stagings:
                shutil.rmtree(d, ignore_errors=True)
        self._attach_loops()

    def _attach_loops(self) -> None:
        """Attaches a loop device to each image; the recorded ones through the recorder."""
        names = list(self.devices) if self.record is True else list(self.record or ())
        unknown = set(names) - set(self.devices)
        if unknown:
            raise ApplianceError(f"no device {sorted(unknown)} to record")
        if names:
            self.recorder = Recorder(self.workdir, {n: self.devices[n].image for n in names})
        for dev in self.devices.values():
            if dev.name in names:
                dev.loop = LoopDevice(self.recorder.path(dev.name), direct_io=True)
            else:
                dev.loop = LoopDevice(dev.image)
            self._loops.append(dev.loop)

    def recording_mark(self) -> int:
        """Place in the recorded writes now: the number of records so far."""
        if self.recorder is None:
            raise ApplianceError("no device is recorded")
        return self.recorder.mark()

    def recording(self) -> Recording:
        """Every write and flush of the recorded devices so far, in order, each with the
        progress record and the last log message of the appliance at that moment
        (`Recording.progress_at`, `Recording.step_at`)."""
        if self.recorder is None:
            raise ApplianceError("no device is recorded")
        rec = self.recorder.recording()
        rec.annotate(self.progress_timeline(), [(r["time"], parse(r["raw"]).message) for r in self._syslog_raw])
        return rec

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
