"""Power cut anywhere: the disks keep old or new files, and a rerun completes.

A full update runs on a fresh simulated appliance; at one chosen instant every process of the
appliance is stopped and the images of both boot devices, the root partition and /volume1 are
copied as the host sees them, without a sync: what the appliance's filesystems still hold in
the page cache is lost (simulator/appliance/crash.py). The copies are checked with `e2fsck -p`,
a fresh appliance boots on them and installs the same patch again.

Instants:
- ("progress", "P:40"): once the progress file shows that record.
- ("call", "umount2", 3): right after the updater's 3rd umount2 returns (strace stops it there).
- ("child", 14): right after the 14th child program (e.g. a sync) has ended.
- ("time", 1.25): that many seconds after the start.
- ("done",): right after the updater exited with success.
- ("torn", "grub_ver"), ("torn", "manifest"): no cut, but a hand-built torn state (the new
  GRUB_VER with the old loader; the new boot manifest with the old boot files).

Checks: each boot device holds the old or the new files, no file torn between them; for states
taken after the updater reported success, the state is the full one already (staged archive and
manifest, moved packages, no backup, boot devices with the new files); the rerun exits 0 and
leaves the full state.

By hand: `python3 tests/destructive/power_cut.py` (every instant, --jobs, a table at the end);
the test suite runs a handful (test_power_cut.py)."""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fault_anywhere as fa  # noqa: E402
from appliance import Appliance, build_dir  # noqa: E402
from appliance.crash import RestoredAppliance, cut_power, freeze, fsck  # noqa: E402

ka = fa.ka
PATCH_DIR = fa.PATCH_DIR
POINT_LIMIT = 120  # seconds for a run to reach its instant

NEW_GRUB_VER = 'GRUB_VERSION="4"\n'  # what the test patch carries


@dataclass
class Cut:
    point: tuple
    at: str  # where the run was when the power went
    fsck: str
    boot: dict[str, str]  # device -> "old", "new", "mixed", "torn" or "unverified"
    torn: list[str]  # files neither old nor new
    scratch: list[str]  # scratch copies the cut left beside whole files
    rerun: int | None
    problems: list[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems


def boot_state(app: Appliance, ref: Reference) -> tuple[dict[str, str], list[str], list[str]]:
    """Per boot device "old" or "new" (every file as before or after an undisturbed update),
    "mixed" (every file old or new, some of each), "torn" (a file is neither, or is there in
    neither state) or "unverified"
    (no torn file, but the files do not verify against the device's manifest). Also the torn
    files and the scratch copies left beside the boot files. Manifests are rebuilt with new
    sample positions: verify_dir judges them."""
    states, torn, scratch = {}, [], []
    got = fa.state_digest(app, fa.BOOT_DEVICES)
    unverified = {p.split(":")[0] for p in ka.boot_problems(app)}
    for name in fa.BOOT_DEVICES:
        old, new, now = ref.old[name], ref.new[name], got[name]
        paths = [p for p in sorted(set(old) | set(new) | set(now)) if os.path.basename(p) != "checksum.vela"]
        bad = [p for p in paths if now.get(p) not in (old.get(p), new.get(p))]
        # A file in neither state is a scratch copy of a replace that the cut interrupted: the
        # boot files beside it are whole, and the rerun must remove it (its final state is
        # checked against the undisturbed update's).
        leftover = [p for p in bad if p not in old and p not in new]
        torn += [f"{name}: {p}" for p in bad if p not in leftover]
        scratch += [f"{name}: {p}" for p in leftover]
        bad = [p for p in bad if p not in leftover]
        paths = [p for p in paths if p not in leftover]
        states[name] = device_state(name in unverified, paths, bad, old, new, now)
    return states, torn, scratch


def device_state(unverified: bool, paths: list[str], bad: list[str], old: dict, new: dict, now: dict) -> str:
    """"torn" (a file is neither old nor new), "unverified", "old", "new" or "mixed"."""
    if bad:
        return "torn"
    if unverified:
        return "unverified"
    if all(now.get(p) == old.get(p) for p in paths):
        return "old"
    if all(now.get(p) == new.get(p) for p in paths):
        return "new"
    return "mixed"


def _updater_argv(point: tuple) -> list[str]:
    if point[0] == "call":
        _, call, n = point
        return [fa.STRACE, "-qq", "-o", fa.TRACE_FILE, "-e", f"trace={call}",
                "-e", f"inject={call}:signal=SIGSTOP:when={n}", f"{PATCH_DIR}/updater"]
    return [f"{PATCH_DIR}/updater"]


def _reached(app: Appliance, point: tuple, started: float, progress_mark: int) -> bool:
    kind = point[0]
    if kind == "progress":
        return point[1] in app.progress_records(progress_mark)
    if kind == "call":
        return "stopped by SIGSTOP" in (app.read_optional(fa.TRACE_FILE) or "")
    if kind == "child":
        return app.exists(f"{fa.FAULT_DIR}/stopped")
    if kind == "time":
        return time.monotonic() - started >= point[1]
    return False


def run_until_cut(app: Appliance, point: tuple, dest: str) -> tuple[str, dict[str, str], bool]:
    """Runs the update until `point`, cuts the power there. Returns (where the run was, the
    image copies, whether the updater had reported success)."""
    if point[0] == "child":
        app.write(f"{fa.FAULT_DIR}/at", f"{point[1]}\n")
        app.write(f"{fa.FAULT_DIR}/mode", "stop\n")
    progress_mark = app.progress_mark()
    started = time.monotonic()
    proc = subprocess.Popen(app.command(_updater_argv(point)), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=app.environment())
    reached = False
    while proc.poll() is None:
        reached = _reached(app, point, started, progress_mark)
        if reached:
            break
        if time.monotonic() - started > POINT_LIMIT:
            break
        time.sleep(0.002)  # the cut lands wherever the program then is
    if proc.poll() is None:
        freeze(app)
    status = proc.poll()
    records = app.progress_records(progress_mark)
    success = status == 0 or any(r.startswith(("R:", "S:")) for r in records)
    copies = cut_power(app, dest)
    where = f"exit {status}" if status is not None else "running"
    where += f" at {records[-1] if records else '-'}"
    if not reached and not (point[0] == "done" and status == 0):
        where += " (instant not reached)"
    return where, copies, success


def check_point(ref: Reference, point: tuple) -> Cut:
    with tempfile.TemporaryDirectory(prefix="cut-", dir=build_dir()) as tmp:
        if point[0] == "torn":
            return check_torn(ref, point)
        with Appliance(name="cut") as app:
            app.put_patch(ref.patch, PATCH_DIR)
            app.run(["/bin/sync"], check=True)  # the patch is on the disk before the run starts
            if point[0] == "child":
                fa.install_fail_wrappers(app)
                app.run(["/bin/sync"], check=True)
            where, copies, success = run_until_cut(app, point, tmp)
        checked = []
        for name, image in sorted(copies.items()):
            status, done = fsck(image)
            if done != "clean":
                checked.append(f"{name} {done} ({status})")
        with RestoredAppliance(copies, name="cut-on") as app:
            cut = Cut(point, where, ", ".join(checked) or "clean", *boot_state(app, ref), None)
            cut.problems += [f"torn: {t}" for t in cut.torn]
            if success:
                cut.problems += [f"after success: {p}" for p in fa.full_state_problems(app, ref)]
            return rerun(app, ref, cut)


def rerun(app: Appliance, ref: Reference, cut: Cut) -> Cut:
    app.put_patch(ref.patch, PATCH_DIR)
    run = app.run_updater(track_changes=False)
    cut.rerun = run.returncode
    if run.returncode != 0:
        cut.problems.append(f"rerun exited {run.returncode}: {run.syslog.errors()[-3:]}")
    cut.problems += fa.leftovers(app)
    cut.problems += [f"after the rerun: {p}" for p in fa.full_state_problems(app, ref)]
    return cut


def check_torn(ref: Reference, point: tuple) -> Cut:
    """A hand-built torn state, one rerun."""
    if point[1] == "grub_ver":
        kw = {"boot1_files": {"GRUB_VER": NEW_GRUB_VER}}
    elif point[1] == "manifest":
        kw = {"boot2_files": {"checksum.vela": ref.new_boot_manifest}}
    else:
        raise ValueError(point)
    with Appliance(name="torn", **kw) as app:
        return rerun(app, ref, Cut(point, "built", "-", *boot_state(app, ref), None))


@dataclass
class Reference(fa.Reference):
    records: list[str] = field(default_factory=list)  # progress records of an undisturbed run
    duration: float = 0.0  # seconds it takes
    new_boot_manifest: bytes = b""  # the boot partition's manifest after it


def make_reference(patch_src: str) -> Reference:
    base = fa.make_reference(patch_src)
    with Appliance(name="cut-ref") as app:
        app.put_patch(patch_src, PATCH_DIR)
        run = app.run_updater(track_changes=False)
        if run.returncode != 0:
            raise RuntimeError(f"reference run failed: {run.syslog.errors()}")
        with app.mounted_device("velaboot2") as top:
            with open(os.path.join(top, "checksum.vela"), "rb") as f:
                manifest = f.read()
    return Reference(**vars(base), records=run.progress_records, duration=run.duration, new_boot_manifest=manifest)


def all_points(ref: Reference, randoms: int = 12, seed: int = 1) -> list[tuple]:
    points = [("progress", r) for r in dict.fromkeys(ref.records)]
    for call in ("umount2", "fsync", "fdatasync", "syncfs", "rename", "renameat2"):
        points += [("call", call, n) for n in range(1, ref.calls.get(call, 0) + 1)]
    points += [("child", n) for n, name in ref.children if name in ("sync", "umount", "mv")]
    rng = random.Random(seed)
    points += [("time", round(rng.uniform(0, ref.duration), 3)) for _ in range(randoms)]
    points += [("done",), ("torn", "grub_ver"), ("torn", "manifest")]
    return points


def describe(point: tuple, ref: Reference) -> str:
    if point[0] == "child":
        return f"after child {point[1]} ({dict(ref.children).get(point[1], '?')})"
    if point[0] == "call":
        return f"after {point[1]} #{point[2]}"
    return " ".join(str(p) for p in point)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=1, help="appliances side by side")
    parser.add_argument("--randoms", type=int, default=12, help="instants at random times")
    parser.add_argument("--kinds", help="comma-separated kinds of instant (progress,call,child,time,done,torn)")
    args = parser.parse_args()
    os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    ref = make_reference(fa.make_patch(os.path.join(build_dir(), "power-cut-patch")))
    points = all_points(ref, args.randoms)
    if args.kinds:
        points = [p for p in points if p[0] in args.kinds.split(",")]
    print(f"{len(points)} states", flush=True)
    cuts = []
    with ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for cut in pool.map(check_point, [ref] * len(points), points):
            cuts.append(cut)
            boot = " ".join(f"{k[-1]}:{v}" for k, v in cut.boot.items())
            print(f"{describe(cut.point, ref):34} {cut.at:30} {cut.fsck:24} {boot:22} rerun {cut.rerun}"
                  + ("" if cut.ok else "  FAIL: " + "; ".join(cut.problems[:6])), flush=True)
    failed = [c for c in cuts if not c.ok]
    print()
    print(f"states {len(cuts)}, reruns complete {sum(c.rerun == 0 for c in cuts)}, "
          f"torn files {sum(len(c.torn) for c in cuts)} (in {sum(bool(c.torn) for c in cuts)} states), "
          f"scratch copies left by a cut {sum(len(c.scratch) for c in cuts)}, "
          f"mixed boot devices {sum(v == 'mixed' for c in cuts for v in c.boot.values())}, "
          f"fsck repairs {sum(c.fsck not in ('clean', '-') for c in cuts)}, failed {len(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
