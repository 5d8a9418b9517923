"""Benchmark of a full update run, by hand (never a timed test). Needs root and a build.

    sudo /usr/bin/python3 bench/update_bench.py [--sizes 256,16] [--reps 3]

For each system-archive size and layout (one xz block, or independent 16 MiB blocks that xz
decodes in parallel) it runs, each in a fresh simulated appliance with the same patch:

- the update: the real updater, as the caller starts it;
- the baseline: only the work no updater can avoid, done by a shell script on the same
  appliance and files: the boot-file copies (backup, install, factory, recovery patch) with
  their syncs, the checksum runs, the five-second settle before verification, the xz decode
  to the target volume (with the updater's "-T0") and the checksum of the staged archive;
- the single-thread decode: "xz -cd -T1" of the same archive to the target volume.

It reports the update's wall time against the baseline's, the updater process's own CPU time
(without its children) as a share of its wall time, its peak RSS, the delay between the
unpack child's exit and the updater reaping it, and how much faster the unpack is than the
single-thread decode. Medians over the repetitions; the delay is the largest seen.
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "simulator"))
os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(REPO, "build"))

from appliance import Appliance, Volume, build_dir, build_patch, install_signal_handlers  # noqa: E402

PATCH_DIR = "/volume1/upd@te"
LAYOUTS = {
    "single block": ("-T1", "-0"),
    "16 MiB blocks": ("-T0", "-0", "--block-size=16MiB"),
}
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The irreducible work of an update, in the order the updater does it.
BASELINE = r"""
set -e
P=/volume1/upd@te; T=/volume1; M=/tmp/bootmnt
mkdir -p $M /tmpRoot
mount -t ext2 /dev/velaboot2 $M
for f in zImage rd.gz vendor grub_cksum.vela; do /usr/bin/cksum -o 3 $M/$f >/dev/null; done
mkdir -p $T/velab@ckup
cp -f $M/zImage $M/rd.gz $M/vendor $M/grub_cksum.vela $M/checksum.vela $T/velab@ckup/
sync
cp -f $P/zImage $P/rd.gz $P/grub_cksum.vela $M/
sync
umount $M
sleep 5
mount -t ext2 /dev/velaboot2 $M
for f in zImage rd.gz grub_cksum.vela; do /usr/bin/cksum -o 3 $M/$f >/dev/null; done
umount $M
mount -t ext2 /dev/velaboot1 $M
cp -f $P/stage2 $M/boot/grub/stage2
/usr/bin/cksum -o 3 $M/boot/grub/stage2 >/dev/null
umount $M
mount ROOT /tmpRoot
mkdir -p /tmpRoot/.vela/patch
cp -f $P/GRUB_VER $P/VERSION $P/checksum.vela $P/grub.conf $P/grub_cksum.vela $P/rd.gz $P/stage2 \
    $P/updater $P/zImage /tmpRoot/.vela/patch/
umount /tmpRoot
/usr/bin/xz -cd -T0 -- $P/hda1.tgz > $T/VelaUpgrade.tar
cd $T && /usr/bin/cksum -o 3 VelaUpgrade.tar >/dev/null
"""
SINGLE_THREAD = "/usr/bin/xz -cd -T1 -- /volume1/upd@te/hda1.tgz > /volume1/VelaUpgrade.tar"


class Monitor(threading.Thread):
    """Watches one process from outside: the high-water mark of its RSS, and its "xz" child
    from start to exit (zombie) to reaping. Polls every 0.5 ms while the child runs."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.hwm_kib = 0
        self.xz_pid = None
        self.xz_start = self.xz_exit = self.xz_reaped = None
        self.children = []
        self.done = threading.Event()

    def run(self):
        seen = set()
        while not self.done.is_set():
            now = time.monotonic()
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
                with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                    kids = f.read().split()
            except (OSError, ValueError):
                kids = []
            for kid in kids:
                if kid in seen:
                    continue
                try:
                    with open(f"/proc/{kid}/comm") as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                if comm == "updater":
                    continue  # forked, not yet started its program: look again next time
                seen.add(kid)
                self.children.append(comm)
                if comm == "xz" and self.xz_pid is None:
                    self.xz_pid, self.xz_start = int(kid), now
            if self.xz_pid is not None and self.xz_reaped is None:
                try:
                    with open(f"/proc/{self.xz_pid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    if state in ("Z", "X") and self.xz_exit is None:
                        self.xz_exit = now
                except (OSError, IndexError):
                    self.xz_reaped = now
                    if self.xz_exit is None:  # exited and reaped between two polls
                        self.xz_exit = now
            active = self.xz_pid is not None and self.xz_reaped is None
            time.sleep(0.0005 if active else 0.005)

    def stop(self):
        self.done.set()
        self.join()


def timed(app: Appliance, argv: list[str]) -> dict:
    """Runs argv in the appliance, watched; its own CPU time is read while it is a zombie."""
    mark = app.progress_mark()
    t0 = time.monotonic()
    proc = subprocess.Popen(app.command(argv), env=app.environment(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    mon = Monitor(proc.pid)  # nsenter execs the program: the same process
    mon.start()
    stderr = proc.stderr.read()
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    t1 = time.monotonic()
    with open(f"/proc/{proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own_cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime, children excluded
    mon.stop()
    rc = proc.wait()
    if rc != 0:
        raise RuntimeError(f"{argv[0]} exited {rc}: {stderr.decode(errors='replace')[-2000:]}")
    timeline = app.progress_timeline(mark)
    return {"wall": t1 - t0, "cpu": own_cpu, "hwm": mon.hwm_kib, "mon": mon, "timeline": timeline}


def staging_seconds(timeline) -> float | None:
    """From the first record of the unpack loop (the second "C" record) to "C:70"."""
    c = [(t, r) for t, r in timeline if r.startswith("C:")]
    end = next((t for t, r in c if r == "C:70"), None)
    return end - c[1][0] if len(c) > 1 and end is not None else None


def patch_for(size_mib: int, layout: str) -> str:
    """A patch with a `size_mib` MiB text system archive; kept in the build tree and remade only
    when the updater program changed."""
    name = f"patch-{size_mib}-{layout.replace(' ', '-')}"
    dest = os.path.join(build_dir(), "bench", name)
    updater = os.path.join(build_dir(), "updater")
    done = dest + ".done"
    if os.path.exists(done) and _same(updater, os.path.join(dest, "updater")):
        return dest
    if os.path.exists(done):
        os.unlink(done)
    t = time.monotonic()
    print(f"making {name} ...", end="", flush=True)
    build_patch(dest, hda1_size=size_mib << 20, hda1_content="text", hda1_xz=LAYOUTS[layout])
    open(done, "w").close()
    print(f" {time.monotonic() - t:.0f} s", flush=True)
    return dest


def _same(a: str, b: str) -> bool:
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


def fresh(size_mib: int, patch: str) -> Appliance:
    app = Appliance(name="bench", volumes=[Volume("/volume1", size_mib=3 * size_mib + 160)]).start()
    try:
        app.put_patch(patch, PATCH_DIR)
    except BaseException:
        app.stop()
        raise
    return app


def measure(size_mib: int, layout: str, reps: int) -> dict:
    patch = patch_for(size_mib, layout)
    runs = {"update": [], "baseline": [], "single": []}
    kinds = ["update", "baseline", "single"]
    for rep in range(reps):
        # A different order each time, so that no kind always follows the same one.
        for kind in kinds[rep % 3:] + kinds[:rep % 3]:
            app = fresh(size_mib, patch)
            # Write back what earlier runs left dirty now, not during the measured run.
            os.sync()
            try:
                if kind == "update":
                    argv = [f"{PATCH_DIR}/updater"]
                elif kind == "baseline":
                    argv = ["/bin/sh", "-c", BASELINE.replace("ROOT", app.devices["root"].node)]
                else:
                    argv = ["/bin/sh", "-c", SINGLE_THREAD]
                runs[kind].append(timed(app, argv))
            finally:
                app.stop()
        u = runs["update"][-1]
        print(f"  {size_mib} MiB, {layout}, run {rep + 1}: update {u['wall']:.2f} s (unpack {_unpack(u):.2f} s), "
              f"baseline {runs['baseline'][-1]['wall']:.2f} s, single-thread decode {runs['single'][-1]['wall']:.2f} s",
              flush=True)
    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    upd = runs["update"]
    unpack = [_unpack(r) for r in upd]
    base_unpack = [_unpack(r) for r in runs["baseline"]]
    delays = [r["mon"].xz_reaped - r["mon"].xz_exit for r in upd if r["mon"].xz_reaped]
    staging = [s for s in (staging_seconds(r["timeline"]) for r in upd) if s is not None]
    return {
        "size": size_mib, "layout": layout,
        "update": med([r["wall"] for r in upd]), "baseline": med([r["wall"] for r in runs["baseline"]]),
        # Runs of one repetition follow each other closely: compare within it, then take the
        # median, so that load changing between repetitions cancels out.
        "ratio": med([u["wall"] / b["wall"] for u, b in zip(upd, runs["baseline"])]),
        "speedup": med([s["wall"] / _unpack(u) for u, s in zip(upd, runs["single"])]),
        "cpu": med([r["cpu"] for r in upd]), "cpu_share": med([r["cpu"] / r["wall"] for r in upd]),
        "hwm": max(r["hwm"] for r in upd), "delay": max(delays) if delays else float("nan"),
        "unpack": med(unpack), "base_unpack": med(base_unpack), "staging": med(staging),
        "single": med([r["wall"] for r in runs["single"]]),
        "children": sorted(set(upd[0]["mon"].children)),
        "spawned": med([len(r["mon"].children) for r in upd]),
        "base_spawned": med([len(r["mon"].children) for r in runs["baseline"]]),
    }


def _unpack(run: dict) -> float:
    """Lifetime of the xz child: from the poll that first saw it to the one that saw it end."""
    mon = run["mon"]
    return mon.xz_exit - mon.xz_start if mon.xz_exit is not None else float("nan")


def standin_cost(reps: int = 5) -> float:
    """Median wall time of one call of the appliance's sfdisk stand-in (a Python script; the
    real sfdisk is a small C program)."""
    with Appliance(name="bench") as app:
        times = []
        for _ in range(reps):
            t = time.monotonic()
            app.run(["/usr/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"], check=True)
            t_sfdisk = time.monotonic() - t
            t = time.monotonic()
            app.run(["/bin/true"], check=True)
            times.append(t_sfdisk - (time.monotonic() - t))
        return statistics.median(times)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="256,16", help="system archive sizes in MiB (default 256,16)")
    p.add_argument("--reps", type=int, default=3, help="repetitions of each measurement (default 3)")
    p.add_argument("--layouts", default=",".join(LAYOUTS), help="archive layouts: " + ", ".join(LAYOUTS))
    args = p.parse_args(argv)
    if os.geteuid() != 0:
        print("the benchmark needs root (simulated appliances)", file=sys.stderr)
        return 1
    if not os.path.isfile(os.path.join(build_dir(), "updater")):
        print(f"no updater in {build_dir()}: build first (cmake --build --preset default)", file=sys.stderr)
        return 1
    install_signal_handlers()
    xz_version = subprocess.run(["/usr/bin/xz", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    load_before = os.getloadavg()[0]
    print(f"{os.cpu_count()} CPUs, load {load_before:.1f}, kernel {platform.release()}, {xz_version}")
    results = []
    for size in (int(s) for s in args.sizes.split(",")):
        for layout in args.layouts.split(","):
            results.append(measure(size, layout, args.reps))
    sfdisk = standin_cost()
    load_after = os.getloadavg()[0]

    print(f"\nload average {load_before:.1f} before, {load_after:.1f} after; medians of {args.reps} runs "
          "(ratio and speed-up: medians of the ratios within each repetition)\n")
    print("| system archive | update | baseline | ratio | own CPU | peak RSS | unpack-end delay "
          "| unpack (xz -T0) | single-thread decode | speed-up | staging step |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['size']} MiB, {r['layout']} | {r['update']:.2f} s | {r['baseline']:.2f} s "
              f"| {r['ratio']:.3f} | {r['cpu']:.2f} s ({100 * r['cpu_share']:.1f} %) "
              f"| {r['hwm'] / 1024:.1f} MiB | {1000 * r['delay']:.1f} ms | {r['unpack']:.2f} s "
              f"| {r['single']:.2f} s | {r['speedup']:.2f} x | {r['staging']:.2f} s |")
    print("\nunpack-end delay: from the poll that first saw the xz child ended to the one that saw it reaped "
          "(polls 0.5 ms apart; 0.0 means both within one poll)")
    print("child programs of the updater: " + ", ".join(results[0]["children"]))
    print("child processes seen per run (a poll every 5 ms misses short ones), update / baseline: "
          + ", ".join(f"{r['size']} MiB {r['layout']} {r['spawned']:.0f} / {r['base_spawned']:.0f}" for r in results))
    print(f"one call of the appliance's sfdisk stand-in (the updater makes two): {1000 * sfdisk:.0f} ms")
    print("baseline's own decode (xz -T0 in the script): "
          + ", ".join(f"{r['size']} MiB {r['layout']} {r['base_unpack']:.2f} s" for r in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
