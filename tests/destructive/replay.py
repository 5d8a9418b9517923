"""Crash states of a disk that keeps only what it was told to flush.

Two updates run on appliances whose four devices (both boot devices, the root partition and
/volume1) are recorded (simulator/appliance/recorder.py): every write and every flush, in
order, with the progress record and the log message of that moment. One update completes;
the other fails after the boot media were rewritten (its xz child fails) and rolls back.

A disk with a volatile write cache keeps a write only once a flush that followed it has
reached the disk; writes since the last flush can be lost in any combination, and a write
in flight can be torn. Crash states are built from the recordings at every flush of every
device (and at the start of the run): the device holds everything up to that flush plus

- "flushed": nothing after it;
- "all": every write after it up to its next flush (the end of the recording for the last);
- "subset": a seeded random subset of those writes (--subsets of them);
- "torn" (boot devices): all of them, the newest torn after a random multiple of 512 bytes.

The other devices are taken at the same instant, in time order: each holds everything up to
its own last flush before that instant and, for "all" and "torn" every later write before it,
for "flushed" none, for "subset" a random subset. A flush on one device orders nothing on
another.

Each state gets what a boot would run (`e2fsck -p`, then `e2fsck -y` where -p gives up, as an
operator would), then a fresh appliance boots on it and is checked:

- no boot file is torn (neither its old nor its new content);
- a boot device holds the old files and verifies before the run reached the boot media, and
  once the run has left them: the new files in the full update, in the failed one the new
  loader on the factory partition and the old files on the boot partition once the rollback
  has ended (while the boot media are written, mixed and not yet verifying devices are the
  design's expected states, counted; so is a loader torn under the old GRUB_VER: stage2 is
  overwritten in place by design, grub.conf renamed over in the same window can lose its name
  to the check, and the next run rewrites both);
- a state cut after "Congratulations" holds the full staged system;
- the same patch installed again completes and leaves the full state.

By hand: `python3 tests/destructive/replay.py` (every state of both runs; --jobs, --sample N
for a seeded sample, a table at the end). The suite runs a sample (test_replay.py)."""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import sys
import tempfile
import time
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fault_anywhere as fa  # noqa: E402
import power_cut as pc  # noqa: E402
from appliance import Appliance, build_dir  # noqa: E402
from appliance.crash import RestoredAppliance, copy_sparse, fsck  # noqa: E402
from appliance.recorder import FLUSH, Recording  # noqa: E402
from appliance.syslog import parse  # noqa: E402

PATCH_DIR = fa.PATCH_DIR
DEVICES = ("velaboot1", "velaboot2", "root", "volume1")
BOOT = fa.BOOT_DEVICES
CONGRATULATIONS = "Congratulations!! The update has been completed!!"
STAGING_FAILED = "Fail to move/extract hda1 and packages!!"
RUN_LIMIT = 300
KINDS = ("flushed", "all", "subset", "torn")
SECTOR = 512
LOADER = "boot/grub/stage2"
LOADER_FILES = {LOADER, "boot/grub/grub.conf"}


@dataclass
class Run:
    """One recorded update: the log and the device images before its first write."""
    kind: str  # "full" or "rollback"
    dir: str
    mark: int  # first entry of the update (everything before it was there when it started)
    returncode: int
    congratulations: float | None  # when the success line was logged
    boot_media: tuple[float, float]  # from the first "P" record to the last one
    failed_at: float | None  # when the staging failed and the rollback began (rollback run)
    ended: float  # when the updater had exited
    recording: Recording

    def base(self, device: str) -> str:
        return os.path.join(self.dir, device + ".base")


@dataclass(frozen=True)
class State:
    run: str
    device: str  # the device whose flush boundary this is
    flush: int  # number of that flush in the run (0: the start of the run)
    kind: str
    variant: int = 0  # subset number
    seed: int = 1


@dataclass
class Outcome:
    state: State
    at: str = ""  # progress record and log message at the cut
    fsck: str = "clean"
    boot: dict[str, str] = field(default_factory=dict)
    rerun: int | None = None
    problems: list[str] = field(default_factory=list)
    leftover: list[str] = field(default_factory=list)  # scratch copies the cut left
    after_success: bool = False  # cut after "Congratulations": the full state was checked
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return not self.problems


# --- recording ----------------------------------------------------------------------------------

def record(ref: fa.Reference, kind: str, dest: str) -> Run:
    """Runs the update on a recorded appliance and keeps the log and base images in `dest`."""
    os.makedirs(dest, exist_ok=True)
    with Appliance(name="rec", record=DEVICES) as app:
        app.put_patch(ref.patch, PATCH_DIR)
        originals = None
        if kind == "rollback":
            # the unpack fails after the boot media were rewritten: the rollback restores them
            originals = fa.install_fail_wrappers(app)
            app.write(f"{fa.FAULT_DIR}/at", f"{fa.child_number(ref, 'xz', '-cd')}\n")
            app.write(f"{fa.FAULT_DIR}/mode", "before\n")
        app.run(["/bin/sync"], check=True)  # the patch is on the disk before the run starts
        mark = app.recording_mark()
        syslog_mark = app.syslog_mark()
        progress_mark = app.progress_mark()
        run = app.run(fa.strace_argv(None), timeout=RUN_LIMIT)  # the updater's sleeps return at once
        ended = time.time()
        if originals is not None:
            fired = app.exists(f"{fa.FAULT_DIR}/fired")
            fa.remove_fail_wrappers(app, originals)
            if not fired:
                raise RuntimeError("the failure of the rollback run was not reached")
        if (run.returncode == 0) != (kind == "full"):
            raise RuntimeError(f"recorded {kind} run exited {run.returncode}: {app.syslog(syslog_mark).errors()[-3:]}")
        app.run(["/bin/sync"], check=True)  # what the run left in the page cache: the end of the log
        rec = app.recording()
        timeline = app.progress_timeline(progress_mark)
        app.sync()
        messages = [(r["time"], parse(r["raw"]).message) for r in app._syslog_raw[syslog_mark:]]
        shutil.copyfile(rec.log, os.path.join(dest, "writes.log"))
        for name in DEVICES:
            copy_sparse(app.recorder.base(name), os.path.join(dest, name + ".base"))
    rec.log = os.path.join(dest, "writes.log")
    congratulations = next((t for t, m in messages if m.endswith(CONGRATULATIONS)), None)
    boot_media = [t for t, r in timeline if r.startswith("P:")]
    # The rollback starts when the staging fails, before the failure record is written.
    failed = [t for t, m in messages if m.endswith(STAGING_FAILED)] + [t for t, r in timeline if ":-" in r]
    return Run(kind, dest, mark, run.returncode, congratulations, (boot_media[0], boot_media[-1]),
               min(failed) if failed else None, ended, rec)


# --- crash states -------------------------------------------------------------------------------

def flushes(run: Run, device: str) -> list[int]:
    """Positions in the log of the device's boundaries: the start of the run, then each flush."""
    entries = run.recording.entries
    return [run.mark - 1] + [e.seq for e in entries[run.mark:] if e.device == device and e.kind == FLUSH]


def all_states(runs: dict[str, Run], subsets: int = 3, seed: int = 1) -> list[State]:
    states = []
    for name, run in runs.items():
        for device in DEVICES:
            for k in range(len(flushes(run, device))):
                kinds = ["flushed", "all"] + ["subset"] * subsets + (["torn"] if device in BOOT else [])
                variants = Counter()
                for kind in kinds:
                    states.append(State(name, device, k, kind, variants[kind], seed))
                    variants[kind] += 1
    return states


def selection(run: Run, state: State) -> tuple[int, dict[str, list], tuple | None]:
    """The cut: (log position of the instant, device -> writes it holds, the torn write and
    how many of its bytes were written). None for a state that is the same as "flushed"."""
    entries = run.recording.entries
    bounds = flushes(run, state.device)
    start = bounds[state.flush]
    if state.kind == "flushed":
        cut = start + 1
    else:
        cut = bounds[state.flush + 1] if state.flush + 1 < len(bounds) else len(entries)
    rng = random.Random(f"{state.seed}/{state.run}/{state.device}/{state.flush}/{state.kind}/{state.variant}")
    held: dict[str, list] = {}
    torn = None
    for device in DEVICES:
        mine = [e for e in entries[:cut] if e.device == device]
        # What was written before the run counts as on the disk: the test put it there.
        last_flush = max((i for i, e in enumerate(mine) if e.kind == FLUSH or e.seq < run.mark), default=-1)
        durable = [e for e in mine[:last_flush + 1] if e.kind != FLUSH]
        pending = [e for e in mine[last_flush + 1:] if e.kind != FLUSH]
        if state.kind == "flushed":
            kept = []
        elif state.kind == "subset":
            kept = [e for e in pending if rng.random() < 0.5]
        else:
            kept = pending
        if state.kind == "torn" and device == state.device and kept:
            newest = kept[-1]
            sectors = newest.length // SECTOR
            if sectors >= 2:
                torn = (newest, SECTOR * rng.randrange(1, sectors))
                kept = kept[:-1]
        held[device] = durable + kept
    return cut, held, torn


def signature(run: Run, state: State) -> tuple | None:
    """What the state holds, to leave out states that equal another one."""
    cut, held, torn = selection(run, state)
    if state.kind == "torn" and torn is None:
        return None
    # The same writes cut after "Congratulations" are judged more strictly: kept apart.
    return (state.run, tuple((d, tuple(e.seq for e in held[d])) for d in DEVICES),
            (torn[0].seq, torn[1]) if torn else None, after_success(run, cut))


def distinct(runs: dict[str, Run], states: list[State]) -> list[State]:
    seen, out = set(), []
    for s in states:
        sig = signature(runs[s.run], s)
        if sig is not None and sig not in seen:
            seen.add(sig)
            out.append(s)
    return out


def build(run: Run, state: State, dest: str) -> tuple[dict[str, str], int]:
    cut, held, torn = selection(run, state)
    images = {}
    for device in DEVICES:
        image = os.path.join(dest, device + ".img")
        copy_sparse(run.base(device), image)
        t = torn if torn and torn[0].device == device else (None, 0)
        run.recording.apply(image, held[device], t[0], t[1])
        images[device] = image
    return images, cut


# --- checks -------------------------------------------------------------------------------------

def cut_time(run: Run, cut: int) -> tuple[float, float]:
    """The instant lies after the entry before `cut` and before the one at `cut`."""
    entries = run.recording.entries
    after = entries[cut - 1].time if cut > 0 else 0.0
    before = entries[cut].time if cut < len(entries) else float("inf")
    return after, before


def after_success(run: Run, cut: int) -> bool:
    return run.congratulations is not None and cut_time(run, cut)[0] >= run.congratulations


def expected_boot(run: Run, cut: int, device: str) -> str | None:
    """What a boot device must hold at the cut: "old", "new", or None while the boot media
    are being written (any state without a torn file). The rollback puts back the boot
    partition only; the factory partition keeps the loader the run installed."""
    after, before = cut_time(run, cut)
    first_p, last_p = run.boot_media
    if before <= first_p:
        return "old"
    if run.kind == "full" or device == "velaboot1":
        return "new" if after >= last_p else None
    if after >= run.ended:
        return "old"  # the rollback has put the old files back
    if run.failed_at is not None and after < run.failed_at and after >= last_p:
        return "new"
    return None


def boot_state(app: Appliance, ref: pc.Reference) -> tuple[dict[str, str], list[str], list[str]]:
    """As the power-cut test judges a boot device ("old", "new", "mixed", "torn",
    "unverified"; a scratch copy a cut left beside its target is listed apart, and the rerun
    must remove it), except that a loader torn under an old GRUB_VER is "loader torn".
    Returns the states, the torn files and the scratch copies."""
    states, torn, leftover = {}, [], []
    got = fa.state_digest(app, BOOT)
    unverified = {p.split(":")[0] for p in fa.ka.boot_problems(app)}
    for name in BOOT:
        old, new, now = ref.old[name], ref.new[name], got[name]
        leftover += [f"{name}: {p}" for p in sorted(set(now) - set(old) - set(new))]
        paths = [p for p in sorted(set(old) | set(new)) if os.path.basename(p) != "checksum.vela"]
        bad = [p for p in paths if now.get(p) not in (old.get(p), new.get(p))]
        if bad and set(bad) <= LOADER_FILES and name == "velaboot1" and now.get("GRUB_VER") == old.get("GRUB_VER"):
            # The loader is overwritten in place (the first stage finds it by its blocks), so
            # a cut can tear it; its configuration is renamed over in the same unjournalled
            # window, and a check can clear its name. The version file, written last, still
            # names the old loader, and the next run rewrites both.
            states[name] = "loader torn"
            continue
        torn += [f"{name}: {p}" for p in bad]
        states[name] = pc.device_state(name in unverified, paths, bad, old, new, now)
    return states, torn, leftover


def check(runs: dict[str, Run], ref: pc.Reference, state: State) -> Outcome:
    started = time.monotonic()
    run = runs[state.run]
    out = Outcome(state)
    with tempfile.TemporaryDirectory(prefix="replay-", dir=build_dir()) as tmp:
        images, cut = build(run, state, tmp)
        rec = run.recording
        e = rec.entries[min(cut, len(rec.entries)) - 1]
        out.at = f"{rec.progress_at(e) or '-'} / {rec.step_at(e)[:60]}"
        repaired = []
        for name, image in sorted(images.items()):
            status, done = fsck(image)
            if done != "clean":
                repaired.append(f"{name} {done}")
            if status & 4:
                out.problems.append(f"{name}: e2fsck -y left errors ({status})")
        out.fsck = ", ".join(repaired) or "clean"
        with RestoredAppliance(images, name="replay") as app:
            out.boot, torn, out.leftover = boot_state(app, ref)
            out.problems += [f"torn: {t}" for t in torn]
            for d, v in out.boot.items():
                want = expected_boot(run, cut, d)
                if want is not None and v != want:
                    out.problems.append(f"{d} {v}, want {want}")
            if after_success(run, cut):
                out.after_success = True
                out.problems += [f"after success: {p}" for p in fa.full_state_problems(app, ref)]
            app.put_patch(ref.patch, PATCH_DIR)
            mark = app.syslog_mark()
            rerun = app.run(fa.strace_argv(None), timeout=RUN_LIMIT)
            out.rerun = rerun.returncode
            if rerun.returncode != 0:
                out.problems.append(f"rerun exited {rerun.returncode}: {app.syslog(mark).errors()[-3:]}")
            out.problems += fa.leftovers(app)
            out.problems += [f"after the rerun: {p}" for p in fa.full_state_problems(app, ref)]
    out.seconds = time.monotonic() - started
    return out


# --- the campaign -------------------------------------------------------------------------------

_RUNS: dict[str, Run] = {}
_REF: pc.Reference | None = None
_KEEP: str | None = None


def _init_worker(runs, ref, keep=None):
    global _RUNS, _REF, _KEEP
    _RUNS, _REF, _KEEP = runs, ref, keep


def _check_one(state: State) -> Outcome:
    try:
        out = check(_RUNS, _REF, state)
    except Exception as e:  # one state the harness cannot judge must not end the campaign
        return Outcome(state, problems=[f"harness: {type(e).__name__}: {e}"])
    if _KEEP and not out.ok:
        # The same writes build the same images: keep them, unchecked, to be looked at.
        dest = os.path.join(_KEEP, describe(state).replace(":", "_").replace("#", "_"))
        os.makedirs(dest, exist_ok=True)
        build(_RUNS[state.run], state, dest)
    return out


def prepare(workdir: str, kinds=("full", "rollback")) -> tuple[dict[str, Run], pc.Reference]:
    patch = fa.make_patch(os.path.join(workdir, "patch"))
    ref = pc.make_reference(patch)
    runs = {k: record(ref, k, os.path.join(workdir, k)) for k in kinds}
    return runs, ref


def _order(s: State) -> tuple:
    return (s.run, DEVICES.index(s.device), s.flush, KINDS.index(s.kind), s.variant)


def sample(states: list[State], n: int, seed: int) -> list[State]:
    rng = random.Random(seed)
    return sorted(rng.sample(states, min(n, len(states))), key=_order)


def stratified(states: list[State], n: int, seed: int) -> list[State]:
    """A seeded sample that takes from each run, kind and kind of device in turn, so that a
    small one still holds every kind of state of both runs."""
    rng = random.Random(seed)
    buckets: dict[tuple, list[State]] = {}
    for s in states:
        buckets.setdefault((s.run, s.kind, s.device in BOOT), []).append(s)
    for bucket in buckets.values():
        rng.shuffle(bucket)
    keys = sorted(buckets)
    rng.shuffle(keys)
    chosen: list[State] = []
    while len(chosen) < min(n, len(states)):
        for key in keys:
            if buckets[key] and len(chosen) < n:
                chosen.append(buckets[key].pop())
    return sorted(chosen, key=_order)


def describe(s: State) -> str:
    return f"{s.run}:{s.device}#{s.flush}:{s.kind}" + (f"{s.variant}" if s.kind == "subset" else "")


def table(outcomes: list[Outcome]) -> str:
    rows = Counter()
    for o in outcomes:
        rows[(o.state.run, o.state.device, o.state.kind, "ok" if o.ok else "bad")] += 1
    lines = ["| run | device | kind | states | ok | bad |", "|---|---|---|---|---|---|"]
    for run in ("full", "rollback"):
        for device in DEVICES:
            for kind in KINDS:
                ok, bad = rows[(run, device, kind, "ok")], rows[(run, device, kind, "bad")]
                if ok or bad:
                    lines.append(f"| {run} | {device} | {kind} | {ok + bad} | {ok} | {bad} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=1, help="appliances side by side (1 to 16)")
    parser.add_argument("--sample", type=int, default=0,
                        help="a seeded sample of this many states, from every run and kind (0: all)")
    parser.add_argument("--subsets", type=int, default=3, help="random subsets per flush boundary (0 to 20)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the subsets, the tears and the sample")
    parser.add_argument("--runs", default="full,rollback", help="recorded runs: full, rollback or both")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the device images of every bad state, before any check, in DIR")
    args = parser.parse_args()
    kinds = args.runs.split(",")
    if not 1 <= args.jobs <= 16:
        parser.error("--jobs: 1 to 16")
    if args.sample < 0:
        parser.error("--sample: 0 or more")
    if not 0 <= args.subsets <= 20:
        parser.error("--subsets: 0 to 20")
    if not kinds or any(k not in ("full", "rollback") for k in kinds):
        parser.error("--runs: full, rollback or both, comma-separated")
    if args.keep and not os.path.isdir(args.keep):
        parser.error(f"--keep: {args.keep} is not a directory")
    os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="replay-", dir=build_dir())
    try:
        runs, ref = prepare(work, kinds)
        for run in runs.values():
            entries = run.recording.entries[run.mark:]
            per = Counter((e.device, e.kind.decode()) for e in entries)
            print(f"{run.kind}: exit {run.returncode}, {len(entries)} records: "
                  + ", ".join(f"{d} {per[(d, 'W')]} writes {per[(d, 'F')]} flushes" for d in DEVICES), flush=True)
        states = distinct(runs, all_states(runs, args.subsets, args.seed))
        if args.sample:
            states = stratified(states, args.sample, args.seed)
        print(f"{len(states)} states", flush=True)
        outcomes = []
        pool = ProcessPoolExecutor(max_workers=args.jobs, initializer=_init_worker,
                                   initargs=(runs, ref, args.keep and os.path.abspath(args.keep)))
        try:
            for o in pool.map(_check_one, states):
                outcomes.append(o)
                boot = " ".join(f"{k[-1]}:{v}" for k, v in o.boot.items())
                print(f"{describe(o.state):34} {o.at:50.50} {boot:26} rerun {o.rerun}"
                      + ("  after success" if o.after_success else "") + f"  fsck: {o.fsck}"
                      + ("" if o.ok else "  FAIL: " + "; ".join(o.problems[:6])), flush=True)
        except KeyboardInterrupt:
            # Each worker tears its appliance down on SIGTERM; what was queued is dropped.
            for proc in list((pool._processes or {}).values()):
                if proc.is_alive():
                    os.kill(proc.pid, signal.SIGTERM)
            pool.shutdown(wait=True, cancel_futures=True)
            print("replay: interrupted", file=sys.stderr)
            return 130
        pool.shutdown()
    except KeyboardInterrupt:
        print("replay: interrupted", file=sys.stderr)
        return 130
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bad = [o for o in outcomes if not o.ok]
    print()
    print(table(outcomes))
    print()
    print(f"states {len(outcomes)}, bad {len(bad)}, reruns complete {sum(o.rerun == 0 for o in outcomes)}, "
          f"fsck repairs {sum(o.fsck != 'clean' for o in outcomes)}, "
          f"e2fsck -y {sum('-y' in o.fsck for o in outcomes)}, "
          f"mixed {sum(v == 'mixed' for o in outcomes for v in o.boot.values())}, "
          f"unverified {sum(v == 'unverified' for o in outcomes for v in o.boot.values())}, "
          f"loader torn {sum(v == 'loader torn' for o in outcomes for v in o.boot.values())}, "
          f"scratch copies left {sum(bool(o.leftover) for o in outcomes)}, "
          f"cut after success {sum(o.after_success for o in outcomes)}, "
          f"{time.monotonic() - started:.0f} s")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
