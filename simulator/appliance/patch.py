"""Patch builder: makes a patch directory like a real one.

The manifest "checksum.vela" is computed here (checksum.py), independently of the updater's
code, so system tests cross-check the updater's verifier.
"""

from __future__ import annotations

import math
import os
import random
import shutil
import subprocess
import tarfile
from dataclasses import dataclass, field

from .appliance import DEFAULT_GRUB_CONF, DEFAULT_VELAINFO, build_dir, format_kv
from .checksum import ManifestEntry, write_manifest

XZ = "/usr/bin/xz"

DEFAULT_PATCH_VERSION = {
    "unique": DEFAULT_VELAINFO["unique"],
    "productversion": "6.2",
    "majorversion": "6",
    "minorversion": "2",
    "buildphase": "GM",
    "buildnumber": "7500",
    "smallfixnumber": "0",
    "builddate": "2017/05/02",
    "buildtime": "10:21:33",
}

DEFAULT_STRINGS = {
    "not_enough_version": "Please upgrade to %s or later before installing this update.",
    "full_volume_desc": "There is not enough free space on the volume to install this update.",
    "ldap_with_sha_desc": "The LDAP server stores passwords with SHA hashes, which this update no longer reads.",
    "incompatible_desc": "The following packages are incompatible with this update and will be stopped:",
    "never_support_desc": "The following packages are no longer supported and will be removed:",
}


@dataclass
class Patch:
    path: str  # host path of the patch directory
    version: dict[str, str]
    manifest: list[ManifestEntry] = field(default_factory=list)
    sizes: dict[str, int] = field(default_factory=dict)  # uncompressed bytes of each archive

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    @property
    def files(self) -> list[str]:
        return sorted(os.listdir(self.path))

    def entry(self, name: str) -> ManifestEntry:
        for e in self.manifest:
            if e.name == name:
                return e
        raise KeyError(name)


class _Pattern:
    """A file-like source of `size` bytes: pseudo-random (seeded), zeros, or text (seeded words
    from a small vocabulary: compresses about as well as a real system image and decodes at a
    similar speed)."""

    def __init__(self, size: int, kind: str, rng: random.Random):
        if kind not in ("random", "zeros", "text") and not kind.startswith("file:"):
            raise ValueError(f"unknown content {kind!r}")
        self.left = size
        self.kind = kind
        self.rng = rng
        self.words = None
        self.file = open(kind[5:], "rb") if kind.startswith("file:") else None
        if kind == "text":
            letters = "abcdefghijklmnopqrstuvwxyz"
            self.words = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(512)]
            self.pending = b""

    def read(self, n: int = -1) -> bytes:
        n = self.left if n < 0 else min(n, self.left)
        self.left -= n
        if self.kind == "random":
            return self.rng.randbytes(n)
        if self.kind == "zeros":
            return bytes(n)
        if self.file is not None:
            data = self.file.read(n)
            if len(data) < n:
                raise RuntimeError(f"{self.kind[5:]} shrank while it was read")
            if not self.left:
                self.file.close()
            return data
        while len(self.pending) < n:
            self.pending += (" ".join(self.rng.choices(self.words, k=max(n // 6, 64))) + "\n").encode()
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


# Where a "system" payload takes its files: the build host's own programs, libraries and text.
SYSTEM_SOURCES = ("/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/share/doc")


def system_image_members(size: int, rng: random.Random) -> dict[str, tuple[int, str]]:
    """Members of a tar of about `size` bytes made of the build host's own files (regular,
    readable, not links), chosen in a seeded order: it compresses and decodes like a real
    system image. The same host and seed give the same members."""
    files = []
    for top in SYSTEM_SOURCES:
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if os.path.isfile(path) and not os.path.islink(path) and 0 < st.st_size <= 64 << 20 \
                        and os.access(path, os.R_OK):
                    files.append((path, st.st_size))
    if not files:
        raise RuntimeError(f"no files to make a system image of in {SYSTEM_SOURCES}")
    rng.shuffle(files)
    members: dict[str, tuple[int, str]] = {}
    total = 0
    for path, length in files:
        if total >= size:
            break
        take = min(length, size - total)
        members[path.lstrip("/")] = (take, "file:" + path)
        total += take + 512  # the member's header
    if total < size:
        raise RuntimeError(f"only {total} bytes of files in {SYSTEM_SOURCES}, {size} asked")
    return members


class _Counter:
    def __init__(self, sink):
        self.sink = sink
        self.count = 0

    def write(self, data) -> int:
        self.count += len(data)
        return self.sink.write(data)


def write_xz_tar(path: str, members: dict[str, tuple[int, str] | bytes], rng: random.Random,
                 xz_options: tuple[str, ...] = ("-T1", "-0")) -> int:
    """Write an xz-compressed tar of `members` (name -> bytes, or (size, "random"|"zeros"|"text")).
    Returns the size of the uncompressed tar in bytes."""
    with open(path, "wb") as out:
        xz = subprocess.Popen([XZ, *xz_options, "-c"], stdin=subprocess.PIPE, stdout=out)
        counter = _Counter(xz.stdin)
        try:
            with tarfile.open(fileobj=counter, mode="w|", format=tarfile.GNU_FORMAT) as tar:
                for name, source in members.items():
                    info = tarfile.TarInfo(name)
                    info.mtime = 1491397629
                    info.mode = 0o644
                    if isinstance(source, (bytes, bytearray)):
                        info.size = len(source)
                        tar.addfile(info, _Bytes(bytes(source)))
                    else:
                        info.size = source[0]
                        tar.addfile(info, _Pattern(source[0], source[1], rng))
        finally:
            xz.stdin.close()
            if xz.wait() != 0:
                raise RuntimeError(f"xz failed for {path}")
    return counter.count


class _Bytes:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def read(self, n: int = -1) -> bytes:
        end = len(self.data) if n < 0 else self.pos + n
        chunk = self.data[self.pos:end]
        self.pos += len(chunk)
        return chunk


def _kib(n: int) -> int:
    return max(1, math.ceil(n / 1024))


def _content(value, rng: random.Random) -> bytes:
    if isinstance(value, int):
        return rng.randbytes(value)
    return value.encode() if isinstance(value, str) else bytes(value)


def build_patch(dest: str, *, version: dict | None = None, version_raw: str | None = None,
                updater: bool | str | None = True, boot_files: dict | None = None, grub: str | None = "stage2",
                stage2_size: int = 48 * 1024, grub_version: int | str | None = 4,
                grub_conf: str | None = DEFAULT_GRUB_CONF, hda1_size: int | None = 64 * 1024,
                hda1_content: str = "random", hda1_xz: tuple[str, ...] = ("-T1", "-0"), packages: dict[str, int] | None = None,
                indexdb_size: int | None = 8 * 1024, hdpack_size: int | None = 8 * 1024,
                strings: dict[str, str] | None = None, languages: tuple[str, ...] = ("enu",),
                markers: tuple[str, ...] = (), scripts: dict[str, str] | None = None,
                extra_files: dict | None = None, manifest: bool = True, manifest_names: dict[str, str] | None = None,
                manifest_exclude: tuple[str, ...] = (), manifest_extra_lines: list[str] | None = None,
                trailer: bool = False, seed: int = 7) -> Patch:
    """Build a patch directory at host path `dest` (replaced if present).

    Sizes are in bytes. File contents are bytes/str, or an int for that many pseudo-random bytes.
    version: overrides of the VERSION keys (None removes a key); the four extract sizes are
        computed from the archives unless given. version_raw replaces the whole file.
    updater: True copies <build dir>/updater, a path copies that file, None leaves it out.
    boot_files: overrides of "zImage", "rd.gz", "grub_cksum.vela" and the optional "vender"
        (None removes a file).
    grub: "stage2", "grub.oldmodel", "both" or None; grub_version: GRUB_VERSION of GRUB_VER
        (None: no GRUB_VER); grub_conf: None leaves grub.conf out.
    hda1_size / indexdb_size / hdpack_size: payload bytes of hda1.tgz, indexdb.txz,
        velahdpack_img.txz (xz-compressed tars; None leaves the archive out); hda1_content is
        "random", "zeros" (fast to compress), "text" (seeded words) or "system" (a tar of the build
        host's own programs, libraries and documentation, chosen in a seeded order: compresses and
        decodes like a real system image);
        hda1_xz: xz options for hda1.tgz (default one block, "-T1 -0"; for independent blocks that
        decode in parallel e.g. ("-T0", "-0", "--block-size=16MiB")).
    packages: "packages/" content, name -> bytes (None: one small package; {} an empty dir).
    markers: empty marker files ("noflashupdate", ".update_velaboot1", ...); scripts: name ->
        text, made executable ("updater_manutil", "uboot_do_upd.sh").
    manifest_names: list a file under another name (e.g. {"vender": "vendor"});
    manifest_exclude: leave files out; manifest_extra_lines: append raw lines; trailer: add
        the "#Velacksum" totals line.
    """
    rng = random.Random(seed)
    if os.path.lexists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    sizes: dict[str, int] = {}

    def put(name: str, data: bytes, mode: int = 0o644) -> None:
        path = os.path.join(dest, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    if updater:
        src = os.path.join(build_dir(), "updater") if updater is True else updater
        if not os.path.isfile(src):
            raise FileNotFoundError(f"updater program not found at {src} (build first or set UPDATER_BUILD_DIR)")
        shutil.copyfile(src, os.path.join(dest, "updater"))
        os.chmod(os.path.join(dest, "updater"), 0o755)

    boot = {"zImage": 300 * 1024, "rd.gz": 600 * 1024, "grub_cksum.vela": "stage2 3017718045 49152\n"}
    for name, value in (boot_files or {}).items():
        if value is None:
            boot.pop(name, None)
        else:
            boot[name] = value
    for name, value in boot.items():
        put(name, _content(value, rng))

    if grub in ("stage2", "both"):
        put("stage2", rng.randbytes(stage2_size))
    if grub in ("grub.oldmodel", "both"):
        put("grub.oldmodel", rng.randbytes(stage2_size))
    if grub_version is not None:
        put("GRUB_VER", f'GRUB_VERSION="{grub_version}"\n'.encode())
    if grub_conf is not None:
        put("grub.conf", grub_conf.encode())

    if hda1_size is not None:
        payload = (system_image_members(hda1_size, rng) if hda1_content == "system"
                   else {"usr/lib/system.img": (hda1_size, hda1_content)})
        sizes["hda1.tgz"] = write_xz_tar(os.path.join(dest, "hda1.tgz"), {
            "etc.defaults/VERSION": format_kv(_version_base(version)).encode(), **payload}, rng, hda1_xz)
    if indexdb_size is not None:
        sizes["indexdb.txz"] = write_xz_tar(os.path.join(dest, "indexdb.txz"),
                                            {"indexdb/index.db": (indexdb_size, "random")}, rng)
    if hdpack_size is not None:
        sizes["velahdpack_img.txz"] = write_xz_tar(os.path.join(dest, "velahdpack_img.txz"),
                                                   {"velahdpack/img.bin": (hdpack_size, "random")}, rng)
    pkgs = {"ExamplePackage-x86_64-1.0.0.spk": 16 * 1024} if packages is None else packages
    os.makedirs(os.path.join(dest, "packages"), exist_ok=True)
    for name, value in pkgs.items():
        put(os.path.join("packages", name), _content(value, rng))
    sizes["packages"] = sum(os.path.getsize(os.path.join(dest, "packages", n)) for n in pkgs)

    texts = DEFAULT_STRINGS if strings is None else strings
    for lang in languages:
        put(f"texts/{lang}/strings", ("[updater]\n" + format_kv(texts)).encode())

    for name in markers:
        put(name, b"")
    for name, text in (scripts or {}).items():
        put(name, text.encode(), 0o755)
    for name, value in (extra_files or {}).items():
        put(name, _content(value, rng))

    computed = {
        "extractsize": str(_kib(sizes.get("hda1.tgz", 0))),
        "packageextractsize": str(_kib(sizes["packages"])),
        "indexdbextractsize": str(_kib(sizes.get("indexdb.txz", 0))),
        "velahdpackimgextractsize": str(_kib(sizes.get("velahdpack_img.txz", 0))),
    }
    values = _version_base(version, computed)
    put("VERSION", (version_raw if version_raw is not None else format_kv(values)).encode())

    entries: list[ManifestEntry] = []
    if manifest:
        names = sorted(n for n in os.listdir(dest)
                       if n != "checksum.vela" and n not in manifest_exclude
                       and (os.path.islink(os.path.join(dest, n)) or os.path.isfile(os.path.join(dest, n))))
        entries = write_manifest(dest, names, seed=rng.randrange(1 << 30), listed_as=manifest_names,
                                 with_trailer=trailer, extra_lines=manifest_extra_lines)
    return Patch(dest, values, entries, sizes)


def _version_base(overrides: dict | None, computed: dict | None = None) -> dict[str, str]:
    values = dict(DEFAULT_PATCH_VERSION)
    values.update(computed or {})
    for k, v in (overrides or {}).items():
        if v is None:
            values.pop(k, None)
        else:
            values[k] = str(v)
    return values
