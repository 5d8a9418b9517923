"""Benchmark of a full update run, by hand (never a timed test). Needs root and a build.

    sudo /usr/bin/python3 bench/update_bench.py [--sizes 512,64] [--reps 5] [--payload system]

The system archive is by default a tar of the build host's own programs, libraries and
documentation (seeded choice, reproducible on one host), compressed as `updater-patch build`
ships it: xz -6 as one block, or as independent 16 MiB blocks that xz decodes in parallel.
For each size and layout it runs, each in a fresh simulated appliance with the same patch:

- the update: the real updater, as the caller starts it;
- the baseline: only the work no updater can avoid, done by a shell script on the same
  appliance and files: the boot-file copies (backup, install, factory, recovery patch) with
  their syncs, the checksum runs, the five-second settle before verification, the xz decode
  to the target volume (with the updater's "-T0"), the checksum of the staged archive and
  the sync of the volume that makes both durable before success is reported;
- the single-thread decode: "xz -cd -T1" of the same archive to the target volume;
- the write: as many bytes as the tar holds, written to the target volume.

and on the host, from the page cache: the decode to /dev/null with one thread, with one per
core, and with the memory cap a small appliance gets.

It reports the staging (the life of the update's xz child) against its physical limit (the
slower of the threaded decode and the write) and against the single-thread decode, the peak
RSS of xz, what splitting into blocks costs in size and gains in time (with a model for more
cores), and the update's wall time against the baseline's, the updater process's own CPU time
(without its children) as a share of its wall time, its peak RSS and the delay between the
unpack child's exit and the updater reaping it. Medians over the repetitions; the delay is
the largest seen.
"""

from __future__ import annotations

import argparse
import os
import platform
import select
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
# How each payload is compressed. The system image as `updater-patch build` ships it (xz -6):
# one block, or independent 16 MiB blocks; the text payload as earlier runs of this benchmark.
LAYOUTS = {
    "system": {"single block": ("-T1", "-6"), "16 MiB blocks": ("-T0", "-6", "--block-size=16MiB")},
    "text": {"single block": ("-T1", "-0"), "16 MiB blocks": ("-T0", "-0", "--block-size=16MiB")},
}
# The unpack's memory cap on a small appliance: a quarter of its MemAvailable (256 MiB here).
SMALL_MEMAVAILABLE_MIB = 256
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
/usr/bin/xz -cd -T0 --memlimit-mt-decompress=$(awk '/^MemAvailable:/ {l = $2 * 256} END {printf "%.0f", (l > 33554432 ? l : 33554432)}' /proc/meminfo) -- $P/hda1.tgz > $T/VelaUpgrade.tar
cd $T && /usr/bin/cksum -o 3 VelaUpgrade.tar >/dev/null
sync -f $T
"""
SINGLE_THREAD = "/usr/bin/xz -cd -T1 -- /volume1/upd@te/hda1.tgz > /volume1/VelaUpgrade.tar"


class Monitor(threading.Thread):
    """Watches one process from outside: the high-water mark of its RSS, and its "xz" child
    from start to exit (zombie) to reaping, with the child's own peak RSS. While the child
    runs the monitor sleeps on a process descriptor, which wakes it the moment the child
    ends and takes no CPU from the decode; it wakes every 50 ms to read the child's VmHWM.
    Between the child's end and its reaping it polls every 0.5 ms."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.hwm_kib = 0
        self.xz_pid = None
        self.xz_hwm_kib = 0
        self.xz_start = self.xz_exit = self.xz_reaped = None
        self.children = []
        self.done = threading.Event()

    @staticmethod
    def hwm_of(pid: int) -> int:
        """VmHWM of a process in KiB; 0 once it has ended."""
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except (OSError, ValueError):
            pass
        return 0

    def _watch_xz(self):
        try:
            fd = os.pidfd_open(self.xz_pid)
        except OSError:  # already ended and reaped
            self.xz_exit = self.xz_reaped = time.monotonic()
            return
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            while not self.done.is_set():
                self.xz_hwm_kib = max(self.xz_hwm_kib, self.hwm_of(self.xz_pid))
                if poller.poll(50):
                    break
            self.xz_exit = time.monotonic()
        finally:
            os.close(fd)
        while not self.done.is_set():
            try:
                with open(f"/proc/{self.xz_pid}/stat") as f:
                    f.read()
            except OSError:
                self.xz_reaped = time.monotonic()
                return
            time.sleep(0.0005)

    def run(self):
        seen = set()
        while not self.done.is_set():
            now = time.monotonic()
            self.hwm_kib = max(self.hwm_kib, self.hwm_of(self.pid))
            try:
                with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                    kids = f.read().split()
                with open(f"/proc/{self.pid}/comm") as f:
                    own = f.read().strip()
            except OSError:
                kids, own = [], None
            for kid in kids:
                if kid in seen:
                    continue
                try:
                    with open(f"/proc/{kid}/comm") as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                if comm == own:
                    continue  # forked, not yet started its program: look again next time
                seen.add(kid)
                self.children.append(comm)
                if comm == "xz" and self.xz_pid is None:
                    self.xz_pid, self.xz_start = int(kid), now
                    self._watch_xz()
            time.sleep(0.005)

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


def patch_for(size_mib: int, layout: str, payload: str) -> str:
    """A patch with a `size_mib` MiB system archive; kept in the build tree and remade only
    when the updater program changed."""
    name = f"patch-{payload}-{size_mib}-{layout.replace(' ', '-')}"
    dest = os.path.join(build_dir(), "bench", name)
    updater = os.path.join(build_dir(), "updater")
    done = dest + ".done"
    if os.path.exists(done) and _same(updater, os.path.join(dest, "updater")):
        return dest
    if os.path.exists(done):
        os.unlink(done)
    t = time.monotonic()
    print(f"making {name} ...", end="", flush=True)
    build_patch(dest, hda1_size=size_mib << 20, hda1_content=payload, hda1_xz=LAYOUTS[payload][layout])
    open(done, "w").close()
    print(f" {time.monotonic() - t:.0f} s", flush=True)
    return dest


def xz_facts(path: str) -> tuple[int, int]:
    """(blocks, uncompressed bytes) of an xz file."""
    out = subprocess.run(["/usr/bin/xz", "--robot", "--list", path], capture_output=True, text=True,
                         check=True).stdout
    totals = next(line.split("\t") for line in out.splitlines() if line.startswith("totals"))
    return int(totals[2]), int(totals[4])


def decode_to_null(path: str, options: tuple[str, ...]) -> tuple[float, int]:
    """Wall seconds and peak RSS (KiB) of "xz -cd OPTIONS -- path > /dev/null" on the host.
    The RSS is the process's VmHWM, read every 10 ms until it ends: the peak that wait4
    reports would include the Python process it was forked from."""
    with open(os.devnull, "wb") as null:
        t = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/xz", "-cd", *options, "--", path], stdout=null)
        hwm = 0
        fd = os.pidfd_open(proc.pid)
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            while True:
                hwm = max(hwm, Monitor.hwm_of(proc.pid))
                if poller.poll(10):
                    break
        finally:
            os.close(fd)
        wall = time.monotonic() - t
    if proc.wait() != 0:
        raise RuntimeError(f"xz -cd {' '.join(options)} {path} exited {proc.returncode}")
    return wall, hwm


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


def measure(size_mib: int, layout: str, payload: str, reps: int) -> dict:
    patch = patch_for(size_mib, layout, payload)
    archive = os.path.join(patch, "hda1.tgz")
    blocks, tar_bytes = xz_facts(archive)
    runs = {"update": [], "baseline": [], "single": [], "write": []}
    host = {"t1": [], "t0": [], "capped": [], "sync": []}
    kinds = list(runs)
    capped = f"--memlimit-mt-decompress={SMALL_MEMAVAILABLE_MIB // 4}MiB"
    write = f"/usr/bin/head -c {tar_bytes} /dev/zero > /volume1/VelaUpgrade.tar"
    for rep in range(reps):
        # A different order each time, so that no kind always follows the same one.
        for kind in kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]:
            app = fresh(size_mib, patch)
            # Write back what earlier runs left dirty now, not during the measured run.
            os.sync()
            try:
                if kind == "update":
                    argv = [f"{PATCH_DIR}/updater"]
                elif kind == "baseline":
                    argv = ["/bin/sh", "-c", BASELINE.replace("ROOT", app.devices["root"].node)]
                elif kind == "single":
                    argv = ["/bin/sh", "-c", SINGLE_THREAD]
                else:
                    argv = ["/bin/sh", "-c", write]
                runs[kind].append(timed(app, argv))
                if kind == "write":
                    # What the updater's sync of the volume after the staging then costs.
                    t = time.monotonic()
                    app.run(["/bin/sync", "-f", "/volume1"], check=True)
                    host["sync"].append(time.monotonic() - t)
            finally:
                app.stop()
        # The decoder's own limits, on the host, from the page cache, in the same repetition.
        for key, options in (("t1", ("-T1",)), ("t0", ("-T0",)), ("capped", ("-T0", capped))):
            host[key].append(decode_to_null(archive, options))
        u = runs["update"][-1]
        print(f"  {payload} {size_mib} MiB, {layout}, run {rep + 1}: update {u['wall']:.2f} s "
              f"(unpack {_unpack(u):.2f} s), baseline {runs['baseline'][-1]['wall']:.2f} s, "
              f"single-thread decode to the volume {_unpack(runs['single'][-1]):.2f} s, "
              f"to /dev/null {host['t1'][-1][0]:.2f} s, threaded {host['t0'][-1][0]:.2f} s, "
              f"write {runs['write'][-1]['wall']:.2f} s", flush=True)
    def med(xs):
        # A run whose figure is missing (nan) is left out: sorting with nan orders nothing.
        xs = [x for x in xs if x == x]
        return statistics.median(xs) if xs else float("nan")

    upd = runs["update"]
    unpack = [_unpack(r) for r in upd]
    base_unpack = [_unpack(r) for r in runs["baseline"]]
    delays = [r["mon"].xz_reaped - r["mon"].xz_exit for r in upd if r["mon"].xz_reaped]
    staging = [s for s in (staging_seconds(r["timeline"]) for r in upd) if s is not None]
    # The staging cannot be faster than the slower of decoding (threaded) and writing.
    limits = [max(t0[0], w["wall"]) for t0, w in zip(host["t0"], runs["write"])]
    return {
        "size": size_mib, "layout": layout, "payload": payload, "blocks": blocks,
        "archive": os.path.getsize(archive), "tar": tar_bytes,
        "update": med([r["wall"] for r in upd]), "baseline": med([r["wall"] for r in runs["baseline"]]),
        # Runs of one repetition follow each other closely: compare within it, then take the
        # median, so that load changing between repetitions cancels out.
        "ratio": med([u["wall"] / b["wall"] for u, b in zip(upd, runs["baseline"])]),
        "speedup": med([_unpack(s) / _unpack(u) for u, s in zip(upd, runs["single"])]),
        "speedup_null": med([t1[0] / _unpack(u) for u, t1 in zip(upd, host["t1"])]),
        "limit_ratio": med([_unpack(u) / lim for u, lim in zip(upd, limits)]),
        "limit": med(limits),
        "cpu": med([r["cpu"] for r in upd]), "cpu_share": med([r["cpu"] / r["wall"] for r in upd]),
        "hwm": max(r["hwm"] for r in upd), "delay": max(delays) if delays else float("nan"),
        "xz_hwm": max(r["mon"].xz_hwm_kib for r in upd),
        "unpack": med(unpack), "base_unpack": med(base_unpack), "staging": med(staging),
        "single": med([_unpack(r) for r in runs["single"]]),
        "t1": med([x[0] for x in host["t1"]]), "t0": med([x[0] for x in host["t0"]]),
        "capped": med([x[0] for x in host["capped"]]),
        "t1_rss": max(x[1] for x in host["t1"]), "t0_rss": max(x[1] for x in host["t0"]),
        "capped_rss": max(x[1] for x in host["capped"]),
        "write": med([r["wall"] for r in runs["write"]]), "sync": med(host["sync"]),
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
    p.add_argument("--sizes", default="512,64", help="system archive sizes in MiB (default 512,64)")
    p.add_argument("--reps", type=int, default=5, help="repetitions of each measurement (default 5)")
    p.add_argument("--payload", default="system", choices=sorted(LAYOUTS),
                   help="system: the build host's programs, libraries and text (default); text: seeded words")
    p.add_argument("--layouts", default="single block,16 MiB blocks",
                   help="archive layouts, comma-separated: single block, 16 MiB blocks")
    args = p.parse_args(argv)
    try:
        sizes = [int(x) for x in args.sizes.split(",")]
        if not all(1 <= x <= 4096 for x in sizes):
            raise ValueError
    except ValueError:
        p.error(f"--sizes: {args.sizes!r} is not a list of sizes in MiB (1..4096)")
    layouts = args.layouts.split(",")
    if any(x not in LAYOUTS[args.payload] for x in layouts):
        p.error(f"--layouts: {args.layouts!r}: each must be one of " + ", ".join(LAYOUTS[args.payload]))
    if args.reps < 1:
        p.error("--reps: at least 1")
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
    for size in sizes:
        for layout in layouts:
            results.append(measure(size, layout, args.payload, args.reps))
    sfdisk = standin_cost()
    load_after = os.getloadavg()[0]

    mib = lambda kib: kib / 1024  # noqa: E731
    print(f"\nload average {load_before:.1f} before, {load_after:.1f} after; medians of {args.reps} runs "
          "(ratios and speed-ups: medians of the ratios within each repetition)\n")
    print("Staging: the xz child's life inside the update, against the limits measured in the same run")
    print("| system archive | xz size | blocks | decode -T1 to /dev/null | decode -T0 to /dev/null | write to the "
          "volume | limit | staging | staging / limit | speed-up over -T1 to the volume | over -T1 to /dev/null |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['payload']} {r['size']} MiB, {r['layout']} | {r['archive'] / 2**20:.1f} MiB | {r['blocks']} "
              f"| {r['t1']:.2f} s | {r['t0']:.2f} s | {r['write']:.2f} s | {r['limit']:.2f} s | {r['unpack']:.2f} s "
              f"| {r['limit_ratio']:.3f} | {r['speedup']:.2f} x | {r['speedup_null']:.2f} x |")
    print("\nlimit: the slower of the threaded decode to /dev/null and writing the tar's bytes to the target "
          "volume (head -c from /dev/zero, in a fresh appliance); the volume's sync after the write then took "
          + ", ".join(f"{r['size']} MiB {r['layout']} {r['sync']:.2f} s" for r in results))
    print("\nMemory of the unpack (peak RSS of xz)")
    print(f"| system archive | in the update (-T0) | -T1 | -T0 | -T0 capped at {SMALL_MEMAVAILABLE_MIB // 4} MiB "
          f"(MemAvailable {SMALL_MEMAVAILABLE_MIB} MiB) | its decode time |")
    print("|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['payload']} {r['size']} MiB, {r['layout']} | {mib(r['xz_hwm']):.1f} MiB | "
              f"{mib(r['t1_rss']):.1f} MiB | {mib(r['t0_rss']):.1f} MiB | {mib(r['capped_rss']):.1f} MiB "
              f"| {r['capped']:.2f} s |")
    by = {(r["size"], r["layout"]): r for r in results}
    for size in sizes:
        one, split = by.get((size, "single block")), by.get((size, "16 MiB blocks"))
        if not (one and split):
            continue
        # Model for more cores: the blocks decode side by side at the efficiency measured here,
        # and the staging cannot beat the write.
        eff = split["t1"] / (split["t0"] * min(os.cpu_count(), split["blocks"]))
        model = ", ".join(
            f"{c} cores {max(split['t1'] / (min(c, split['blocks']) * eff), split['write']):.2f} s "
            f"({one['unpack'] / max(split['t1'] / (min(c, split['blocks']) * eff), split['write']):.1f} x)"
            for c in (2, 4, 8))
        print(f"\nsplitting {size} MiB into 16 MiB blocks: {100 * (split['archive'] / one['archive'] - 1):+.2f} % "
              f"size; staging {one['unpack']:.2f} s -> {split['unpack']:.2f} s "
              f"({one['unpack'] / split['unpack']:.2f} x) on {os.cpu_count()} cores; parallel efficiency "
              f"{100 * eff:.0f} %; model (staging, gain over one block): {model}")
    print("\nThe whole update against its baseline")
    print("| system archive | update | baseline | ratio | own CPU | peak RSS | unpack-end delay "
          "| unpack (xz -T0) | baseline's decode | staging step |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['payload']} {r['size']} MiB, {r['layout']} | {r['update']:.2f} s | {r['baseline']:.2f} s "
              f"| {r['ratio']:.3f} | {r['cpu']:.2f} s ({100 * r['cpu_share']:.1f} %) "
              f"| {r['hwm'] / 1024:.1f} MiB | {1000 * r['delay']:.1f} ms | {r['unpack']:.2f} s "
              f"| {r['base_unpack']:.2f} s | {r['staging']:.2f} s |")
    print("\nunpack-end delay: from the moment the xz child ended (seen on a process descriptor) to the poll "
          "that saw it reaped (polls 0.5 ms apart)")
    print("child programs of the updater: " + ", ".join(results[0]["children"]))
    print("child processes seen per run (a poll every 5 ms misses short ones), update / baseline: "
          + ", ".join(f"{r['size']} MiB {r['layout']} {r['spawned']:.0f} / {r['base_spawned']:.0f}" for r in results))
    print(f"one call of the appliance's sfdisk stand-in (the updater makes two): {1000 * sfdisk:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
