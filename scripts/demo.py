"""Installs a sample patch with the real updater on a simulated appliance, with a live
progress bar read from the progress file as the appliance's UI reads it, then reports what
happened. Run through scripts/demo (which builds first); needs root.
"""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import math
import os
import re
import signal
import sys
import threading
import time

from appliance import Appliance, ApplianceError, Volume, build_patch
from appliance.explain import explain_run
from appliance.syslog import SEVERITY_NAMES

PROG = "scripts/demo"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATCH_DIR = "/volume1/upd@te"
PROGRESS = "/tmp/update.progress"
FAULTS = "/run/appliance/cksum-faults"  # the appliance's cksum misreads these files on purpose

SIZE_MIB = (4, 4096)
SETTLE_SECONDS = 5  # the updater's pause between unmounting the boot partition and verifying it
ATTEMPTS = 5  # install-and-verify attempts before the rollback

PHASES = {"A": "checking the system", "P": "writing the boot media", "C": "staging the new system",
          "R": "done", "S": "done"}

# Failures on purpose: what to do to the patch or the appliance, and what to expect.
FAILURES = {
    "analysis": "the patch is no newer than the installed system: refused by the version gate, nothing written",
    "install": "the patch's kernel does not fit the boot partition: install fails, old files put back at once",
    "verify": "zImage never verifies on the boot partition: five attempts (5 s settle each), then rollback",
    "factory": "the boot loader never verifies on the factory partition: rollback of the boot partition",
    "staging": "the system archive is corrupt: unpack fails in the post-action, staged files removed, rollback",
}


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        """One line naming the option, exit status 2."""
        self.exit(2, f"{self.prog}: {message}\n")


def size_mib(text: str) -> int:
    if not re.fullmatch(r"\d{1,6}", text) or not SIZE_MIB[0] <= int(text) <= SIZE_MIB[1]:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of MiB from {SIZE_MIB[0]} to {SIZE_MIB[1]}")
    return int(text)


def version() -> str:
    """The project's version, from the top CMakeLists.txt."""
    try:
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            m = re.search(r"project\(updater VERSION ([\d.]+)", f.read())
    except OSError as e:
        return f"unknown ({e.strerror})"
    return m.group(1) if m else "unknown"


def parse_args(argv):
    p = Parser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog="failure points:\n" + "".join(f"  {k:10} {v}\n" for k, v in FAILURES.items()) +
                      "\nExit status: 0 when the run ended as intended (success, or failure with --fail), 1 when\n"
                      "not, 2 for a bad option, 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped it\n"
                      "(the appliance is torn down first).\n")
    p.add_argument("--version", action="version", version=f"{PROG} (updater {version()})")
    p.add_argument("--size", type=size_mib, default=32, metavar="MIB",
                   help=f"size of the system archive's content in MiB, {SIZE_MIB[0]} to {SIZE_MIB[1]} (default 32)")
    p.add_argument("--content", choices=("text", "zeros", "random"), default="text",
                   help="system archive content: text (default; compresses and decodes like a real "
                        "system image; a few seconds per 32 MiB to make), zeros (quick to make) or random "
                        "(incompressible; slow to make)")
    p.add_argument("--fail", choices=sorted(FAILURES), metavar="POINT",
                   help="make the update fail on purpose at POINT (see below)")
    p.add_argument("--keep", action="store_true",
                   help="after the report, open a shell in the appliance (on a terminal) and keep its "
                        "work directory afterwards")
    p.add_argument("--syslog", action="store_true", help="also print every system log line of the run")
    p.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)  # scripts/demo, before building
    return p.parse_args(argv)


# --- reading the progress file as the UI does ---------------------------------------------

def read_progress(app) -> tuple[str, int] | None:
    """One poll: open, take a shared lock without waiting (the writer holds it only while it
    writes), read, let go. None while there is no record or the writer has the lock."""
    try:
        fd = os.open(app.path(PROGRESS), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return None
        data = os.pread(fd, 64, 0).decode("latin-1")
    finally:
        os.close(fd)
    m = re.match(r"(.):(-?\d+):", data)
    return (m.group(1), int(m.group(2))) if m else None


class Bar:
    WIDTH = 30

    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.last_line = None

    def show(self, record, elapsed: float, detail: str | None = None) -> None:
        if record is None:
            text, pct = "starting", 0
        else:
            letter, value = record
            if value < 0:
                text, pct = f"{PHASES.get(letter, letter)}: failed, result {-value}", 0
            elif letter in "RS":
                text, pct = PHASES[letter], 100
            else:
                text, pct = PHASES.get(letter, letter), max(0, min(value, 100))
        if detail:
            text = f"{text}: {detail}"
        fill = self.WIDTH * pct // 100
        line = f"[{'#' * fill}{'.' * (self.WIDTH - fill)}] {pct:3d}%  {text}"
        if self.tty:
            sys.stdout.write(f"\r\033[K{line}  {elapsed:5.1f} s")
            sys.stdout.flush()
        elif line != self.last_line:
            print(f"{line}  {elapsed:5.1f} s", flush=True)
        self.last_line = line

    def done(self) -> None:
        if self.tty and self.last_line is not None:
            sys.stdout.write("\n")
            sys.stdout.flush()
        self.last_line = None


class VerifyWatch:
    """What the boot-media step is doing after the install, from the progress records the
    appliance captured: each install-and-verify attempt writes P:60 once its files are on the
    partition; then the updater unmounts, waits SETTLE_SECONDS and verifies from a new mount.
    So while P:60 is the last record, the n-th P:60 is attempt n, settling until SETTLE_SECONDS
    after the record and verifying after that."""

    def __init__(self, app, mark: int):
        self.app, self.mark = app, mark
        self.checked = 0.0
        self.detail = None

    def poll(self) -> str | None:
        now = time.monotonic()
        if now - self.checked < 0.2:  # each look is a round trip to the appliance's init
            return self.detail
        self.checked = now
        try:
            timeline = self.app.progress_timeline(self.mark)
        except ApplianceError:  # records not captured on this kernel: the plain bar only
            timeline = []
        self.detail = None
        if timeline and timeline[-1][1] == "P:60":
            attempt = sum(1 for _, r in timeline if r == "P:60")
            left = SETTLE_SECONDS - (time.time() - timeline[-1][0])
            if left > 0:
                self.detail = f"settling, verify in {math.ceil(left)} s (attempt {attempt}/{ATTEMPTS})"
            else:
                self.detail = f"verifying, attempt {attempt}/{ATTEMPTS}"
        return self.detail


# --- setting up -----------------------------------------------------------------------------

def prepare_failure(app, point: str, patch_options: dict) -> None:
    if point == "analysis":
        patch_options["version"] = {"buildnumber": app.version["buildnumber"]}
    elif point == "install":
        patch_options["boot_files"] = {"zImage": 20 << 20}
    elif point == "verify":
        app.write(FAULTS, "zImage 99\n")
    elif point == "factory":
        app.write(FAULTS, "stage2 99\n")


def spoil_archive(app) -> None:
    with open(app.path(f"{PATCH_DIR}/hda1.tgz"), "r+b") as f:
        f.seek(64)
        f.write(b"\x00" * 4096)


def device_digests(app, name: str) -> dict[str, str]:
    return {k: hashlib.sha256(v).hexdigest() for k, v in app.device_files(name).items()}


# --- the report -----------------------------------------------------------------------------

def phase_times(timeline: list[tuple[float, str]], t0: float, t1: float) -> list[tuple[str, float]]:
    """Time spent in each phase, from the moments the progress records were written."""
    marks = [("enter and analysis", t0)]
    seen = set()
    for t, rec in timeline:
        letter, _, value = rec.partition(":")
        if value.startswith("-"):
            name = "failure report"
        elif letter == "P":
            name = "boot media"
        elif letter == "C":
            name = "finish" if value == "100" else "post-action (staging)"
        elif letter in "RS":
            name = "end of run"
        else:
            continue
        if name not in seen:
            seen.add(name)
            marks.append((name, t))
    marks.append(("", t1))
    return [(name, marks[i + 1][1] - start) for i, (name, start) in enumerate(marks[:-1])]


def human(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


AREAS = [
    ("factory partition /dev/velaboot1", "/dev/velaboot1:"),
    ("boot partition /dev/velaboot2", "/dev/velaboot2:"),
    ("root partition {root}", "{root}:"),
    ("target volume /volume1", "/volume1/"),
]


def print_changes(app, changes, after: dict, digests_before: dict, digests_after: dict) -> None:
    root = app.devices["root"].node
    entries = [(k, "+") for k in changes.added] + [(k, "-") for k in changes.removed] + \
              [(k, "~") for k in changes.modified]
    entries.sort()
    shown = set()
    print("Files changed (+ added, - removed, ~ modified):")
    for title, prefix in AREAS:
        title, prefix = title.format(root=root), prefix.format(root=root)
        mine = [(k, s) for k, s in entries if k.startswith(prefix)]
        print(f"  {title}:" + ("" if mine else " nothing"))
        device = prefix[:-1].split("/")[-1] if prefix.endswith(":") else None
        for key, sign in mine:
            shown.add(key)
            state = after.get(key)
            note = ""
            if state and state[0] == "file":
                note = human(state[2])
            if state and state[0] == "dir":
                note = "directory"
            rel = key[len(prefix):].lstrip("/") if device else key
            if device in digests_before and sign == "~":
                same = digests_before[device].get(rel) == digests_after[device].get(rel)
                note += ", same content as before (put back)" if same else ", new content"
            print(f"    {sign} {rel}" + (f"  ({note})" if note else ""))
    rest = [(k, s) for k, s in entries if k not in shown and not k.startswith(PATCH_DIR + "/")]
    if rest:
        print("  elsewhere: " + ", ".join(f"{s}{k}" for k, s in rest))


class Interrupted(KeyboardInterrupt):
    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _on_signal(signum, frame):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):  # the teardown is not cut short
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(signum)


def syslog_summary(syslog) -> str:
    """What the log lines of the run were, by priority."""
    counts: dict[int, int] = {}
    for rec in syslog:
        counts[rec.severity] = counts.get(rec.severity, 0) + 1

    def name(sev: int) -> str:
        return f"LOG_{SEVERITY_NAMES[sev].upper()}" if 0 <= sev < len(SEVERITY_NAMES) else "no priority"

    total = sum(counts.values())
    if total == 0:
        return "no log lines"
    noun = "log line" if total == 1 else "log lines"
    if len(counts) == 1:
        return f"{total} {noun}, all at the program's one priority ({name(next(iter(counts)))})"
    return f"{total} {noun}: " + ", ".join(f"{n} at {name(sev)}" for sev, n in sorted(counts.items()))


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.check_options:
        return 0
    if os.geteuid() != 0:
        print(f"{PROG} needs root (namespaces, mounts, loop devices)", file=sys.stderr)
        return 1
    # Put back on return: a caller in the same process must not keep an ignored signal.
    saved = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    for sig in saved:
        signal.signal(sig, _on_signal)
    bar = Bar()
    try:
        return demo(args, bar)
    except Interrupted as e:
        bar.done()
        print(f"{PROG}: {signal.Signals(e.signum).name}: stopped, appliance torn down", file=sys.stderr)
        return 128 + e.signum
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)


def demo(args, bar) -> int:
    volume_mib = max(256, 3 * args.size + 96)
    t_start = time.monotonic()
    app = Appliance(name="demo", volumes=[Volume("/volume1", size_mib=volume_mib)], keep=args.keep or None)
    app.start()
    try:
        print(f"appliance started in {app.start_seconds:.1f} s "
              f"(boot devices, root partition {app.devices['root'].node}, /volume1 of {volume_mib} MiB)")
        patch_options = {"hda1_size": args.size << 20, "hda1_content": args.content}
        if args.fail:
            prepare_failure(app, args.fail, patch_options)
        t = time.monotonic()
        patch = build_patch(app.path(PATCH_DIR), **patch_options)
        if args.fail == "staging":
            spoil_archive(app)
        print(f"sample patch in {PATCH_DIR}: system archive hda1.tgz "
              f"{human(os.path.getsize(patch.file('hda1.tgz')))} ({human(patch.sizes['hda1.tgz'])} unpacked), "
              f"made in {time.monotonic() - t:.1f} s")
        if args.fail:
            print(f"failing on purpose: {FAILURES[args.fail]}")

        digests_before = {d: device_digests(app, d) for d in ("velaboot1", "velaboot2")}
        before = app.snapshot()
        log_mark = app.syslog_mark()
        progress_mark = app.progress_mark()
        argv_updater = [f"{PATCH_DIR}/updater"]
        print(f"running {' '.join(argv_updater)} inside the appliance")

        outcome = {}

        def run():
            outcome["t0"] = time.time()
            try:
                outcome["res"] = app.run(argv_updater, timeout=900)
            finally:
                outcome["t1"] = time.time()

        worker = threading.Thread(target=run, daemon=True)
        watch = VerifyWatch(app, progress_mark)
        worker.start()
        began = time.monotonic()
        while worker.is_alive():
            bar.show(read_progress(app), time.monotonic() - began, watch.poll())
            worker.join(0.1)
        bar.show(read_progress(app), time.monotonic() - began)
        bar.done()
        res = outcome.get("res")
        if res is None:
            print("the run did not finish", file=sys.stderr)
            return 1

        after = app.snapshot()
        changes = app.changes(before, after)
        digests_after = {d: device_digests(app, d) for d in ("velaboot1", "velaboot2")}
        timeline = app.progress_timeline(progress_mark)
        syslog = app.syslog(log_mark)
        update_log = app.read_update_log() or []
        final = app.read_progress()

        print()
        status = "success" if res.returncode == 0 else "FAILED"
        final_text = f"{final[0]}:{final[1]}" if final else "none"
        print(f"Result: {status}, exit status {res.returncode}, final progress record {final_text}, "
              f"{outcome['t1'] - outcome['t0']:.1f} s")
        if res.returncode != 0:
            print("Cause:")
            for line in explain_run(res.returncode, final, syslog, update_log, res.stderr).lines():
                print(f"  {line}")
        print("Time per phase:")
        for name, seconds in phase_times(timeline, outcome["t0"], outcome["t1"]):
            print(f"  {name:24} {seconds:6.2f} s")
        print("Progress records: " + " ".join(r for _, r in timeline))
        print_changes(app, changes, after, digests_before, digests_after)
        print("Update log (/var/log/velaupdate.log):")
        for stamp, msg in update_log:
            print(f"  {stamp}  {msg}")
        print(f"System log of the run: {syslog_summary(syslog)}"
              + ("" if args.syslog or not syslog else "; --syslog prints them"))
        if args.syslog:
            for rec in syslog:
                print(f"  {rec}")
        if res.stderr.strip():
            print("updater's standard error (its child commands):\n  " + res.stderr.strip().replace("\n", "\n  "))
        if args.keep:
            if sys.stdin.isatty():
                print(f"\nshell inside the appliance; the update's files are in place. Exit to tear it down "
                      f"(work directory {app.workdir} is kept).")
                app.shell()
            else:
                print(f"\nwork directory kept: {app.workdir}")
        print(f"\ndemo took {time.monotonic() - t_start:.1f} s in all")
        return 0 if (res.returncode == 0) == (args.fail is None) else 1
    finally:
        app.stop()


if __name__ == "__main__":
    sys.exit(main())
