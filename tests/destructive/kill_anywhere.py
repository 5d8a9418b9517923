"""Kill anywhere, rerun completes.

A full update runs on a simulated appliance and is killed with SIGKILL at one chosen point;
then the same patch is installed again on the same appliance. Points are chosen from outside
the program, never by hooks in it:

- ("child", n, "parent"): the updater is killed as it starts its n-th child program (cp, mv,
  rm, mkdir, grep, sync, mount, umount, xz, cksum); the child runs on as an orphan.
- ("child", n, "self"): the n-th child is killed instead, before it does anything.
- ("progress", "P:40"): the updater is killed once the progress file shows that record.
- ("log", "text"): the updater is killed once a system-log message ends with that text.
- ("syscall", "a,b", n): strace kills the updater as it enters its n-th call of any of the
  system calls a, b (each counted apart). ("syscall", SEM_CREATED, 1) lands between the
  creation of the boot lock's semaphore set and the operation that makes it ready.

After every rerun: result 0, both boot devices verify against their manifests, the staged
archive and its manifest are on the target volume, the boot lock is free, nothing is mounted
at /tmp/bootmnt and the recovery patch verifies with -a.

Run by hand for every point (`python3 tests/destructive/kill_anywhere.py`, a table at the
end); the test suite runs a subset (test_kill_anywhere.py)."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "simulator"))

from appliance import Appliance, build_dir, build_patch, parse_manifest  # noqa: E402
from appliance.checksum import SampleError, posix_cksum, sample_sum  # noqa: E402

PATCH_DIR = "/volume1/upd@te"
KILL_DIR = "/run/appliance/kill"
REAL_DIR = "/usr/lib/appliance/kill"
WRAPPED = ["cp", "mv", "rm", "mkdir", "grep", "sync", "mount", "umount", "xz", "cksum"]
SEM_KEY = 466528270
STRACE = "/usr/bin/strace"
# The first semaphore call after the set's creation (the appliance starts without one).
SEM_CREATED = "semctl,semtimedop,semop"

WRAPPER = """#!/bin/sh
# Counts the updater's children and kills at the chosen one.
d={kill_dir}
if [ -d "$d" ] && [ "$(cat /proc/$PPID/comm 2>/dev/null)" = updater ]; then
    n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
    echo "$n" > "$d/count"
    echo "$n {name} $*" >> "$d/log"
    if [ "$(cat "$d/at" 2>/dev/null)" = "$n" ]; then
        if [ "$(cat "$d/mode")" = parent ]; then kill -9 "$PPID"; else kill -9 "$$"; fi
    fi
fi
exec {real}/{name} "$@"
"""

SEM_VALUE = textwrap.dedent(f"""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    semid = libc.semget({SEM_KEY}, 1, 0)
    print("none" if semid < 0 else libc.semctl(semid, 0, 12))  # GETVAL
""")


@dataclass
class Outcome:
    point: tuple
    killed: str  # what the first run showed: exit status and progress record
    state: str  # what it left behind
    rerun: int
    problems: list[str]

    @property
    def ok(self) -> bool:
        return not self.problems


def _replace(app: Appliance, path: str, data: bytes, mode: int = 0o755) -> None:
    """Atomic replace: a program file may still be running as an orphan of a killed run."""
    host = app.path(path)
    os.makedirs(os.path.dirname(host), exist_ok=True)
    tmp = host + ".kill-tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, host)


def _program(name: str) -> str:
    return f"/usr/bin/{name}"


def install_wrappers(app: Appliance) -> dict[str, bytes]:
    originals = {}
    for name in WRAPPED:
        data = app.read_bytes(_program(name))
        originals[name] = data
        _replace(app, f"{REAL_DIR}/{name}", data)
        _replace(app, _program(name), WRAPPER.format(kill_dir=KILL_DIR, real=REAL_DIR, name=name).encode())
    app.mkdir(KILL_DIR)
    return originals


def remove_wrappers(app: Appliance, originals: dict[str, bytes]) -> None:
    app.remove(KILL_DIR)
    for name, data in originals.items():
        _replace(app, _program(name), data)


def verify_dir(top: str, manifest: str = "checksum.vela") -> list[str]:
    """Problems of the manifest `top`/`manifest` against the files it lists."""
    path = os.path.join(top, manifest)
    if not os.path.isfile(path):
        return [f"{manifest} missing"]
    problems = []
    base = os.path.dirname(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        entries = parse_manifest(text)
    except (ValueError, IndexError):  # a cut can leave any bytes there
        return [f"{manifest} malformed"]
    if not entries:
        problems.append(f"{manifest} empty")
    for e in entries:
        p = os.path.join(base, e.name)
        if not os.path.isfile(p):
            problems.append(f"{e.name} missing")
            continue
        crc, size = posix_cksum(p)
        try:
            sample = sample_sum(p, e.position).sum
        except SampleError:
            sample = None
        if str(crc) != e.checksum or size != e.size or sample != e.sample:
            problems.append(f"{e.name} does not verify")
    return problems


def boot_problems(app: Appliance) -> list[str]:
    problems = []
    with app.mounted_device("velaboot2") as top:
        problems += [f"velaboot2: {p}" for p in verify_dir(top)]
    with app.mounted_device("velaboot1") as top:
        problems += [f"velaboot1: {p}" for p in verify_dir(top, "boot/grub/checksum.vela")]
        problems += [f"velaboot1: {p}" for p in verify_dir(top)]
    return problems


def sem_value(app: Appliance) -> str:
    return app.run(["/usr/bin/python3", "-c", SEM_VALUE], check=True).stdout.strip()


def bootmnt_mounted(app: Appliance) -> bool:
    return any(line.split()[1] == "/tmp/bootmnt" for line in app.read_text("/proc/mounts").splitlines())


def wait_for_orphans(app: Appliance, baseline: set[int], limit: float = 300) -> None:
    """Waits until every process the killed run left behind has ended."""
    deadline = time.monotonic() + limit
    while set(app._namespace_members()) - baseline:
        if time.monotonic() > deadline:
            raise RuntimeError("processes of the killed run do not end")
        time.sleep(0.01)


def _syslog_tail(app: Appliance, text: str, mark: int) -> bool:
    return any(m.endswith(text) for m in app.syslog(mark).messages())


def run_killed(app: Appliance, point: tuple) -> tuple[int, bool]:
    """The first run, killed at `point`. Returns (exit status, whether the kill happened)."""
    kind = point[0]
    if kind == "child":
        app.write(f"{KILL_DIR}/at", f"{point[1]}\n")
        app.write(f"{KILL_DIR}/mode", f"{point[2]}\n")
    mark = app.syslog_mark()
    progress_mark = app.progress_mark()
    baseline = set(app._namespace_members())
    argv = [f"{PATCH_DIR}/updater"]
    if kind == "syscall":
        # Only the updater itself is traced; SIGKILL on entry stops it before the call.
        argv = [STRACE, "-qq", "-o", "/dev/null", "-e", f"trace={point[1]}",
                "-e", f"inject={point[1]}:signal=KILL:when={point[2]}", "--", *argv]
    proc = subprocess.Popen(app.command(argv), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=app.environment())
    fired = False
    while proc.poll() is None:
        if kind == "progress":
            # The appliance records every record, also those that last a moment only.
            fired = point[1] in app.progress_records(progress_mark)
        elif kind == "log":
            fired = _syslog_tail(app, point[1], mark)
        if fired:
            proc.kill()
            break
        # Polls the state the point names; the kill lands wherever the program then is.
        time.sleep(0.002)
    status = proc.wait()
    wait_for_orphans(app, baseline)
    if kind == "child":
        fired = status == -signal.SIGKILL or not app.exists(f"{KILL_DIR}/at") or \
            int(app.read_text(f"{KILL_DIR}/count").strip() or 0) >= point[1]
    elif kind == "syscall":
        fired = status == -signal.SIGKILL
    return status, fired


def check_point(patch_src: str, point: tuple) -> Outcome:
    with Appliance(name="kill") as app:
        app.put_patch(patch_src, PATCH_DIR)
        originals = install_wrappers(app)
        status, fired = run_killed(app, point)
        remove_wrappers(app, originals)
        progress = (app.read_optional("/tmp/update.progress") or "-").split(":      ")[0].strip()
        killed = f"exit {status} at {progress}" + ("" if fired else " (point not reached)")
        left = []
        if bootmnt_mounted(app):
            left.append("bootmnt mounted")
        if boot_problems(app):
            left.append("boot media do not verify")
        if app.exists("/volume1/velab@ckup"):
            left.append("backup dir")
        if sem_value(app) not in ("1", "none"):
            left.append(f"boot lock semaphore {sem_value(app)}")
        state = ", ".join(left) or "clean"

        run = app.run_updater(track_changes=False)
        problems = []
        if run.returncode != 0:
            problems.append(f"rerun exited {run.returncode}: {run.syslog.errors()[-3:]}")
        problems += boot_problems(app)
        staged = [n for n in ("VelaUpgrade.tar", "VelaUpgrade.tar.gz") if app.exists(f"/volume1/{n}")]
        if len(staged) != 1:
            problems.append(f"staged archives: {staged}")
        with app.mounted_device(app.devices["volume1"].name) as top:
            problems += [f"volume1: {p}" for p in verify_dir(top)]
        if sem_value(app) != "1":
            problems.append(f"boot lock semaphore {sem_value(app)}")
        if bootmnt_mounted(app):
            problems.append("something mounted at /tmp/bootmnt")
        app.run(["/usr/bin/mount", app.devices["root"].node, "/mnt"], check=True)
        try:
            if app.run_updater("-a", "/mnt", track_changes=False).returncode != 0:
                problems.append("recovery patch does not verify")
        finally:
            app.run(["/usr/bin/umount", "/mnt"], check=True)
        return Outcome(point, killed, state, run.returncode, problems)


def make_patch(dest: str) -> str:
    build_patch(dest, hda1_size=8 << 20)
    return dest


def reference_children(patch_src: str) -> list[tuple[int, str]]:
    """(n, program) of every child an undisturbed update starts, in order."""
    with Appliance(name="kill-ref") as app:
        app.put_patch(patch_src, PATCH_DIR)
        originals = install_wrappers(app)
        run = app.run_updater(track_changes=False)
        if run.returncode != 0:
            raise RuntimeError(f"reference run failed: {run.syslog.errors()}")
        log = app.read_text(f"{KILL_DIR}/log")
        remove_wrappers(app, originals)
    out = []
    for line in log.splitlines():
        n, name, *_ = line.split(" ", 2) + [""]
        out.append((int(n), name))
    return out


PROGRESS_POINTS = ["A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100",
                   "R:0"]
LOG_POINTS = ["==== Start flash update ====", "The VelaBoot partitions exist.",
              "checksum file updated by [/bin/cp -f -- /tmp/checksum.vela.tmp /tmp/bootmnt/checksum.vela]",
              "Decompress hda1.tgz to VelaUpgrade.tar", "==== Finish updater post-action ====",
              "Congratulations!! The update has been completed!!"]


def all_points(children: list[tuple[int, str]], spread: int = 36) -> list[tuple]:
    """Child points spread over the whole run (the first start of every program among them),
    alternating a kill of the updater and of the child, then the record and log points."""
    total = len(children)
    chosen = {round(i * (total - 1) / (spread - 1)) + 1 for i in range(spread)}
    seen = set()
    for n, name in children:
        if name not in seen:
            seen.add(name)
            chosen.add(n)
    points = [("child", n, "parent" if i % 2 == 0 else "self") for i, n in enumerate(sorted(chosen))]
    points += [("progress", p) for p in PROGRESS_POINTS]
    points += [("log", t) for t in LOG_POINTS]
    points += [("syscall", SEM_CREATED, 1)]
    return points


def describe(point: tuple, children: dict[int, str]) -> str:
    if point[0] == "child":
        return f"child {point[1]} ({children.get(point[1], '?')}), kill {point[2]}"
    if point[0] == "syscall":
        return f"syscall {point[1]} #{point[2]}"
    return f"{point[0]} {point[1]}"


def main() -> int:
    os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    patch_src = make_patch(os.path.join(build_dir(), "kill-anywhere-patch"))
    children = reference_children(patch_src)
    names = dict(children)
    points = all_points(children)
    print(f"{len(children)} children in an undisturbed run; {len(points)} points", flush=True)
    print(f"{'point':62} {'after the kill':44} {'state':38} rerun")
    failed = 0
    for point in points:
        out = check_point(patch_src, point)
        failed += not out.ok
        print(f"{describe(point, names):62} {out.killed:44} {out.state:38} {out.rerun}"
              + ("" if out.ok else "  FAIL: " + "; ".join(out.problems)), flush=True)
    print(f"{len(points)} points, {len(points) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
