"""updater-patch try: checks a patch, then runs its own updater on simulated appliances.

One appliance per combination of installed build and model; each runs the compatibility check
(-p; not on a network-install appliance, where -p is itself an update run) and then the update
run, and is torn down afterwards. Started by the updater-patch program, which finds this file
and the appliance package for us and names itself in UPDATER_PATCH_PROGRAM.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

TARGET = "/volume1"
PATCH_DIR = "/volume1/upd@te"
MAX_JOBS = 64
# A volume of the simulated appliance is a loop-mounted image file; beyond this it is no test.
MAX_VOLUME_FREE_KIB = 64 << 20  # 64 GiB
# The appliance's syslog socket is <work dir>/<name>-<pid>-<n>/root/dev/log; a Unix socket
# path holds 107 bytes.
SOCKET_TAIL = len("/try-4194304-9999/root/dev/log")
SUN_PATH_MAX = 107
DEFAULT_MODEL_NAME = "HX920+"


class UsageError(Exception):
    pass


def parse_build(text: str) -> dict[str, str]:
    """An installed system: "7400" (a build of the default release) or "5.2-5565"."""
    m = re.fullmatch(r"(?:(\d{1,4})\.(\d{1,4})-)?(\d{1,8})", text)
    if not m or int(m.group(3)) == 0:
        raise UsageError(f"--build: not a build: {text!r} (use 7400 or 5.2-5565)")
    version = {"buildnumber": m.group(3)}
    if m.group(1) is not None:
        version.update(majorversion=m.group(1), minorversion=m.group(2),
                       productversion=f"{m.group(1)}.{m.group(2)}")
    return version


def split_list(option: str, text: str) -> list[str]:
    items = text.split(",")
    if not text or any(not item or item != item.strip() for item in items):
        raise UsageError(f"{option}: an empty or malformed list: {text!r} (use A,B without blanks)")
    if len(set(items)) != len(items):
        raise UsageError(f"{option}: a value twice in {text!r}")
    return items


def parse_model(text: str) -> str:
    from appliance.models import MODELS
    name = text[:-2] if text.endswith("-j") else text
    if name not in MODELS:
        raise UsageError(f"--model: unknown model {text!r} (known models: {', '.join(MODELS)})")
    return name


def bounded_int(option: str, text: str, low: int, high: int) -> int:
    if not re.fullmatch(r"-?\d{1,30}", text):
        raise UsageError(f"{option}: not a whole number: {text!r}")
    value = int(text)
    if not low <= value <= high:
        raise UsageError(f"{option}: {value} is outside {low}..{high}")
    return value


def check_workdir(path: str) -> None:
    if re.search(r"[\s,:\\]", path):
        raise UsageError(f"UPDATER_PATCH_WORKDIR: {path!r} holds a blank, comma, colon or backslash, "
                         "which an overlay mount cannot take")
    if len(path) + SOCKET_TAIL > SUN_PATH_MAX:
        raise UsageError(f"UPDATER_PATCH_WORKDIR: {path!r} is too long: the appliances' socket paths under it "
                         f"would not fit (at most {SUN_PATH_MAX - SOCKET_TAIL} characters)")


def dir_bytes(path: str) -> int:
    total = 0
    for top, _, names in os.walk(path):
        for name in names:
            total += os.lstat(os.path.join(top, name)).st_size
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


class Runner:
    """Runs the combinations; on a signal stops every appliance through its own teardown."""

    def __init__(self, patch: str, workdir: str | None):
        self.patch = patch
        self.workdir = workdir
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.ready: set = set()

    def stop_all(self) -> None:
        self.stopping.set()
        with self.lock:
            apps = list(self.ready)
        for app in apps:
            try:
                app.stop()
            except Exception as e:  # the others must still go
                print(f"updater-patch: teardown: {e}", file=sys.stderr)

    def run_one(self, combo: dict) -> dict:
        from appliance import Appliance, Volume, model_options
        from appliance.explain import explain

        started = time.monotonic()
        result: dict = {"combination": describe(combo), **combo}
        if self.stopping.is_set():
            result["failure"] = "not started: interrupted"
            return result
        options = dict(raid=combo["raid"], network_install=combo["network_install"],
                       version=parse_build(combo["build"]), base_dir=self.workdir, name="try")
        # The appliance is the model tried, its identity from the table of known models (never
        # the patch's own): a patch for another model is refused there as on the appliance.
        options.update(model_options(combo["model"] or DEFAULT_MODEL_NAME))
        size_mib = 256
        if combo["volume_free"] is not None:
            size_mib = max(size_mib, (combo["volume_free"] + 2 * dir_bytes(self.patch) // 1024) // 1024 + 64)
        options["volumes"] = [Volume(TARGET, size_mib=size_mib)]
        try:
            with Appliance(**options) as app:
                with self.lock:
                    self.ready.add(app)
                    if self.stopping.is_set():
                        raise KeyboardInterrupt
                app.put_patch(self.patch, PATCH_DIR)
                if combo["volume_free"] is not None:
                    app.set_free_space(TARGET, combo["volume_free"])
                if combo["network_install"]:
                    result["precheck"] = None  # -p there is an update run of its own
                else:
                    check = app.run_updater("-p", patch_dir=PATCH_DIR, track_changes=False)
                    result["precheck"] = {"exit": check.returncode, "verdict": check.customized_reason}
                    if app.exists("/tmp/update.progress"):
                        app.remove("/tmp/update.progress")
                logged_before = len(app.read_update_log() or [])
                run = app.run_updater("-v", TARGET, patch_dir=PATCH_DIR)
                records = run.progress_records
                root = app.devices["root"].node + ":" if "root" in app.devices else "/dev/sda1:"
                why = explain(run)
                result.update(
                    exit=run.returncode,
                    letter=why.letter,
                    meaning=why.meaning,
                    failing_command=why.command,
                    command_status=why.command_status,
                    command_started=why.started,
                    command_output=why.command_output,
                    failure_line=why.failure_line,
                    progress=records,
                    message=run.message,
                    boot_devices=changed(run.changes, ("/dev/velaboot1:", "/dev/velaboot2:")),
                    root_partition=changed(run.changes, (root,)),
                    target_volume=changed(run.changes, (TARGET + "/",)),
                    update_log=[msg for _, msg in (run.update_log or [])[logged_before:]],
                    errors=run.syslog.errors()[-20:],
                )
        except KeyboardInterrupt:
            result["failure"] = "interrupted"
        except Exception as e:  # one broken appliance must not hide the other runs
            result["failure"] = f"{type(e).__name__}: {e}"
        finally:
            with self.lock:
                self.ready = {a for a in self.ready if not a._stopped}
        if self.stopping.is_set() and "exit" not in result:
            result["failure"] = "interrupted"
        result["seconds"] = round(time.monotonic() - started, 1)
        return escape_undecodable(result)


ESCAPE_NOTE = ('names or texts marked "escaped" held bytes that are not UTF-8: each such byte is written as \\xHH '
               'and a backslash as \\\\')


def escaped_text(text: str) -> str | None:
    """A text that holds bytes that are not UTF-8 (Python keeps them as lone surrogates) as
    updater-patch check writes it: \\xHH for each such byte, a backslash doubled; None when it
    needs no escape."""
    if not any("\udc80" <= ch <= "\udcff" for ch in text):
        return None
    return "".join(f"\\x{ord(ch) - 0xdc00:02x}" if "\udc80" <= ch <= "\udcff" else "\\\\" if ch == "\\" else ch
                   for ch in text)


def escape_undecodable(value):
    """`value` (a run's result, lists and dicts of texts) with every undecodable name escaped;
    a dict that held one gets "escaped": true, so that JSON and tables never break on them."""
    if isinstance(value, str):
        escaped = escaped_text(value)
        return value if escaped is None else escaped
    if isinstance(value, list):
        return [escape_undecodable(v) for v in value]
    if isinstance(value, dict):
        out = {k: escape_undecodable(v) for k, v in value.items()}
        if out != value or any(isinstance(v, dict) and v.get("escaped") for v in out.values()):
            out["escaped"] = True
        return out
    return value


def run_passed(result: dict) -> bool:
    """The update succeeded and the check job (where it ran) gave a verdict that lets it go on."""
    if result.get("exit") != 0:
        return False
    pre = result.get("precheck")
    if pre is None:
        return True
    verdict = pre["verdict"]
    if pre["exit"] != 0 and verdict is None:
        return False  # the job failed: no verdict for the user
    return verdict is not None and verdict.get("can_continue") == "yes"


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

    code = result["exit"]
    row("cause", f"result {code}, phase {result['letter'] or '-'}: {result['meaning']}"
                 + ("" if result["run_passed"] or code != 0 else "; the check job failed"))
    if code != 0:
        command = result["failing_command"]
        if command:
            status = result["command_status"]
            row("failing command", command + (" (exit status not logged)" if status is None
                                              else f" (exit status {status})"))
        elif result["command_started"]:
            row("last command", f"{result['command_started']} (started before the failure; how it ended "
                                "is not logged)")
        else:
            row("failing command", "(none logged)")
        if result["command_output"]:
            row("command output", result["command_output"])
        row("failure line", result["failure_line"] or "(none logged)")
    pre = result["precheck"]
    if pre is None:
        row("check (-p)", "not run: on a network-install appliance -p is an update run of its own")
    else:
        verdict = pre["verdict"]
        if verdict is None:
            row("check (-p)", f"exit {pre['exit']}, no verdict file written")
        else:
            row("check (-p)", f"exit {pre['exit']}, can_continue={verdict.get('can_continue', '')}"
                              f" reason={verdict.get('reason', '')!r}")
    row("timeline", " ".join(result["progress"]))
    if result["message"]:
        row("message", [f"{k}={v}" for k, v in result["message"].items()])
    row("boot devices", result["boot_devices"])
    row("root partition", result["root_partition"])
    row("target volume", result["target_volume"])
    row("update log", result["update_log"])
    row("took", f"{result['seconds']} s")
    return "\n".join(lines)


def run_check(patch: str, models: list[str]) -> dict:
    program = os.environ.get("UPDATER_PATCH_PROGRAM")
    if not program:
        raise UsageError("UPDATER_PATCH_PROGRAM: not set (start try through updater-patch)")
    argv = [program, "check", "--json", "--model", ",".join(models), patch]
    res = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    try:
        return json.loads(res.stdout)
    except ValueError:
        raise RuntimeError(f"updater-patch check failed: {res.stderr.strip() or res.returncode}") from None


class Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, exit 2
        raise UsageError(message)


def parse_args(argv: list[str]):
    p = Parser(prog="updater-patch try",
               description="Check the patch, then run its own updater on simulated appliances.")
    p.add_argument("dir", help="patch directory (holds updater, VERSION, checksum.vela, ...)")
    p.add_argument("--build", default="7400",
                   help="installed builds, comma-separated: 7400 or 5.2-5565 (default 7400)")
    p.add_argument("--model", default=None,
                   help=f"model names (vela_hw_version), comma-separated (default {DEFAULT_MODEL_NAME})")
    p.add_argument("--volume-free", default=None, metavar="KIB",
                   help=f"free space of {TARGET} once the patch is on it (KiB, up to {MAX_VOLUME_FREE_KIB})")
    p.add_argument("--raid", action="store_true", help="a model with RAID (root on /dev/md0)")
    p.add_argument("--network-install", action="store_true",
                   help="network-install mode (no /initrd); the check job (-p) is not run there")
    p.add_argument("--jobs", default=None, help=f"appliances at once, 1..{MAX_JOBS} (default: cores)")
    p.add_argument("--json", action="store_true", help="one JSON document instead of tables")
    args = p.parse_args(argv)
    builds = split_list("--build", args.build)
    for b in builds:
        parse_build(b)
    models = [parse_model(m) for m in split_list("--model", args.model)] if args.model is not None else [""]
    volume_free = None
    if args.volume_free is not None:
        volume_free = bounded_int("--volume-free", args.volume_free, 0, MAX_VOLUME_FREE_KIB)
    jobs = os.cpu_count() or 1
    if args.jobs is not None:
        jobs = bounded_int("--jobs", args.jobs, 1, MAX_JOBS)
    return args, builds, models, volume_free, jobs


def main(argv: list[str]) -> int:
    try:
        args, builds, models, volume_free, jobs = parse_args(argv)
        workdir = os.environ.get("UPDATER_PATCH_WORKDIR") or None
        if workdir:
            workdir = os.path.abspath(workdir)
            check_workdir(workdir)
        else:
            from appliance import build_dir
            check_workdir(os.path.join(build_dir(), "appliances"))
    except UsageError as e:
        print(f"updater-patch try: {e}", file=sys.stderr)
        return 2
    patch = os.path.abspath(args.dir)
    shown_patch = escaped_text(patch) or patch
    if not os.path.isdir(patch):
        why = "no such directory" if not os.path.lexists(patch) else "not a directory"
        print(f"updater-patch try: {shown_patch}: {why}: name the patch directory (the one that holds updater, "
              "VERSION and checksum.vela)", file=sys.stderr)
        return 2
    if not os.path.isfile(os.path.join(patch, "updater")):
        print(f"updater-patch try: {shown_patch}: no updater program in the patch: copy the updater built for this "
              "release into it (updater-patch check lists what else is wrong)", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("updater-patch try: needs root (the appliances use namespaces and loop devices)", file=sys.stderr)
        return 2

    caught: list[int] = []

    def on_signal(signum, frame):
        caught.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    started = time.monotonic()
    runner = None
    pool = None
    try:
        findings = run_check(patch, [m or DEFAULT_MODEL_NAME for m in models])
        shown = [f for f in findings["findings"] if f["severity"] != "info"]
        if workdir:
            os.makedirs(workdir, exist_ok=True)
        combos = [dict(build=b, model=m, raid=args.raid, network_install=args.network_install,
                       volume_free=volume_free) for b, m in itertools.product(builds, models)]
        runner = Runner(patch, workdir)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(jobs, len(combos))))
        futures = [pool.submit(runner.run_one, c) for c in combos]
        while not all(f.done() for f in futures):
            concurrent.futures.wait(futures, timeout=0.5)
        results = [f.result() for f in futures]
        pool.shutdown()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if runner:
            runner.stop_all()
        if pool:
            pool.shutdown(wait=True, cancel_futures=True)
        if runner:
            runner.stop_all()  # any that finished starting meanwhile
        signum = caught[0] if caught else signal.SIGINT
        name = "SIGTERM" if signum == signal.SIGTERM else "SIGINT"
        print(f"updater-patch try: interrupted by {name}; every appliance was torn down", file=sys.stderr)
        return 128 + signum
    except (UsageError, RuntimeError) as e:
        print(f"updater-patch try: {e}", file=sys.stderr)
        return 2
    elapsed = round(time.monotonic() - started, 1)

    check_errors = findings["exit"] == 2
    for r in results:
        r["run_passed"] = run_passed(r)
        r["passed"] = r["run_passed"] and not check_errors
    passed = sum(1 for r in results if r["passed"])
    failed = len(results) - passed
    if args.json:
        doc = {"patch": escape_undecodable(patch), "seconds": elapsed, "check": findings, "runs": results,
               "passed": passed, "failed": failed}
        if escaped_text(patch) is not None or any(r.get("escaped") for r in results) or "escaped" in findings:
            doc["escaped"] = ESCAPE_NOTE
        json.dump(doc, sys.stdout, indent=2)
        print()
    else:
        print(f"== updater-patch check: exit {findings['exit']} ==")
        for f in shown:
            print(f"  {f['severity']}: {f['file']}: {f['text']} [{f['code']}]")
        if not shown:
            print("  no errors or warnings")
        if check_errors:
            print("  the patch has check errors: every run counts as failed")
        print()
        print("\n\n".join(table(r) for r in results))
        print(f"\n{len(results)} run(s) in {elapsed} s")
        print(f"{passed} passed, {failed} failed")
    if any("failure" in r for r in results):
        return 2  # an appliance broke: the patch was not judged
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
