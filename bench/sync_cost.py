"""What making the staging durable costs: the syncfs calls of one update run, against the
lifetime of the unpack child (xz) in the same run. Run by hand, as root, after a build:

    sudo /usr/bin/python3 bench/sync_cost.py [MIB ...]     # default: 64 256

Each size runs in a fresh simulated appliance with a text system archive of that size. The
appliance's devices are loop files in the host's page cache, so a sync here costs what pushing
the pages to the loop device costs; on a disk it costs what writing the staged bytes costs."""

import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "simulator"))
os.environ.setdefault("UPDATER_BUILD_DIR", os.path.join(REPO, "build"))

from appliance import Appliance, Volume, build_patch  # noqa: E402

TRACE = "/run/sync_cost.trace"


def seconds(stamp: str) -> float:
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def measure(mib: int) -> tuple[list[float], float]:
    with Appliance(volumes=[Volume("/volume1", size_mib=max(1024, 4 * mib))]) as app:
        build_patch(app.path("/volume1/upd@te"), hda1_size=mib << 20, hda1_content="text")
        app.sync()
        run = app.run_updater("-f", "-tt", "-T", "-e", "trace=syncfs,execve,exit_group", "-o", TRACE, "--",
                              "/volume1/upd@te/updater", program="/usr/bin/strace", track_changes=False)
        if run.returncode != 0:
            raise SystemExit(f"the update failed with {run.returncode}")
        syncs, xz, start, end = [], None, None, None
        for line in app.read_text(TRACE).splitlines():
            fields = line.split()
            if 'execve("/usr/bin/xz"' in line:
                xz, start = fields[0], seconds(fields[1])
            elif xz and fields[0] == xz and "exit_group" in line:
                end = seconds(fields[1])
            if "syncfs(" in line:
                syncs += [float(t) for t in re.findall(r"<([0-9.]+)>", line)]
        if start is None or end is None:
            raise SystemExit("no unpack child seen")
        return syncs, end - start


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [64, 256]
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print("archive  syncfs calls  syncfs total  unpack (xz)  share")
    for mib in sizes:
        syncs, unpack = measure(mib)
        print(f"{mib:4d} MiB  {len(syncs):12d}  {sum(syncs):10.3f} s  {unpack:9.2f} s  {sum(syncs) / unpack:6.1%}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
