"""Helpers of the boot media system tests: running the boot steps program inside an appliance,
and checking that the boot lock was given back."""

from __future__ import annotations

import os
import re
import shutil
import textwrap
from dataclasses import dataclass

import pytest

from appliance import LOG_ERR, Appliance, SyslogView, build_dir

PATCH_DIR = "/volume1/upd@te"
STEPS = "/usr/local/bin/boot_steps"
SEM_KEY = 466528270

# The boot file table as the patch names its files, in table order: (part, file).
TABLE = [("zImage", "zImage"), ("rd.gz", "rd.gz"), ("vendor", "vender"), ("grub_cksum.vela", "grub_cksum.vela"),
         ("hda1.tgz", "hda1.tgz"), ("updater", "updater"), ("VERSION", "VERSION"),
         ("checksum.vela", "checksum.vela")]

SEM_VALUE = """
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    semid = libc.semget(%d, 1, 0o666)
    print("none" if semid < 0 else libc.semctl(semid, 0, 12))  # GETVAL
""" % SEM_KEY


@dataclass
class StepsRun:
    returncode: int
    stdout: str
    stderr: str
    syslog: SyslogView
    install_flag: str

    @property
    def results(self) -> list[tuple[str, int]]:
        """(step, result) in the order the steps ran."""
        out = []
        for line in self.stdout.splitlines():
            step, _, value = line.partition("=")
            if step not in ("row",):
                out.append((step, int(value)))
        return out

    def result(self, step: str) -> int:
        values = [v for s, v in self.results if s == step]
        assert len(values) == 1, (step, self.stdout)
        return values[0]

    @property
    def table(self) -> list[tuple[str, str, int, int]]:
        rows = []
        for line in self.stdout.splitlines():
            if line.startswith("row="):
                part, file, datalen, need = line[4:].split(",")
                rows.append((part, file, int(datalen), int(need)))
        return rows

    def messages(self, severity: int | None = LOG_ERR) -> list[str]:
        return self.syslog.messages(severity)

    def logged(self, source: str, text: str, severity: int | None = LOG_ERR) -> bool:
        """True when exactly "<source>:<line> <text>" was logged."""
        line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
        return any(line.fullmatch(m) for m in self.messages(severity))

    def logged_fn(self, function: str, text: str) -> bool:
        """True when exactly "<function>(<line>): <text>" was logged."""
        line = re.compile(re.escape(function) + r"\(\d+\): " + re.escape(text))
        return any(line.fullmatch(m) for m in self.messages())


def install_steps(app: Appliance) -> None:
    """Put the test program into the appliance."""
    src = os.path.join(build_dir(), "tests", "boot_steps")
    if not os.path.isfile(src):
        pytest.fail(f"{src} is missing: build the boot_steps target first")
    with open(src, "rb") as f:
        app.write(STEPS, f.read(), mode=0o755)


def steps(app: Appliance, *args: str, cwd: str = PATCH_DIR) -> StepsRun:
    """Run boot_steps with `args` in `cwd` and collect its output, log and install-flag writes."""
    log_mark = app.syslog_mark()
    flag_mark = app.flag_mark()
    res = app.run([STEPS, *args], cwd=cwd)
    assert res.returncode == 0, res.stderr
    return StepsRun(res.returncode, res.stdout, res.stderr, app.syslog(log_mark), app.install_flag_writes(flag_mark))


def semaphore_value(app: Appliance) -> int | None:
    """The boot lock's semaphore value, or None when nobody created it yet."""
    out = app.run(["/usr/bin/python3", "-c", textwrap.dedent(SEM_VALUE)], check=True).stdout.strip()
    return None if out == "none" else int(out)


def mounted_at_bootmnt(app: Appliance) -> bool:
    mounts = app.run(["/bin/cat", "/proc/self/mounts"], check=True).stdout
    return any(line.split()[1] == "/tmp/bootmnt" for line in mounts.splitlines())


def assert_lock_released(app: Appliance) -> None:
    """The boot lock is free again, every raise of the install count was lowered, and no
    boot device is left mounted."""
    writes = app.install_flag_writes()
    assert re.fullmatch(r"(10)*", writes), writes
    value = semaphore_value(app)
    assert value == 1 or (value is None and not writes), value
    assert not mounted_at_bootmnt(app)


def manifest_lines(text: str, key: str) -> list[str]:
    """What "grep -i KEY" selects from a manifest: lines matching the key as a basic regular
    expression (here only "." is special), ignoring case."""
    pattern = re.compile(key, re.IGNORECASE)
    return [line + "\n" for line in text.splitlines() if pattern.search(line)]


def corrupt_loader(app: Appliance) -> None:
    """Replace the patch's "stage2" by other bytes of the same size: it no longer matches the
    patch's manifest line."""
    data = bytearray(app.read_bytes(f"{PATCH_DIR}/stage2"))
    data[len(data) // 2] ^= 0xFF
    app.write(f"{PATCH_DIR}/stage2", bytes(data))


def loader_line(app: Appliance, loader: str = "stage2") -> str:
    """The boot loader directory's manifest as a rewrite with the patch's `loader` makes it."""
    manifest = app.read_text(f"{PATCH_DIR}/checksum.vela")
    return "".join(manifest_lines(manifest, loader)).replace("grub.oldmodel", "stage2")


def put_factory_files(app: Appliance, files: dict[str, bytes | str]) -> None:
    """Write files (path below the top -> content) onto the factory partition."""
    with app.mounted_device("velaboot1", writable=True) as top:
        for rel, content in files.items():
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)


def put_patch_loader(app: Appliance, loader: str = "stage2") -> None:
    """Put the patch's `loader` with its manifest line on the factory partition, as a finished
    rewrite leaves them (the version file is left as it is)."""
    put_factory_files(app, {"boot/grub/stage2": app.read_bytes(f"{PATCH_DIR}/{loader}"),
                            "boot/grub/checksum.vela": loader_line(app, loader)})


def reset_factory(app: Appliance, files: dict[str, bytes]) -> None:
    """Make the factory partition hold exactly `files` (as device_files gave them)."""
    with app.mounted_device("velaboot1", writable=True) as top:
        for entry in os.listdir(top):
            if entry == "lost+found":
                continue
            path = os.path.join(top, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    put_factory_files(app, files)


def assert_patch_loader_installed(app: Appliance, note: object = None) -> None:
    """The factory partition holds the patch's loader, its manifest line, the edited
    configuration and the patch's version file, and its boot loader directory verifies."""
    files = app.device_files("velaboot1")
    assert files["boot/grub/stage2"] == app.read_bytes(f"{PATCH_DIR}/stage2"), note
    assert files["boot/grub/checksum.vela"].decode() == loader_line(app), note
    assert b"unit=1" not in files["boot/grub/grub.conf"], note
    assert files["GRUB_VER"] == app.read_bytes(f"{PATCH_DIR}/GRUB_VER"), note
    assert steps(app, "fmount", "fverify", "1", "fumount").result("fverify") == 0, note


STRACE = "/usr/bin/strace"


def syscall_counts(app: Appliance, argv: list[str], cwd: str = "/") -> dict[str, int]:
    """How often the process started with `argv` (not its children) makes each system call."""
    app.run([STRACE, "-qq", "-c", "-o", "/tmp/strace.count", *argv], cwd=cwd)
    counts = {}
    for line in app.read_text("/tmp/strace.count").splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[3].isdigit() and not parts[-1].startswith("total"):
            counts[parts[-1]] = int(parts[3])
    return counts


def run_with_fault(app: Appliance, argv: list[str], syscall: str, nth: int, cwd: str = "/"):
    """Run `argv` with its `nth` call of `syscall` failing with EIO (its children run clean)."""
    return app.run([STRACE, "-qq", "-o", "/dev/null", "-e", f"inject={syscall}:error=EIO:when={nth}", *argv],
                   cwd=cwd)


def alloc_bytes(path: str) -> int:
    return os.stat(path).st_blocks * 512


@pytest.fixture
def boot(make_appliance, make_patch):
    """Factory: boot(patch={...build_patch options}, patch_dir=..., **appliance options) starts an
    appliance with the boot steps program and a patch, and returns (appliance, patch). Every
    appliance it started must end its test with the boot lock given back."""
    started = []

    def start(patch: dict | None = None, patch_dir: str = PATCH_DIR, **options):
        app = make_appliance(**options)
        started.append(app)
        install_steps(app)
        p = make_patch(**{"hda1_size": 4096, **(patch or {})})
        app.put_patch(p, patch_dir)
        return app, p

    yield start
    for app in started:
        assert_lock_released(app)
