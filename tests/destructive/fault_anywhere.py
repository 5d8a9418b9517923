"""Fault anywhere: one failed call, then an honest outcome and a rerun that completes.

A full update runs on a fresh simulated appliance with exactly one fault, chosen from outside
the program:

- ("sys", "openat", 12, "EIO"): the 12th openat of the updater process fails with EIO (strace
  injects it; the children are not traced). The sleeps of the updater return at once, so a case
  takes a second or two.
- ("child", 7, "before"): the 7th child program (cp, mv, rm, mkdir, grep, sync, mount, umount,
  xz, cksum) exits with status 1 without doing anything; ("child", 7, "after"): it does its work
  and then exits with status 1.
- ("child", 7, "before", ("getdents64", 2, "EIO")): both, to reach the paths a failure opens
  (the rollback): the call is counted in the run that the child failure takes.

The outcome of the faulty run is one class; then the same patch is installed again without a
fault and the end state is compared with the one of an undisturbed update.

Good classes: "ok" (success, and the state is the full verified one), "ok-logged" (success, and
what is missing is only what a logged step failure leaves out by design: the recovery patch, a
package or index archive, the backup's removal, or the system archive moved as it is when the
room on the volume cannot be known), "failed-old" (failure and
the boot devices hold the old files), "failed-rerun" (failure, the boot devices verify, and the
rerun completes). Bad classes: "wrong-state" (success with a state that differs from the
undisturbed one), "boot-unverified" (a boot device does not verify after the run), "hang" (no
end within the time limit), "left-behind" (boot lock taken, /tmp/bootmnt or /tmpRoot mounted),
"rerun-fails" (the faultless rerun fails or leaves a wrong state). "close-artifact": a hang or a
mount left after an injected close; strace does not run the close it fails, so the descriptor
stays open where Linux would have released it: a reader of a pipe then waits for an end that
never comes, an unmount finds the filesystem busy. Not counted against the updater.

Modes and starting states: every case runs in one mode (MODES: the command line, the
appliance and the patch, e.g. a group update, a small update, network install, RAID, an older
generation of the appliance's tools) from one starting state (STATES: a fresh appliance; one
where an earlier run of the same patch was cut during its backup, right after its install,
during the factory update or during the staging; one where the patch was installed already; a
stale backup; stale staged files). The reference, an undisturbed run, is made per mode from a
fresh start; the old boot files of a case are those of its starting state. A failed run that
started with a backup of the last good system (the cut states) must leave that backup or have
put its files back: else "backup-lost", a bad class.
("path", PATH, N, "EIO") fails the N-th file call on PATH (strace -P), whatever the call.

By hand: `python3 tests/destructive/fault_anywhere.py` runs every call of every syscall of an
undisturbed run with every error the kernel can return for it, and every child; --syscalls,
--errnos, --calls, --no-children, --no-syscalls select subsets, --stride thins out the most
frequent syscalls, --jobs runs appliances side by side; a table of errno x class ends the run. The test suite runs a subset (test_fault_anywhere.py)."""

from __future__ import annotations

import argparse
import collections
import dataclasses
import hashlib
import os
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kill_anywhere as ka  # noqa: E402
from appliance import Appliance, build_dir, build_patch  # noqa: E402

PATCH_DIR = ka.PATCH_DIR
STRACE = "/usr/bin/strace"
TRACE_FILE = "/run/appliance/fault.trace"
FAULT_DIR = "/run/appliance/fault"
RUN_LIMIT = 90  # seconds; an undisturbed run takes about two
STRIDE_FROM = 8  # calls of one syscall beyond which --stride thins them out
GOOD = ("ok", "ok-logged", "failed-old", "failed-rerun")
# Steps whose failure the design logs and passes over on this model (a single-head machine):
# the recovery patch on the root partition, the moves of the package and index archives, the
# removal of the backup at the end. A success that lacks only these is "ok-logged" when the
# run logged a failure.
LOGGED_AND_IGNORED = ("root: .vela", "recovery patch does not verify", "volume1: VelaUpgradePackages",
                      "volume1: VelaUpgradeIndexdb.txz", "volume1: VelaUpgradeVelahdpackImg.txz",
                      "volume1: velab@ckup")
# A success may hold a designed alternative of the undisturbed state, when the run logged why:
# the room on the target volume cannot be known, so the archive is moved there as it is
# instead of unpacked; the next boot takes either form.
ALTERNATIVES = (
    ({"volume1: VelaUpgrade.tar missing", "volume1: VelaUpgrade.tar.gz extra"}, "Failed to statfs"),
)
BAD = ("wrong-state", "boot-unverified", "hang", "left-behind", "rerun-fails", "backup-lost")

BACKUP = "/volume1/velab@ckup"


@dataclass(frozen=True)
class Mode:
    args: tuple[str, ...] = ()  # the updater's command line
    appliance: tuple = ()  # Appliance options, as (name, value) pairs
    patch: tuple = ()  # build_patch options, as (name, value) pairs


MODES = {
    "default": Mode(),
    "group": Mode(("-g",)),
    "group-special": Mode(("-g",), patch=(("markers", (".update_velaboot1",)),)),
    "small": Mode(("-r", "/volume1")),
    "finish-s": Mode(("-s",)),
    "unpack-always": Mode(("-x",)),
    "network-install": Mode(appliance=(("network_install", True),)),
    "emmc-boot": Mode(appliance=(("velainfo", {"support_emmc_boot": "yes"}),)),
    "raid": Mode(appliance=(("raid", True),)),
    "legacy-tools": Mode(appliance=(("generation", "legacy"),)),
}
# How each starting state is made before the faulty run: None (fresh), a kill point of
# kill_anywhere (an earlier run of the same patch cut there), "installed" (the same patch
# installed already) or files (path -> content) left by an earlier patch.
STATES = {
    "fresh": None,
    "cut-backup": ("progress", "P:30"),
    "cut-install": ("progress", "P:70"),
    "cut-factory": ("progress", "P:80"),
    "cut-staging": ("log", "Decompress hda1.tgz to VelaUpgrade.tar"),
    "installed": "installed",
    "stale-backup": {f"{BACKUP}/zImage": b"zImage of an earlier patch\n", f"{BACKUP}/old.file": b"stale\n"},
    "stale-staged": {"/volume1/VelaUpgrade.tar": b"an earlier patch's system\n",
                     "/volume1/VelaUpgradePackages/old.spk": b"stale\n"},
}
CLASSES = GOOD + BAD + ("close-artifact", "not-reached")

# The sleeps return at once: the program's own waits are bounded by counts, not by the clock.
SLEEPS = ("clock_nanosleep", "nanosleep")

# Besides EIO, the errors the kernel can return for each call (man pages, and the paths the
# appliance's filesystems take). Calls not listed get EIO only.
ERRNOS = {
    "read": ["EINTR"], "pread64": ["EINTR"], "readv": ["EINTR"],
    "write": ["ENOSPC", "EINTR"], "pwrite64": ["ENOSPC", "EINTR"], "writev": ["ENOSPC", "EINTR"],
    "openat": ["ENOSPC", "ENOMEM", "EINTR"], "open": ["ENOSPC", "ENOMEM", "EINTR"],
    "close": ["EINTR"], "fsync": ["ENOSPC"], "fdatasync": ["ENOSPC"], "syncfs": ["ENOSPC"],
    "mount": ["EBUSY", "ENOMEM"], "umount2": ["EBUSY", "ENOMEM"],
    "semop": ["EINTR", "EAGAIN", "ENOMEM"], "semtimedop": ["EINTR", "EAGAIN", "ENOMEM"],
    "semget": ["ENOMEM", "ENOSPC"], "semctl": [],
    "flock": ["EINTR", "ENOMEM"], "wait4": ["EINTR"], "waitid": ["EINTR"], "poll": ["EINTR", "ENOMEM"],
    "clone": ["EAGAIN", "ENOMEM"], "clone3": ["EAGAIN", "ENOMEM"], "fork": ["EAGAIN", "ENOMEM"],
    "vfork": ["EAGAIN", "ENOMEM"], "pipe2": ["ENOMEM"], "pidfd_open": ["ENOMEM"],
    "mkdir": ["ENOSPC", "ENOMEM"], "mkdirat": ["ENOSPC", "ENOMEM"],
    "rename": ["ENOSPC", "EBUSY", "ENOMEM"], "renameat": ["ENOSPC", "EBUSY", "ENOMEM"],
    "renameat2": ["ENOSPC", "EBUSY", "ENOMEM"],
    "unlink": ["EBUSY", "ENOMEM"], "unlinkat": ["EBUSY", "ENOMEM"], "rmdir": ["EBUSY", "ENOMEM"],
    "getdents64": ["ENOMEM"], "newfstatat": ["ENOMEM"], "statx": ["ENOMEM"], "fstat": ["ENOMEM"],
    "stat": ["ENOMEM"], "lstat": ["ENOMEM"], "access": ["ENOMEM"], "faccessat": ["ENOMEM"],
    "faccessat2": ["ENOMEM"], "statfs": ["ENOMEM", "EINTR"], "fstatfs": ["ENOMEM", "EINTR"],
    "chdir": ["ENOMEM"], "fchdir": ["ENOMEM"], "getcwd": ["ENOMEM"], "readlink": ["ENOMEM"],
    "readlinkat": ["ENOMEM"], "fchown": ["ENOMEM"], "fchmod": ["ENOMEM"], "ftruncate": ["EINTR"],
    "mmap": ["ENOMEM", "EAGAIN"], "munmap": ["ENOMEM"], "mprotect": ["ENOMEM"], "brk": ["ENOMEM"],
    "socket": ["ENOMEM"], "connect": ["EINTR", "EAGAIN", "ENOMEM"], "sendto": ["EINTR", "EAGAIN", "ENOMEM"],
    "ioctl": ["ENOMEM"], "lseek": [], "fcntl": ["EINTR", "ENOMEM"],
}
# Calls a fault cannot reach in a meaningful way: the first is strace's own start of the program,
# the last ends it, and the kernel never fails geteuid or getpid.
NOT_FAULTED = {"execve", "exit_group", "exit", "geteuid", "getpid"}

FAIL_WRAPPER = """#!/bin/sh
# Counts the updater's children and fails (or stops the updater after) the chosen one.
d={fault_dir}
if [ -d "$d" ] && [ "$(cat /proc/$PPID/comm 2>/dev/null)" = updater ]; then
    n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
    echo "$n" > "$d/count"
    echo "$n {name} $*" >> "$d/log"
    if [ "$(cat "$d/at" 2>/dev/null)" = "$n" ]; then
        echo "$n" > "$d/fired"
        if [ "$(cat "$d/mode")" = stop ]; then
            # the child does its work; the updater stops right after it, for a power cut
            {real}/{name} "$@"
            status=$?
            kill -STOP "$PPID"
            echo "$n" > "$d/stopped"
            exit $status
        fi
        if [ "$(cat "$d/mode")" = before ]; then
            echo "{name}: injected failure" >&2
            exit 1
        fi
        {real}/{name} "$@"
        echo "{name}: injected failure after it ran" >&2
        exit 1
    fi
fi
exec {real}/{name} "$@"
"""


@dataclass
class Outcome:
    case: tuple
    klass: str
    first: str  # exit status and last progress record of the faulty run
    problems: list[str] = field(default_factory=list)


@dataclass
class Reference:
    """What an undisturbed update does on a fresh appliance."""
    patch: str
    old: dict[str, dict[str, str]]  # boot device -> file digests before the update
    new: dict[str, dict[str, str]]  # device -> file digests after it (boot devices, root, volume1)
    calls: dict[str, int]  # syscall -> calls made by the updater process
    children: list[tuple[int, str]]  # (n, program) of every child started
    trace: list[str]  # the updater's calls, as strace prints them
    child_lines: list[str]  # "n program arguments" of every child
    mode: str = "default"
    state: str = "fresh"
    expected: tuple[str, ...] = ()  # what full_state_problems finds after an undisturbed run


# --- state --------------------------------------------------------------------------------------

def tree_digest(top: str, skip: tuple[str, ...] = ()) -> dict[str, str]:
    """Relative path -> sha256 (files), "dir" or "-> target" of everything below `top`."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, top)
        dirnames[:] = sorted(d for d in dirnames if os.path.normpath(os.path.join(rel_dir, d)) not in skip)
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.relpath(p, top)] = "-> " + os.readlink(p) if os.path.islink(p) else "dir"
        for fn in filenames:
            p = os.path.join(dirpath, fn)
            rel = os.path.relpath(p, top)
            if rel in skip:
                continue
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            else:
                h = hashlib.sha256()
                with open(p, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                out[rel] = h.hexdigest()
    return out


BOOT_DEVICES = ("velaboot1", "velaboot2")
VOLUME_SKIP = ("lost+found", "upd@te")


def device_digest(app: Appliance, name: str) -> dict[str, str]:
    if name == "volume1":
        return tree_digest(app.path("/volume1"), VOLUME_SKIP)
    with app.mounted_device(app.device(name).name) as top:
        return tree_digest(top, ("lost+found",))


def state_digest(app: Appliance, names=BOOT_DEVICES + ("root", "volume1")) -> dict[str, dict[str, str]]:
    return {n: device_digest(app, n) for n in names}


def differences(got: dict[str, str], want: dict[str, str]) -> list[str]:
    """Paths that are missing, extra or different. A manifest is rebuilt with new sample
    positions on every run: only its presence counts here, verify_dir checks its content."""
    out = []
    for path in sorted(set(got) | set(want)):
        if path not in got:
            out.append(f"{path} missing")
        elif path not in want:
            out.append(f"{path} extra")
        elif got[path] != want[path] and os.path.basename(path) != "checksum.vela":
            out.append(f"{path} differs")
    return out


def leftovers(app: Appliance) -> list[str]:
    """Locks and mounts a run must never leave behind."""
    left = []
    points = {line.split()[1] for line in app.read_text("/proc/mounts").splitlines()}
    for point in ("/tmp/bootmnt", "/tmpRoot"):
        if point in points:
            left.append(f"{point} mounted")
    value = ka.sem_value(app)
    if value not in ("1", "none"):
        left.append(f"boot lock semaphore {value}")
    return left


def full_state_problems(app: Appliance, ref: Reference) -> list[str]:
    """Everything that differs from the state an undisturbed update leaves, plus the checks of
    the kill campaign (manifests verify, recovery patch verifies with -a), less what an
    undisturbed update of this mode leaves too (a group update stages nothing)."""
    return [p for p in all_state_problems(app, ref) if p not in ref.expected]


def all_state_problems(app: Appliance, ref: Reference) -> list[str]:
    problems = []
    got = state_digest(app)
    for name, want in ref.new.items():
        problems += [f"{name}: {d}" for d in differences(got[name], want)]
    problems += ka.boot_problems(app)
    with app.mounted_device(app.devices["volume1"].name) as top:
        problems += [f"volume1: {p}" for p in ka.verify_dir(top)]
    app.run(["/usr/bin/mount", app.devices["root"].node, "/mnt"], check=True)
    try:
        if app.run_updater("-a", "/mnt", track_changes=False).returncode != 0:
            problems.append("recovery patch does not verify")
    finally:
        app.run(["/usr/bin/umount", "/mnt"], check=True)
    return problems


# --- faults -------------------------------------------------------------------------------------

def install_fail_wrappers(app: Appliance) -> dict[str, bytes]:
    originals = {}
    for name in ka.WRAPPED:
        data = app.read_bytes(ka._program(name))
        originals[name] = data
        ka._replace(app, f"{ka.REAL_DIR}/{name}", data)
        ka._replace(app, ka._program(name),
                    FAIL_WRAPPER.format(fault_dir=FAULT_DIR, real=ka.REAL_DIR, name=name).encode())
    app.mkdir(FAULT_DIR)
    return originals


def remove_fail_wrappers(app: Appliance, originals: dict[str, bytes]) -> None:
    app.remove(FAULT_DIR)
    for name, data in originals.items():
        ka._replace(app, ka._program(name), data)


def sys_fault(case: tuple | None) -> tuple | None:
    """(call, n, errno) of the failed call of a case, if it has one."""
    if case is None or case[0] == "path":
        return None
    if case[0] == "sys":
        return case[1:]
    return case[3] if len(case) > 3 else None


def strace_argv(case: tuple | None, trace_all: bool = False, args: tuple[str, ...] = ()) -> list[str]:
    argv = [STRACE, "-qq", "-o", TRACE_FILE]
    if case is not None and case[0] == "path":
        # Only the calls on the path are traced, so the sleeps are real ones here.
        _, path, n, err = case
        return argv + ["-P", path, "-e", "trace=%file", "-e", f"inject=%file:error={err}:when={n}",
                       f"{PATCH_DIR}/updater", *args]
    fault = sys_fault(case)
    if fault is not None:
        call, n, err = fault
        argv += ["-e", f"inject={call}:error={err}:when={n}"]
    if not trace_all:
        argv += ["-e", f"trace={fault[0] if fault else 'none'}"]
    for sleep in SLEEPS:
        if fault is None or fault[0] != sleep:
            argv += ["-e", f"inject={sleep}:retval=0"]
    return argv + [f"{PATCH_DIR}/updater", *args]


def end_run(app: Appliance, proc: subprocess.Popen, baseline: set[int]) -> None:
    """Kills what a hung run left in the appliance (the tracer, the updater, its children)."""
    proc.kill()
    proc.wait()
    deadline = time.monotonic() + 30
    while (pids := set(app._namespace_members()) - baseline):
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes {sorted(pids)} of a hung run do not end")
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.01)


def run_faulty(app: Appliance, case: tuple, limit: float = RUN_LIMIT, trace_all: bool = False,
               args: tuple[str, ...] = ()) -> tuple[int | None, bool]:
    """The faulty run. Returns (exit status or None after a hang, whether the faults happened)."""
    if case[0] == "child":
        app.write(f"{FAULT_DIR}/at", f"{case[1]}\n")
        app.write(f"{FAULT_DIR}/mode", f"{case[2]}\n")
    baseline = set(app._namespace_members())
    proc = subprocess.Popen(app.command(strace_argv(case, trace_all, args)), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=app.environment())
    try:
        status = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        end_run(app, proc, baseline)
        status = None
    ka.wait_for_orphans(app, baseline)
    fired = True
    if case[0] == "child":
        fired = app.exists(f"{FAULT_DIR}/fired")
    if sys_fault(case) is not None or case[0] == "path":
        fired = fired and "INJECTED" in (app.read_optional(TRACE_FILE) or "")
    return status, fired


def progress_record(app: Appliance) -> str:
    return (app.read_optional("/tmp/update.progress") or "-").split(":      ")[0].strip()


def prepare_state(app: Appliance, ref: Reference) -> str:
    """Makes the starting state of `ref` on a fresh appliance that holds the patch; "" or a
    note when it came out otherwise (a kill point the mode never reaches)."""
    how = STATES[ref.state]
    args = MODES[ref.mode].args
    if how is None:
        return ""
    if isinstance(how, dict):
        for path, data in how.items():
            app.write(path, data)
        return ""
    if how == "installed":
        run = app.run([f"{PATCH_DIR}/updater", *args])
        if run.returncode != 0:
            raise RuntimeError(f"{ref.mode}: the first install failed with {run.returncode}")
    else:
        originals = ka.install_wrappers(app)
        status, fired = ka.run_killed(app, how, args)
        ka.remove_wrappers(app, originals)
        if not fired:
            note = f" (start: {how[1]} not reached, run ended {status})"
            app.put_patch(ref.patch, PATCH_DIR)
            return note
    # What the earlier run moved out of the patch is given back, as a user uploads it again.
    app.put_patch(ref.patch, PATCH_DIR)
    return ""


def backup_digest(app: Appliance) -> dict[str, str]:
    host = app.path(BACKUP)
    return tree_digest(host) if os.path.isdir(host) else {}


def backup_lost(app: Appliance, saved: dict[str, str]) -> list[str]:
    """A backup of the last good system that a failed run neither kept nor put back."""
    if not saved or backup_digest(app) == saved:
        return []
    boot = device_digest(app, "velaboot2")
    gone = [name for name, digest in saved.items() if boot.get(name) != digest]
    return [f"velab@ckup: {name} neither kept nor restored" for name in gone]


def check_case(ref: Reference, case: tuple) -> Outcome:
    mode = MODES[ref.mode]
    with Appliance(name="fault", **dict(mode.appliance)) as app:
        app.put_patch(ref.patch, PATCH_DIR)
        note = prepare_state(app, ref)
        old = state_digest(app, BOOT_DEVICES)
        # Only a cut run's backup holds the last good system; a stale one is any old files.
        saved = backup_digest(app) if ref.state.startswith("cut-") else {}
        originals = install_fail_wrappers(app) if case[0] == "child" else None
        mark = app.syslog_mark()
        status, fired = run_faulty(app, case, args=mode.args)
        errors = app.syslog(mark).errors()
        if originals is not None:
            remove_fail_wrappers(app, originals)
        first = ("hang" if status is None else f"exit {status}") + f" at {progress_record(app)}" + note
        if not fired:
            return Outcome(case, "not-reached", first)
        after_close = (sys_fault(case) or ("",))[0] == "close"
        accepted: set[str] = set()  # differences that are a designed alternative, logged
        if status is None:
            return Outcome(case, "close-artifact" if after_close else "hang", first)
        problems = leftovers(app)
        if problems:
            mounts_only = all(p.endswith(" mounted") for p in problems)
            return Outcome(case, "close-artifact" if after_close and mounts_only else "left-behind", first, problems)
        if status == 0:
            problems = full_state_problems(app, ref)
            for differs, line in ALTERNATIVES:
                if differs <= set(problems) and any(line in e for e in errors):
                    problems = [p for p in problems if p not in differs] + ["alternative: " + line]
                    accepted |= differs
            ignored = [p for p in problems if p.startswith(LOGGED_AND_IGNORED + ("alternative: ",))]
            if len(ignored) < len(problems):
                return Outcome(case, "wrong-state", first, problems)
            if ignored and not errors:
                return Outcome(case, "wrong-state", first, ["not logged: " + p for p in ignored])
            klass = "ok-logged" if ignored else "ok"
        else:
            boot_problems = ka.boot_problems(app)
            if boot_problems:
                return Outcome(case, "boot-unverified", first, boot_problems)
            lost = backup_lost(app, saved)
            if lost:
                return Outcome(case, "backup-lost", first, lost)
            boot = state_digest(app, BOOT_DEVICES)
            klass = "failed-old" if all(boot[n] == old[n] for n in BOOT_DEVICES) else "failed-rerun"
        mark = app.syslog_mark()
        # without a fault, and without the sleeps
        rerun = app.run(strace_argv(None, args=mode.args), timeout=RUN_LIMIT)
        problems = []
        if rerun.returncode != 0:
            problems.append(f"rerun exited {rerun.returncode}: {app.syslog(mark).errors()[-3:]}")
        problems += leftovers(app) + [p for p in full_state_problems(app, ref) if p not in accepted]
        if problems:
            return Outcome(case, "rerun-fails", first, problems)
        return Outcome(case, klass, first)


# --- the reference run and the cases ------------------------------------------------------------

def make_patch(dest: str, mode: str = "default") -> str:
    """A patch with a small system archive: each case then takes the least time; the unpack
    still takes one poll of its progress."""
    build_patch(dest, hda1_size=512 << 10, **dict(MODES[mode].patch))
    return dest


def make_reference(patch_src: str, mode: str = "default", state: str = "fresh") -> Reference:
    """The undisturbed run of `mode` from a fresh start; the cases of `state` start from
    that state."""
    with Appliance(name="fault-ref", **dict(MODES[mode].appliance)) as app:
        app.put_patch(patch_src, PATCH_DIR)
        old = state_digest(app, BOOT_DEVICES)
        originals = install_fail_wrappers(app)
        run = app.run(strace_argv(None, trace_all=True, args=MODES[mode].args))
        if run.returncode != 0:
            raise RuntimeError(f"reference run failed: {run.stderr[-2000:]}")
        log = app.read_text(f"{FAULT_DIR}/log")
        remove_fail_wrappers(app, originals)
        trace = app.read_text(TRACE_FILE).splitlines()
        calls = collections.Counter(m.group(1) for line in trace if (m := re.match(r"([a-z_0-9]+)\(", line)))
        new = state_digest(app)
        if leftovers(app):
            raise RuntimeError(f"reference run left {leftovers(app)}")
        children = []
        for line in log.splitlines():
            n, name = line.split(" ", 2)[:2]
            children.append((int(n), name))
        ref = Reference(patch_src, old, new, dict(calls), children, trace, log.splitlines(), mode, state)
        ref.expected = tuple(all_state_problems(app, ref))
    return ref


def traced_run(ref: Reference, case: tuple) -> list[str]:
    """Every call of the updater in a run with the faults of `case`: the call numbers of the
    paths that a failure opens."""
    with Appliance(name="fault-trace", **dict(MODES[ref.mode].appliance)) as app:
        app.put_patch(ref.patch, PATCH_DIR)
        prepare_state(app, ref)
        originals = install_fail_wrappers(app) if case[0] == "child" else None
        status, fired = run_faulty(app, case, trace_all=True, args=MODES[ref.mode].args)
        if originals is not None:
            remove_fail_wrappers(app, originals)
        if status is None or not fired:
            raise RuntimeError(f"traced run of {case}: exit {status}, fault reached: {fired}")
        return app.read_text(TRACE_FILE).splitlines()


def call_number(trace: list[str], call: str, pattern: str = "", after: str = "", occurrence: int = 1) -> int:
    """Number of the `occurrence`-th call of `call` whose line contains `pattern`, counting
    only from the first line that contains `after`."""
    n = 0
    seen = 0
    started = not after
    for line in trace:
        started = started or after in line
        if not line.startswith(call + "("):
            continue
        n += 1
        if started and pattern in line:
            seen += 1
            if seen == occurrence:
                return n
    raise LookupError(f"no call {call} with {pattern!r} after {after!r}")


def child_number(ref: Reference, program: str, pattern: str = "", occurrence: int = 1) -> int:
    """Number of the `occurrence`-th child running `program` with `pattern` in its arguments."""
    found = [int(line.split(" ", 1)[0]) for line in ref.child_lines
             if line.split(" ")[1] == program and pattern in line]
    if len(found) < occurrence:
        raise LookupError(f"no child {program} with {pattern!r}")
    return found[occurrence - 1]


def errnos_of(call: str) -> list[str]:
    return ["EIO"] + ERRNOS.get(call, [])


def all_cases(ref: Reference, syscalls: list[str] | None = None, errnos: list[str] | None = None,
              calls: str | None = None, children: bool = True, stride: int = 1) -> list[tuple]:
    """Every call of every syscall with each applicable error, then every child both ways.
    `calls` limits the call numbers ("1-5,9"); with `stride` k, a syscall made more than
    STRIDE_FROM times fails at its calls 1, 1+k, 1+2k... and at its last."""
    chosen = None
    if calls:
        chosen = set()
        for part in calls.split(","):
            lo, _, hi = part.partition("-")
            chosen.update(range(int(lo), int(hi or lo) + 1))
    cases = []
    for call, count in sorted(ref.calls.items()):
        if call in NOT_FAULTED or (syscalls and call not in syscalls):
            continue
        for n in range(1, count + 1):
            if chosen is not None and n not in chosen:
                continue
            if count > STRIDE_FROM and (n - 1) % stride and n != count:
                continue
            for err in errnos_of(call):
                if not errnos or err in errnos:
                    cases.append(("sys", call, n, err))
    if children:
        for n, _ in ref.children:
            if chosen is None or n in chosen:
                cases += [("child", n, "before"), ("child", n, "after")]
    return cases


def describe(case: tuple, ref: Reference) -> str:
    if case[0] == "path":
        return f"file call #{case[2]} on {case[1]} {case[3]}"
    fault = sys_fault(case)
    call = f"{fault[0]} #{fault[1]} {fault[2]}" if fault else ""
    if case[0] == "child":
        child = f"child {case[1]} ({dict(ref.children).get(case[1], '?')}) fails {case[2]}"
        return child + (", then " + call if call else "")
    return call


def error_of(case: tuple) -> str:
    return case[3] if case[0] in ("sys", "path") else f"child-{case[2]}" + ("+" + case[3][2] if len(case) > 3 else "")


def totals_table(outcomes: list[Outcome], key=lambda o: error_of(o.case)) -> str:
    table = collections.defaultdict(collections.Counter)
    for o in outcomes:
        table[key(o)][o.klass] += 1
    used = [c for c in CLASSES if any(table[e][c] for e in table)]
    width = max([14] + [len(k) + 1 for k in table])
    lines = [f"{'':{width}}" + "".join(f"{c:>16}" for c in used) + f"{'total':>8}"]
    for err in sorted(table):
        lines.append(f"{err:{width}}" + "".join(f"{table[err][c]:>16}" for c in used)
                     + f"{sum(table[err].values()):>8}")
    lines.append(f"{'total':{width}}" + "".join(f"{sum(table[e][c] for e in table):>16}" for c in used)
                 + f"{len(outcomes):>8}")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--syscalls", help="comma-separated syscalls (default: every one the updater makes)")
    parser.add_argument("--errnos", help="comma-separated errors (default: each applicable one)")
    parser.add_argument("--calls", help="call or child numbers, e.g. 1-5,9 (default: all)")
    parser.add_argument("--no-children", action="store_true", help="leave out the failing children")
    parser.add_argument("--no-syscalls", action="store_true", help="only the failing children")
    parser.add_argument("--stride", type=int, default=1,
                        help=f"only every k-th call of a syscall made more than {STRIDE_FROM} times")
    parser.add_argument("--jobs", type=int, default=1, help="appliances side by side")
    parser.add_argument("--modes", default="default", help=f"comma-separated modes or 'all' ({', '.join(MODES)})")
    parser.add_argument("--states", default="fresh", help=f"comma-separated starting states or 'all' "
                                                          f"({', '.join(STATES)})")
    parser.add_argument("--list", action="store_true", help="print the calls of an undisturbed run and stop")
    args = parser.parse_args()
    modes = list(MODES) if args.modes == "all" else args.modes.split(",")
    states = list(STATES) if args.states == "all" else args.states.split(",")
    for name, known in (("mode", MODES), ("state", STATES)):
        for value in modes if name == "mode" else states:
            if value not in known:
                parser.error(f"--{name}s: unknown {name} {value!r}")
    if args.jobs < 1 or args.stride < 1:
        parser.error("--jobs and --stride take a number of at least 1")
    os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    settings = []
    for mode in modes:
        patch_src = make_patch(os.path.join(build_dir(), f"fault-anywhere-patch-{mode}"), mode)
        fresh = make_reference(patch_src, mode)
        settings += [dataclasses.replace(fresh, state=state) for state in states]
    if len(settings) > 1 and not args.list:
        return sweep(settings, args)
    ref = settings[0]
    if args.list:
        for call, count in sorted(ref.calls.items()):
            print(f"{call:20} {count:5}  {' '.join(errnos_of(call))}")
        print(f"{len(ref.children)} children: {' '.join(name for _, name in ref.children)}")
        return 0
    cases = all_cases(ref, args.syscalls.split(",") if args.syscalls else None,
                      args.errnos.split(",") if args.errnos else None, args.calls, not args.no_children, args.stride)
    if args.no_syscalls:
        cases = [c for c in cases if c[0] == "child"]
    print(f"{sum(ref.calls.values())} calls and {len(ref.children)} children in an undisturbed run; "
          f"{len(cases)} cases", flush=True)
    outcomes = []
    with ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for out in pool.map(check_case, [ref] * len(cases), cases):
            outcomes.append(out)
            mark = "  BAD: " if out.klass in BAD else "  "
            print(f"{describe(out.case, ref):44} {out.first:24} {out.klass}"
                  + (mark + "; ".join(out.problems[:6]) if out.problems else ""), flush=True)
    print()
    print(totals_table(outcomes))
    bad = [o for o in outcomes if o.klass in BAD]
    print(f"{len(outcomes)} cases, {len(bad)} in a bad class")
    return 1 if bad else 0


def sweep(settings: list[Reference], args) -> int:
    """Every chosen case in every mode and starting state; a table per setting at the end."""
    jobs = []
    for ref in settings:
        cases = all_cases(ref, args.syscalls.split(",") if args.syscalls else None,
                          args.errnos.split(",") if args.errnos else None, args.calls, not args.no_children,
                          args.stride)
        if args.no_syscalls:
            cases = [c for c in cases if c[0] == "child"]
        jobs += [(ref, c) for c in cases]
    print(f"{len(jobs)} cases in {len(settings)} settings", flush=True)
    outcomes = []
    setting_of = {}
    with ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for (ref, _), out in zip(jobs, pool.map(check_case, *zip(*jobs))):
            outcomes.append(out)
            setting_of[id(out)] = f"{ref.mode}/{ref.state}"
            mark = "  BAD: " if out.klass in BAD else "  "
            print(f"{ref.mode}/{ref.state:14} {describe(out.case, ref):44} {out.first:24} {out.klass}"
                  + (mark + "; ".join(out.problems[:6]) if out.problems else ""), flush=True)
    print()
    print(totals_table(outcomes, key=lambda o: setting_of[id(o)]))
    bad = [o for o in outcomes if o.klass in BAD]
    print(f"{len(outcomes)} cases, {len(bad)} in a bad class")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
