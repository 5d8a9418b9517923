"""Filesystem images for the appliance's devices, made on the host without mounting."""

from __future__ import annotations

import os
import shutil
import subprocess

MKFS_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "MKE2FS_CONFIG": "/etc/mke2fs.conf"}


def sparse_file(path: str, size_bytes: int) -> None:
    with open(path, "wb") as f:
        f.truncate(size_bytes)


def populate_dir(directory: str, files: dict[str, bytes | str]) -> None:
    """Write `files` (relative path -> content) below `directory`."""
    for rel, content in files.items():
        path = os.path.join(directory, rel.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)


def mkfs_command(image: str, size_kib: int, fstype: str = "ext2", tree: str | None = None, *,
                 block_size: int = 1024, journal: bool = False, label: str | None = None,
                 features: tuple[str, ...] = ()) -> list[str]:
    """Create the sparse image file and return the mkfs command that formats it (`features`:
    more mke2fs -O features, e.g. "^filetype")."""
    sparse_file(image, size_kib * 1024)
    cmd = ["/usr/sbin/mkfs." + fstype, "-q", "-F", "-b", str(block_size), "-m", "0", "-E", "nodiscard"]
    features = (*(() if fstype == "ext2" or journal else ("^has_journal",)), *features)
    if features:
        cmd += ["-O", ",".join(features)]
    if label:
        cmd += ["-L", label]
    if tree:
        cmd += ["-d", tree]
    cmd.append(image)
    return cmd


def run_all(commands: list[list[str]]) -> None:
    """Run the commands at the same time and wait for all of them; any failure raises."""
    procs = [(cmd, subprocess.Popen(cmd, env=MKFS_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
             for cmd in commands]
    failed = []
    for cmd, proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            failed.append(f"{' '.join(cmd)} failed: {out}")
    if failed:
        raise RuntimeError("; ".join(failed))


def make_ext(image: str, size_kib: int, fstype: str = "ext2", tree: str | None = None, **kw) -> None:
    """Create an ext2/ext3/ext4 image of `size_kib` KiB, filled from the directory `tree`."""
    run_all([mkfs_command(image, size_kib, fstype, tree, **kw)])
