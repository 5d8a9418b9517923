"""Names every part of the simulated appliance shares: fixed paths, the default system, the
key-value file form, the volume and partition options, and the result of a command."""

from __future__ import annotations

import ctypes
import os
import random
from dataclasses import dataclass

from .models import DEFAULT_MODEL_NAME, MODELS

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
    "unique": MODELS[DEFAULT_MODEL_NAME].unique,
    "os_name": "KOS",
    "supportraid": "no",
    "support_emmc_boot": "no",
    "support_dual_head": "no",
    "usbstation": "no",
    "support_ha": "no",
}
DEFAULT_MODEL = MODELS[DEFAULT_MODEL_NAME].hw_version  # "HX920+-j\n"

# Generations of the appliance's own tools (name -> what sets it apart). The updater ships in
# the patch, but the programs it runs are the installed system's.
GENERATIONS = {
    "current": "the build host's tools (xz 5.4: threaded decoding with --memlimit-mt-decompress)",
    "legacy": "xz 5.2: single-threaded decoding; refuses --memlimit-mt-decompress (exit status 1)",
}
# Stand-ins of each generation: appliance path -> file in standins/. The real program is kept
# at /usr/lib/appliance/real-<name> for the stand-in to run.
GENERATION_STANDINS = {
    "current": {},
    "legacy": {"/usr/bin/xz": "xz-5.2"},
}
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
    features: tuple[str, ...] = ()  # more mke2fs -O features, e.g. "^filetype" (no types in directories)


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
