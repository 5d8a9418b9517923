"""Loop devices for appliance images, attached from the host side.

Loop devices are global, not namespaced, so every device an appliance uses is attached
here, recorded, and released at teardown. Devices are attached with the autoclear flag
and the harness keeps one read-only descriptor open: the kernel then detaches the device
by itself once the last user (the harness descriptor and any mount inside the appliance)
is gone, even when the harness is killed outright.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
import time

LOOP_CLR_FD = 0x4C01
LOOP_CONFIGURE = 0x4C0A
LOOP_CTL_REMOVE = 0x4C81
LOOP_CTL_GET_FREE = 0x4C82
LO_FLAGS_AUTOCLEAR = 4
LO_FLAGS_DIRECT_IO = 16
LO_NAME_SIZE = 64

# struct loop_info64: five u64, four u32, two name buffers, the key and two u64.
_INFO64 = struct.Struct("=5Q4I64s64s32s2Q")
# struct loop_config: fd, block_size, loop_info64, eight reserved u64.
_CONFIG = struct.Struct("=II%ds8Q" % _INFO64.size)


def existing_loop_numbers() -> set[int]:
    """Numbers of the loop devices the kernel has now (bound or not)."""
    found = set()
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return found
    for name in names:
        if name.startswith("loop") and name[4:].isdigit():
            found.add(int(name[4:]))
    return found


def backing_file(number: int) -> str | None:
    """Backing file of /dev/loopN, or None when the device is not bound."""
    try:
        with open(f"/sys/block/loop{number}/loop/backing_file", encoding="utf-8",
                  errors="surrogateescape") as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def bound_loops() -> dict[int, str]:
    """Every bound loop device and its backing file (what `losetup -a` lists)."""
    result = {}
    for n in existing_loop_numbers():
        b = backing_file(n)
        if b is not None:
            result[n] = b
    return result


class LoopDevice:
    """One image attached to a loop device; `release()` undoes it."""

    def __init__(self, image: str, read_only: bool = False, direct_io: bool = False):
        """direct_io: the device reads and writes the image with O_DIRECT, bypassing the page
        cache, so each write and flush reaches the file's filesystem (a recording one) when
        the filesystem above issues it. Refused when the kernel does not honour it."""
        self.image = os.path.abspath(image)
        self.number = -1
        self.created = False  # the kernel made a new device node for us
        self._hold = -1
        self._backing: str | None = None  # the backing file as sysfs names it once attached
        self._attach(read_only, direct_io)

    @property
    def path(self) -> str:
        return f"/dev/loop{self.number}"

    @property
    def rdev(self) -> int:
        return os.stat(self.path).st_rdev

    def _attach(self, read_only: bool, direct_io: bool) -> None:
        img = os.open(self.image, (os.O_RDONLY if read_only else os.O_RDWR) | os.O_CLOEXEC)
        try:
            name = self.image.encode()[: LO_NAME_SIZE - 1]
            flags = LO_FLAGS_AUTOCLEAR | (1 if read_only else 0) | (LO_FLAGS_DIRECT_IO if direct_io else 0)
            info = _INFO64.pack(0, 0, 0, 0, 0, 0, 0, 0, flags, name, b"", b"", 0, 0)
            config = _CONFIG.pack(img, 0, info, *([0] * 8))
            before = existing_loop_numbers()  # once: a node made during a retry is ours too
            for _ in range(100):
                ctl = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
                try:
                    number = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
                finally:
                    os.close(ctl)
                try:
                    dev = os.open(f"/dev/loop{number}", os.O_RDWR | os.O_CLOEXEC)
                except FileNotFoundError:
                    time.sleep(0.01)
                    continue
                try:
                    fcntl.ioctl(dev, LOOP_CONFIGURE, config)
                except OSError as e:
                    os.close(dev)
                    if e.errno == errno.EBUSY:  # somebody else took it first
                        continue
                    raise
                # A read-only holder keeps the device alive without counting as a writer,
                # so filesystems can still mount it exclusively.
                self._hold = os.open(f"/dev/loop{number}", os.O_RDONLY | os.O_CLOEXEC)
                os.close(dev)
                self.number = number
                self.created = number not in before
                self._backing = backing_file(number)
                if direct_io and not self._direct_io():
                    self.release()
                    raise OSError(errno.EINVAL, f"direct I/O not honoured for {self.image}")
                return
            raise OSError(errno.EBUSY, "no free loop device")
        finally:
            os.close(img)

    def _direct_io(self) -> bool:
        try:
            with open(f"/sys/block/loop{self.number}/loop/dio", encoding="ascii") as f:
                return f.read().strip() == "1"
        except OSError:
            return False

    def _attached(self) -> bool:
        current = backing_file(self.number)
        if current is None:
            return False
        if self._backing is not None:  # a file in another mount namespace has no host path
            return current == self._backing
        return os.path.realpath(current) == os.path.realpath(self.image)

    def release(self, timeout: float = 20.0) -> None:
        """Drop the holder and wait until the kernel has detached the device.

        Mounts inside an appliance are released asynchronously when its namespace dies, so
        the device may stay busy for a moment; detach is retried until the timeout.
        """
        if self.number < 0:
            return
        if self._hold >= 0:
            os.close(self._hold)
            self._hold = -1
        deadline = time.monotonic() + timeout
        delay = 0.002
        while True:
            if not self._attached():
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.path} still attached to {self.image}")
            if time.monotonic() > deadline - timeout / 2:
                self._clear()
            time.sleep(delay)
            delay = min(delay * 2, 0.1)
        if self.created:
            self._remove_node()
        self.number = -1

    def _clear(self) -> None:
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return
        try:
            fcntl.ioctl(fd, LOOP_CLR_FD)
        except OSError:
            pass
        finally:
            os.close(fd)

    def _remove_node(self) -> None:
        # The device did not exist before we asked for a free one: remove it again so the
        # host's /dev keeps only the loop nodes it had. Busy devices (someone else grabbed
        # it meanwhile) are left alone.
        try:
            ctl = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            return
        try:
            fcntl.ioctl(ctl, LOOP_CTL_REMOVE, self.number)
        except OSError:
            pass
        finally:
            os.close(ctl)
