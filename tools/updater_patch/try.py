"""updater-patch try: runs a patch's own updater on simulated appliances.

One appliance per combination of installed build, model and disk layout; each runs the
compatibility check (-p) and then the update run, and is torn down afterwards. Started by
the updater-patch program, which finds this file and the appliance package for us.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import json
import os
import re
import shutil
import sys
import time

from appliance import Appliance, Volume

TARGET = "/volume1"
PATCH_DIR = "/volume1/upd@te"


def parse_build(text: str) -> dict[str, str]:
    """An installed system: "7400" (a build of the default release) or "5.2-5565"."""
    m = re.fullmatch(r"(?:(\d+)\.(\d+)-)?(\d+)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"not a build: {text!r} (use 7400 or 5.2-5565)")
    version = {"buildnumber": m.group(3)}
    if m.group(1) is not None:
        version.update(majorversion=m.group(1), minorversion=m.group(2),
                       productversion=f"{m.group(1)}.{m.group(2)}")
    return version


def dir_bytes(path: str) -> int:
    total = 0
    for top, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return total


def describe(combo: dict) -> str:
    parts = [f"installed build {combo['build']}", f"model {combo['model'] or 'default'}"]
    if combo["raid"]:
        parts.append("RAID")
    if combo["network_install"]:
        parts.append("network install")
    if combo["volume_free"] is not None:
        parts.append(f"{TARGET} free {combo['volume_free']} KiB")
    return ", ".join(parts)


def changed(changes, prefixes: tuple[str, ...]) -> list[str]:
    out = []
    for kind, keys in (("added", changes.added), ("removed", changes.removed), ("modified", changes.modified)):
        out += [f"{kind} {k}" for k in keys if k.startswith(prefixes)]
    return sorted(out, key=lambda s: s.split(" ", 1)[1])


def run_one(patch: str, combo: dict, workdir: str | None) -> dict:
    started = time.monotonic()
    result: dict = {"combination": describe(combo), **combo}
    options = dict(raid=combo["raid"], network_install=combo["network_install"],
                   version=parse_build(combo["build"]), base_dir=workdir)
    if combo["model"]:
        options["model"] = combo["model"] + "\n"
    size_mib = 256
    if combo["volume_free"] is not None:
        size_mib = max(size_mib, (combo["volume_free"] + 2 * dir_bytes(patch) // 1024) // 1024 + 64)
    options["volumes"] = [Volume(TARGET, size_mib=size_mib)]
    try:
        with Appliance(**options) as app:
            app.put_patch(patch, PATCH_DIR)
            if combo["volume_free"] is not None:
                app.set_free_space(TARGET, combo["volume_free"])
            check = app.run_updater("-p", patch_dir=PATCH_DIR, track_changes=False)
            result["precheck"] = {"exit": check.returncode, "verdict": check.customized_reason}
            if app.exists("/tmp/update.progress"):
                app.remove("/tmp/update.progress")
            logged_before = len(app.read_update_log() or [])
            run = app.run_updater("-v", TARGET, patch_dir=PATCH_DIR)
            records = getattr(run, "progress_records", None)
            if records is None:
                records = [f"{run.progress[0]}:{run.progress[1]}"] if run.progress else []
            root = app.devices["root"].node + ":" if "root" in app.devices else "/dev/sda1:"
            result.update(
                exit=run.returncode,
                progress=records,
                message=run.message,
                boot_devices=changed(run.changes, ("/dev/velaboot1:", "/dev/velaboot2:")),
                root_partition=changed(run.changes, (root,)),
                target_volume=changed(run.changes, (TARGET + "/",)),
                update_log=[msg for _, msg in (run.update_log or [])[logged_before:]],
                errors=run.syslog.errors()[-20:],
            )
    except Exception as e:  # one broken appliance must not hide the other runs
        result["failure"] = f"{type(e).__name__}: {e}"
    result["seconds"] = round(time.monotonic() - started, 1)
    return result


def table(result: dict) -> str:
    lines = [f"== {result['combination']} =="]
    if "failure" in result:
        lines.append(f"  appliance failed: {result['failure']}")
        return "\n".join(lines)

    def row(label: str, values) -> None:
        values = values if isinstance(values, list) else [values]
        if not values:
            values = ["(none)"]
        lines.append(f"  {label:<16}{values[0]}")
        lines.extend(f"  {'':<16}{v}" for v in values[1:])

    last = result["progress"][-1] if result["progress"] else "none"
    row("result", f"exit {result['exit']} ({'success' if result['exit'] == 0 else 'failed'}), progress {last}")
    pre = result["precheck"]
    verdict = pre["verdict"] or {}
    row("check (-p)", f"exit {pre['exit']}, can_continue={verdict.get('can_continue', '-')}"
                      f" reason={verdict.get('reason', '-')!r}")
    row("progress", " ".join(result["progress"]))
    if result["message"]:
        row("message", [f"{k}={v}" for k, v in result["message"].items()])
    row("boot devices", result["boot_devices"])
    row("root partition", result["root_partition"])
    row("target volume", result["target_volume"])
    row("update log", result["update_log"])
    if result["exit"] != 0:
        row("errors logged", result["errors"][-5:])
    row("took", f"{result['seconds']} s")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(prog="updater-patch try",
                                description="Run the patch's own updater on simulated appliances.")
    p.add_argument("dir", help="patch directory (holds updater, VERSION, checksum.vela, ...)")
    p.add_argument("--build", default="7400",
                   help="installed builds, comma-separated: 7400 or 5.2-5565 (default 7400)")
    p.add_argument("--model", default="", help="model names (vela_hw_version), comma-separated")
    p.add_argument("--volume-free", type=int, default=None, metavar="KIB",
                   help=f"free space of {TARGET} once the patch is on it")
    p.add_argument("--raid", action="store_true", help="a model with RAID (root on /dev/md0)")
    p.add_argument("--network-install", action="store_true", help="network-install mode (no /initrd)")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="appliances at once (default: cores)")
    p.add_argument("--json", action="store_true", help="one JSON document instead of tables")
    args = p.parse_args(argv)

    patch = os.path.abspath(args.dir)
    if not os.path.isfile(os.path.join(patch, "updater")):
        print(f"updater-patch: {patch}: no updater program in the patch", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("updater-patch: try needs root (the appliances use namespaces and loop devices)", file=sys.stderr)
        return 2
    builds = [b for b in args.build.split(",") if b]
    for b in builds:
        try:
            parse_build(b)
        except argparse.ArgumentTypeError as e:
            p.error(str(e))
    models = [m for m in args.model.split(",") if m] or [""]
    combos = [dict(build=b, model=m, raid=args.raid, network_install=args.network_install,
                   volume_free=args.volume_free) for b, m in itertools.product(builds, models)]
    workdir = os.environ.get("UPDATER_PATCH_WORKDIR")
    if workdir:
        os.makedirs(workdir, exist_ok=True)

    started = time.monotonic()
    jobs = max(1, min(args.jobs, len(combos)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda c: run_one(patch, c, workdir), combos))
    elapsed = round(time.monotonic() - started, 1)

    if args.json:
        json.dump({"patch": patch, "seconds": elapsed, "runs": results}, sys.stdout, indent=2)
        print()
    else:
        print("\n\n".join(table(r) for r in results))
        print(f"\n{len(results)} run(s) in {elapsed} s")
    if any("failure" in r for r in results):
        return 2
    return 0 if all(r["exit"] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
