"""Checksum manifests ("checksum.vela") computed independently of the updater.

A manifest line is: checksum, size, name, sample position, sample sum. The checksum and
size are what `cksum -o 3` prints (the POSIX CRC and the byte count); the sample sum adds up
four bytes taken at an offset that the position encodes as size + offset.
"""

from __future__ import annotations

import os
import random
import stat
import zlib
from dataclasses import dataclass

_MASK = 0xFFFFFFFF
_POLY = 0x04C11DB7


def _make_table() -> list[int]:
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ _POLY) if c & 0x80000000 else (c << 1)
        table.append(c & _MASK)
    return table


_TABLE = _make_table()
_REVERSED_BITS = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def _length_bytes(n: int) -> bytes:
    out = bytearray()
    while n:
        out.append(n & 0xFF)
        n >>= 8
    return bytes(out)


def posix_crc_reference(data: bytes) -> int:
    """The POSIX cksum CRC, bit by bit as the standard describes it (slow; for cross-checks)."""
    c = 0
    for b in data + _length_bytes(len(data)):
        c = ((c << 8) & _MASK) ^ _TABLE[(c >> 24) ^ b]
    return ~c & _MASK


class PosixCrc:
    """Streaming POSIX cksum CRC.

    The MSB-first CRC equals the bit-reversed LSB-first CRC over bit-reversed bytes, so the
    work is done by zlib's crc32 (same polynomial, reflected) at C speed; the register is
    kept raw, without zlib's initial and final inversion.
    """

    def __init__(self) -> None:
        self._reg = 0  # reflected register
        self.length = 0

    def _feed(self, data: bytes) -> None:
        self._reg = zlib.crc32(data.translate(_REVERSED_BITS), self._reg ^ _MASK) ^ _MASK

    def update(self, data: bytes) -> None:
        self._feed(data)
        self.length += len(data)

    def value(self) -> int:
        saved = self._reg
        self._feed(_length_bytes(self.length))
        reg, self._reg = self._reg, saved
        return ~int(f"{reg:032b}"[::-1], 2) & _MASK


def posix_cksum(path: str) -> tuple[int, int]:
    """(CRC, byte count) of a file, as `cksum -o 3 FILE` prints them."""
    crc = PosixCrc()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            crc.update(chunk)
    return crc.value(), crc.length


@dataclass(frozen=True)
class Sample:
    offset: int
    sum: int
    size: int


class SampleError(Exception):
    """The sample cannot be taken; `code` is the error number the verifier reports."""

    def __init__(self, code: int, text: str):
        super().__init__(f"0x{code:04X} {text}")
        self.code = code


ERR_STAT = 0x2700
ERR_OUT_OF_RANGE = 0x3200
ERR_OPEN = 0x0900
ERR_READ = 0x0A00


def sample_sum(path: str, position: int, rng: random.Random | None = None) -> Sample:
    """The sample sum of one file (links are not followed).

    `position` is the requested sample position (size + offset); a negative value picks a
    pseudo-random offset from `rng`.
    """
    try:
        st = os.lstat(path)
    except OSError as e:
        raise SampleError(ERR_STAT, str(e)) from e
    mode = st.st_mode
    if stat.S_ISBLK(mode):
        return Sample(117, 2552, 0)
    if stat.S_ISCHR(mode):
        return Sample(130, 1814, 0)
    if stat.S_ISFIFO(mode):
        return Sample(51, 1824, 0)
    size = len(os.readlink(path).encode()) if stat.S_ISLNK(mode) else st.st_size
    if size == 0:
        return Sample(0, 2767, 0)
    if position < 0:
        offset = (rng or random).randrange(1 << 31) % size
    else:
        offset = position - size
        if offset < 0:
            raise SampleError(ERR_OUT_OF_RANGE, f"position {position} below size {size}")
    if stat.S_ISLNK(mode):
        return Sample(offset, offset, size)
    if offset + 3 >= size:
        if offset <= 3:
            offset = size - 4 if size >= 4 else 0
        else:
            offset -= 4
    try:
        f = open(path, "rb")
    except OSError as e:
        raise SampleError(ERR_OPEN, str(e)) from e
    with f:
        f.seek(offset)
        want = min(size, 4)
        data = f.read(want)
    if len(data) < want:
        raise SampleError(ERR_READ, "short read")
    return Sample(offset, sum(data), size)


@dataclass(frozen=True)
class ManifestEntry:
    checksum: str
    size: int
    name: str
    position: int
    sample: int

    def line(self) -> str:
        return f"{self.checksum} {self.size} {self.name} {self.position} {self.sample}\n"


def manifest_entry(path: str, name: str | None = None, rng: random.Random | None = None) -> ManifestEntry:
    """The manifest entry of one file, listed under `name` (default: its base name)."""
    name = name if name is not None else os.path.basename(path)
    st = os.lstat(path)
    sample = sample_sum(path, -1, rng)
    if stat.S_ISBLK(st.st_mode) or stat.S_ISCHR(st.st_mode) or stat.S_ISFIFO(st.st_mode):
        return ManifestEntry("0", 0, name, sample.offset, sample.sum)
    if stat.S_ISLNK(st.st_mode):
        return ManifestEntry("0", sample.size, name, sample.size + sample.offset, sample.sum)
    crc, size = posix_cksum(path)
    return ManifestEntry(str(crc), size, name, size + sample.offset, sample.sum)


def trailer(entries: list[ManifestEntry]) -> str:
    """The optional closing line with the totals of sizes, positions and sums."""
    return "#Velacksum %d %d %d\n" % (
        sum(e.size for e in entries), sum(e.position for e in entries), sum(e.sample for e in entries))


def write_manifest(directory: str, names: list[str], seed: int = 0, *, listed_as: dict[str, str] | None = None,
                   with_trailer: bool = False, extra_lines: list[str] | None = None) -> list[ManifestEntry]:
    """Write `directory`/checksum.vela for the given files (paths relative to the directory)."""
    rng = random.Random(seed)
    listed_as = listed_as or {}
    entries = [manifest_entry(os.path.join(directory, n), listed_as.get(n, n), rng) for n in names]
    with open(os.path.join(directory, "checksum.vela"), "w", encoding="utf-8") as f:
        for e in entries:
            f.write(e.line())
        for line in extra_lines or []:
            f.write(line if line.endswith("\n") else line + "\n")
        if with_trailer:
            f.write(trailer(entries))
    return entries


def parse_manifest(text: str) -> list[ManifestEntry]:
    entries = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        f = line.split()
        entries.append(ManifestEntry(f[0], int(f[1]), f[2], int(f[3]), int(f[4])))
    return entries
