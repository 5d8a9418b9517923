"""Setup of the running system: version and platform files, model and partition table, service
configuration and package markers, data volumes and their free space, patches put in place."""

from __future__ import annotations

import json
import os
import random
import shutil

from .common import FILLER, GENERATION_STANDINS, PARTITIONS_FILE, STANDINS, ApplianceError, Partition, Volume, _content, _syncfs, format_kv
from .devices import Device
from .images import make_ext
from .loop import LoopDevice


class SetupMixin:
    """The running system's files and volumes."""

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

    def set_meminfo(self, available_kib: int | None = None, total_kib: int = 1024 * 1024,
                    raw: str | None = None) -> None:
        """Makes the machine look small (or big): /proc/meminfo inside the appliance shows
        `total_kib` and `available_kib` (no MemAvailable line when None, as on a kernel
        before 3.14), or `raw` as the whole file (e.g. "" for an empty one). Only the
        appliance's own mount namespace sees it. restore_meminfo() undoes it."""
        if raw is None:
            raw = _meminfo_text(total_kib, available_kib)
        answer = self._request({"op": "meminfo", "text": raw})
        if not answer.get("ok"):
            raise ApplianceError(f"set_meminfo: {answer.get('error')}")

    def restore_meminfo(self) -> None:
        """The kernel's own /proc/meminfo again."""
        answer = self._request({"op": "meminfo", "text": None})
        if not answer.get("ok"):
            raise ApplianceError(f"restore_meminfo: {answer.get('error')}")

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
        for path, standin in GENERATION_STANDINS[self.generation].items():
            shutil.copy2(path, self.path("/usr/lib/appliance/real-" + os.path.basename(path)))
            shutil.copyfile(os.path.join(STANDINS, standin), self.path(path))
            os.chmod(self.path(path), 0o755)
        self._write_partitions()
        for dev in self.devices.values():
            self._mknod(dev.node, dev.loop.rdev)
        rng = random.Random(self.seed + 1)
        for p, v in self.files.items():
            if v is None:
                self.remove(p)
            else:
                self.write(p, _content(v, rng))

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

    def put_patch(self, patch, dest: str = "/volume1/upd@te") -> str:
        """Copy a patch directory (a path or a Patch) into the appliance; returns `dest`."""
        src = getattr(patch, "path", patch)
        host = self.path(dest)
        if os.path.lexists(host):
            shutil.rmtree(host)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        shutil.copytree(src, host, symlinks=True)
        return dest


def _meminfo_text(total_kib: int, available_kib: int | None) -> str:
    """A /proc/meminfo of a machine with `total_kib` KiB, laid out as the kernel does."""
    free = total_kib // 8 if available_kib is None else min(available_kib, total_kib) // 2
    cached = total_kib // 4 if available_kib is None else max(0, available_kib - free)
    lines = [("MemTotal", total_kib), ("MemFree", free)]
    if available_kib is not None:
        lines.append(("MemAvailable", available_kib))
    lines += [("Buffers", total_kib // 64), ("Cached", cached), ("SwapCached", 0),
              ("Active", total_kib // 4), ("Inactive", total_kib // 4), ("SwapTotal", 0), ("SwapFree", 0),
              ("Dirty", 12), ("Writeback", 0), ("AnonPages", total_kib // 8), ("Mapped", total_kib // 32),
              ("Shmem", total_kib // 128), ("Slab", total_kib // 32), ("CommitLimit", total_kib // 2),
              ("Committed_AS", total_kib // 2)]
    text = "".join(f"{(name + ':'):<16}{value:>8} kB\n" for name, value in lines)
    return text + "HugePages_Total:       0\nHugePages_Free:        0\nHugepagesize:       2048 kB\n"
