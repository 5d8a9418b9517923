"""updater-patch try: checks a patch, then runs its own updater on simulated appliances.
updater-patch report: merges the JSON documents of several try shards into one report.

One appliance per combination of installed build, model, update mode and tool generation; each
runs the compatibility check (-p; not on a network-install appliance, where -p is itself an
update run) and then the update run, and is torn down afterwards. Each run's report is printed
as the run ends. Started by the updater-patch program, which finds this file and the appliance
package for us and names itself in UPDATER_PATCH_PROGRAM; its first argument is the verb.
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
import traceback
import xml.etree.ElementTree as ET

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
MAX_SHARDS = 1000

# Exit statuses of try and report.
EXIT_PASSED = 0
EXIT_FAILED = 1  # a run failed (or the patch has check errors)
EXIT_USAGE = 2  # a usage error, or a run that could not start or was not judged
EXIT_INTERNAL = 3  # a fault of this tool: the patch was not judged
EXIT_PIPE = 128 + signal.SIGPIPE  # the reader went away: as a tool killed by SIGPIPE, but quietly

# Update modes: the updater's options (the target volume follows), and whether the patch on the
# appliance carries the marker of the group update's special factory update.
SPECIAL_MARKER = ".update_velaboot1"
MODES: dict[str, tuple[list[str], bool | None, str]] = {
    "default": ([], None, "updater -v VOL"),
    "group": (["-g"], False, f"updater -g -v VOL, without {SPECIAL_MARKER}"),
    "group-special": (["-g"], True, f"updater -g -v VOL, with {SPECIAL_MARKER} (the factory partition's "
                                    "kernel, ramdisk and grub.conf are rewritten)"),
    "small": (["-r"], None, "updater -r VOL: small update, identity check only, boot files not verified, "
                            "nothing staged"),
    "finish-s": (["-s"], None, "updater -s -v VOL: success ends with S instead of R"),
    "unpack-always": (["-x"], None, "updater -x -v VOL: hda1.tgz always unpacked"),
}


def updater_args(mode: str) -> list[str]:
    options = MODES[mode][0]
    # -r names the volume itself; the others take it with -v (after -g, which on an eMMC-boot
    # model points the target at /tmp unless -v follows).
    return [*options, TARGET] if options == ["-r"] else [*options, "-v", TARGET]


def generations() -> dict[str, str]:
    """The tool generations the simulated appliance offers (name -> description)."""
    from appliance import GENERATIONS
    return dict(GENERATIONS)


class UsageError(Exception):
    pass


class StartError(Exception):
    """Something needed before the runs cannot be had: the patch is not judged (exit 2)."""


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
    parts = [f"installed build {combo['build']}", f"model {combo['model'] or 'default'}",
             f"mode {combo['mode']}", f"generation {combo['generation']}"]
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
        self.running = 0  # runs between their start and their end, for the progress line

    def stop_all(self) -> None:
        self.stopping.set()
        with self.lock:
            apps = list(self.ready)
        for app in apps:
            try:
                app.stop()
            except Exception as e:  # the others must still go
                print(f"updater-patch: teardown: {e}", file=sys.stderr)

    @staticmethod
    def set_marker(app, mode: str) -> str | None:
        """Puts the special factory update's marker into the appliance's copy of the patch, or
        takes it out, as the mode asks; says what it changed."""
        wanted = MODES[mode][1]
        marker = f"{PATCH_DIR}/{SPECIAL_MARKER}"
        if wanted is None or app.exists(marker) == wanted:
            return None
        if wanted:
            app.write(marker, "")
            return f"{SPECIAL_MARKER} added to the copy of the patch"
        app.remove(marker)
        return f"{SPECIAL_MARKER} taken out of the copy of the patch"

    @staticmethod
    def tool_versions(app) -> dict[str, str]:
        """The version line of each program that differs between the tool generations, as
        this appliance has it: what the generation of the run really was."""
        from appliance.common import GENERATION_STANDINS
        versions = {}
        for program in sorted({p for standins in GENERATION_STANDINS.values() for p in standins}):
            res = app.run([program, "--version"], timeout=60)
            first = (res.stdout or res.stderr or "").strip().splitlines()
            versions[program] = first[0] if first and res.returncode == 0 else f"exit {res.returncode}"
        return versions

    def run_one(self, combo: dict) -> dict:
        from appliance import Appliance, Volume, model_options
        from appliance.explain import explain

        started = time.monotonic()
        result: dict = {"combination": describe(combo), **combo}
        if self.stopping.is_set():
            result["failure"] = "not started: interrupted"
            return result
        with self.lock:
            self.running += 1
        options = dict(raid=combo["raid"], network_install=combo["network_install"],
                       version=parse_build(combo["build"]), base_dir=self.workdir, name="try")
        # The appliance is the model tried, its identity from the table of known models (never
        # the patch's own): a patch for another model is refused there as on the appliance.
        options.update(model_options(combo["model"] or DEFAULT_MODEL_NAME))
        size_mib = 256
        if combo["volume_free"] is not None:
            size_mib = max(size_mib, (combo["volume_free"] + 2 * dir_bytes(self.patch) // 1024) // 1024 + 64)
        options["volumes"] = [Volume(TARGET, size_mib=size_mib)]
        options["generation"] = combo["generation"]
        try:
            with Appliance(**options) as app:
                with self.lock:
                    self.ready.add(app)
                    if self.stopping.is_set():
                        raise KeyboardInterrupt
                app.put_patch(self.patch, PATCH_DIR)
                result["marker"] = self.set_marker(app, combo["mode"])
                result["tools"] = self.tool_versions(app)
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
                run = app.run_updater(*updater_args(combo["mode"]), patch_dir=PATCH_DIR)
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
                self.running -= 1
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
    if result.get("marker"):
        row("patch copy", result["marker"])
    if result.get("tools"):
        row("tools", [f"{program}: {version}" for program, version in result["tools"].items()])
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
    def __init__(self, **kwargs):
        # Option names are matched whole: a prefix such as --mode must never be taken for --model.
        super().__init__(allow_abbrev=False, **kwargs)

    def error(self, message: str):  # one line, exit 2
        raise UsageError(message)


def parse_shard(text: str) -> tuple[int, int]:
    m = re.fullmatch(r"(\d{1,4})/(\d{1,4})", text)
    if not m:
        raise UsageError(f"--shard: not I/N: {text!r} (e.g. 2/3)")
    index, count = int(m.group(1)), int(m.group(2))
    if not 1 <= count <= MAX_SHARDS or not 1 <= index <= count:
        raise UsageError(f"--shard: {text!r}: needs 1 <= I <= N <= {MAX_SHARDS}")
    return index, count


def parse_choices(option: str, text: str, known) -> list[str]:
    items = split_list(option, text)
    for item in items:
        if item not in known:
            raise UsageError(f"{option}: unknown: {item!r} (one of {', '.join(known)})")
    return items


def check_output_file(option: str, path: str) -> str:
    """The file is written at the end; its directory must take it (checked before any run)."""
    path = os.path.abspath(path)
    parent = os.path.dirname(path)
    if os.path.isdir(path):
        raise UsageError(f"{option}: {path} is a directory")
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"{option}: {parent}: not a directory this tool can write in")
    return path


def parse_args(argv: list[str]):
    mode_help = "; ".join(f"{k}: {v[2]}" for k, v in MODES.items())
    p = Parser(prog="updater-patch try",
               description="Check the patch, then run its own updater on simulated appliances, one per "
                           "combination of installed build, model, update mode and tool generation.")
    p.add_argument("dir", help="patch directory (holds updater, VERSION, checksum.vela, ...)")
    p.add_argument("--build", default="7400",
                   help="installed builds, comma-separated: 7400 or 5.2-5565 (default 7400)")
    p.add_argument("--model", default=None,
                   help=f"model names (vela_hw_version), comma-separated (default {DEFAULT_MODEL_NAME})")
    p.add_argument("--update-mode", default="default",
                   help=f"update modes, comma-separated (default: default). {mode_help}")
    p.add_argument("--generation", default="current",
                   help="generations of the appliance's own tools, comma-separated (default current): "
                        + "; ".join(f"{k}: {v}" for k, v in generations().items()))
    p.add_argument("--volume-free", default=None, metavar="KIB",
                   help=f"free space of {TARGET} once the patch is on it (KiB, up to {MAX_VOLUME_FREE_KIB})")
    p.add_argument("--raid", action="store_true", help="a model with RAID (root on /dev/md0)")
    p.add_argument("--network-install", action="store_true",
                   help="network-install mode (no /initrd); the check job (-p) is not run there")
    p.add_argument("--jobs", default=None, help=f"appliances at once, 1..{MAX_JOBS} (default: cores)")
    p.add_argument("--shard", default=None, metavar="I/N",
                   help="run only the I-th of N disjoint parts of the matrix (every combination whose "
                        "place in the matrix, counted from 0, is I-1 modulo N); N runners given the same "
                        "options run each combination once")
    p.add_argument("--json", action="store_true",
                   help="one JSON document on standard output instead of the reports")
    p.add_argument("--junit", default=None, metavar="FILE", help="also write a JUnit XML file, a test case per run")
    args = p.parse_args(argv)
    builds = split_list("--build", args.build)
    for b in builds:
        parse_build(b)
    models = [parse_model(m) for m in split_list("--model", args.model)] if args.model is not None else [""]
    modes = parse_choices("--update-mode", args.update_mode, MODES)
    gens = parse_choices("--generation", args.generation, generations())
    volume_free = None
    if args.volume_free is not None:
        volume_free = bounded_int("--volume-free", args.volume_free, 0, MAX_VOLUME_FREE_KIB)
    jobs = os.cpu_count() or 1
    if args.jobs is not None:
        jobs = bounded_int("--jobs", args.jobs, 1, MAX_JOBS)
    shard = parse_shard(args.shard) if args.shard is not None else None
    junit = check_output_file("--junit", args.junit) if args.junit is not None else None
    combos = [dict(index=n + 1, build=b, model=m, mode=mode, generation=g, raid=args.raid,
                   network_install=args.network_install, volume_free=volume_free)
              for n, (b, m, mode, g) in enumerate(itertools.product(builds, models, modes, gens))]
    return args, combos, shard, jobs, junit


# --- output ------------------------------------------------------------------------------

class Output:
    """Writes reports to standard output as runs end, and a progress line on standard error
    while that is a terminal. A reader that goes away raises BrokenPipeError from write()."""

    def __init__(self, total: int):
        self.total = total
        self.tty = os.isatty(2)
        self.lock = threading.Lock()
        self.shown = False
        self.started = time.monotonic()

    def write(self, text: str) -> None:
        with self.lock:
            self._clear()
            sys.stdout.write(text)
            sys.stdout.flush()

    def progress(self, done: int, running: int, failed: int) -> None:
        if not self.tty:
            return
        seconds = int(time.monotonic() - self.started)
        left = self.total - done - running
        line = (f"updater-patch try: {done} done ({failed} failed), {running} running, {left} left; "
                f"{seconds // 60}:{seconds % 60:02d} elapsed")
        with self.lock:
            try:
                sys.stderr.write("\r\033[K" + line)
                sys.stderr.flush()
                self.shown = True
            except OSError:
                self.tty = False  # the terminal went away: the reports still go on

    def _clear(self) -> None:
        if self.shown:
            self.shown = False
            try:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            except OSError:
                self.tty = False

    def close(self) -> None:
        with self.lock:
            self._clear()


def header(result: dict, total: int) -> str:
    return f"== {result['index']}/{total} {result['combination']} =="


def check_block(findings: dict) -> str:
    shown = [f for f in findings["findings"] if f["severity"] != "info"]
    lines = [f"== updater-patch check: exit {findings['exit']} =="]
    lines += [f"  {f['severity']}: {f['file']}: {f['text']} [{f['code']}]" for f in shown]
    if not shown:
        lines.append("  no errors or warnings")
    if findings["exit"] == 2:
        lines.append("  the patch has check errors: every run counts as failed")
    return "\n".join(lines) + "\n"


def judge(result: dict, check_errors: bool) -> None:
    if "failure" in result:
        result["run_passed"] = result["passed"] = False
        return
    result["run_passed"] = run_passed(result)
    result["passed"] = result["run_passed"] and not check_errors


def exit_status(runs: list[dict], complete: bool) -> int:
    if not complete or any("failure" in r for r in runs):
        return EXIT_USAGE  # an appliance broke or a run is missing: the patch was not judged
    return EXIT_PASSED if all(r["passed"] for r in runs) else EXIT_FAILED


def totals_line(runs: list[dict]) -> str:
    passed = sum(1 for r in runs if r["passed"])
    return f"{passed} passed, {len(runs) - passed} failed"


def cause_of(result: dict) -> str:
    """The report's first lines: why the run counts as failed."""
    if "failure" in result:
        return f"appliance failed: {result['failure']}"
    lines = table(result).splitlines()[1:]
    cause = [lines[0].strip()]
    for line in lines[1:]:
        if line.startswith("  check (-p)"):
            break
        cause.append(line.strip())
    return "\n".join(cause)


def junit_xml(doc: dict) -> bytes:
    """One test case per run, named by its combination; a failed run's failure holds its cause."""
    runs = doc["runs"]
    total = doc["matrix"]
    check_errors = doc["check"] is not None and doc["check"]["exit"] == 2
    failures = sum(1 for r in runs if not r["passed"] and "failure" not in r)
    errors = sum(1 for r in runs if "failure" in r)
    seconds = f"{sum(r.get('seconds', 0) for r in runs):.1f}"
    name = f"updater-patch try {os.path.basename((doc['patch'] or '').rstrip('/'))}".rstrip()
    suites = ET.Element("testsuites", name=name, tests=str(len(runs)), failures=str(failures),
                        errors=str(errors), time=seconds)
    suite = ET.SubElement(suites, "testsuite", name=name, tests=str(len(runs)), failures=str(failures),
                          errors=str(errors), skipped="0", time=seconds)
    for r in sorted(runs, key=lambda r: r["index"]):
        case = ET.SubElement(suite, "testcase", classname="updater-patch try",
                             name=f"{r['index']}/{total} {r['combination']}", time=f"{r.get('seconds', 0):.1f}")
        if "failure" in r:
            ET.SubElement(case, "error", message=f"appliance failed: {r['failure']}",
                          type="appliance").text = cause_of(r)
        elif not r["passed"]:
            cause = cause_of(r)
            if r["run_passed"] and check_errors:
                cause = "the patch has check errors:\n" + "\n".join(
                    f"{f['file']}: {f['text']} [{f['code']}]" for f in doc["check"]["findings"]
                    if f["severity"] == "error") + "\n" + cause
            ET.SubElement(case, "failure", message=cause.splitlines()[0], type="run").text = cause
        if "failure" not in r:
            ET.SubElement(case, "system-out").text = table(r)
    ET.indent(suites)
    return ET.tostring(suites, encoding="utf-8", xml_declaration=True) + b"\n"


def write_file(path: str, data: bytes) -> None:
    """Replaces the file whole, so a reader never sees half of it."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "xb") as f:
        f.write(data)
    os.replace(tmp, path)


def document(patch: str, seconds: float, findings: dict | None, runs: list[dict], total: int,
             shard: tuple[int, int] | None, status: int, **extra) -> dict:
    runs = sorted(runs, key=lambda r: r["index"])
    passed = sum(1 for r in runs if r["passed"])
    doc = {"patch": escape_undecodable(patch), "seconds": seconds, "check": findings, "matrix": total,
           "shard": None if shard is None else {"index": shard[0], "count": shard[1]},
           "runs": runs, "passed": passed, "failed": len(runs) - passed, "exit": status, **extra}
    if (patch is not None and escaped_text(patch) is not None) or any(r.get("escaped") for r in runs) or "escaped" in (findings or {}):
        doc["escaped"] = ESCAPE_NOTE
    return doc


def print_json(doc: dict) -> None:
    json.dump(doc, sys.stdout, indent=2)
    sys.stdout.write("\n")
    sys.stdout.flush()


def quiet_stdout() -> None:
    """After a closed pipe: what is still buffered, and the interpreter's last flush, go nowhere."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, sys.stdout.fileno())
    os.close(null)


def one_line(message: str) -> None:
    try:
        print(message, file=sys.stderr, flush=True)
    except OSError:
        pass  # no one to tell


def internal_error(verb: str, e: BaseException) -> int:
    where = traceback.extract_tb(e.__traceback__)
    place = f" ({os.path.basename(where[-1].filename)}:{where[-1].lineno})" if where else ""
    one_line(f"updater-patch {verb}: internal error: {type(e).__name__}: {e}{place}")
    return EXIT_INTERNAL


SIGNAL_NAMES = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


# --- try ---------------------------------------------------------------------------------

def try_main(argv: list[str]) -> int:
    wants_json = "--json" in argv
    patch = None

    def refuse(message: str, status: int = EXIT_USAGE) -> int:
        one_line(f"updater-patch try: {message}")
        if wants_json:  # the document still comes, with no runs, so that a pipeline sees why
            print_json({"patch": patch and escape_undecodable(patch), "seconds": 0, "check": None, "matrix": 0,
                        "shard": None, "runs": [],
                        "passed": 0, "failed": 0, "exit": status, "error": message})
        return status

    try:
        args, combos, shard, jobs, junit = parse_args(argv)
        workdir = os.environ.get("UPDATER_PATCH_WORKDIR") or None
        if workdir:
            workdir = os.path.abspath(workdir)
            check_workdir(workdir)
        else:
            from appliance import build_dir
            check_workdir(os.path.join(build_dir(), "appliances"))
    except UsageError as e:
        return refuse(str(e))
    patch = os.path.abspath(args.dir)
    shown_patch = escaped_text(patch) or patch
    if not os.path.isdir(patch):
        why = "no such directory" if not os.path.lexists(patch) else "not a directory"
        return refuse(f"{shown_patch}: {why}: name the patch directory (the one that holds updater, VERSION and "
                      "checksum.vela)")
    if not os.path.isfile(os.path.join(patch, "updater")):
        return refuse(f"{shown_patch}: no updater program in the patch: copy the updater built for this release "
                      "into it (updater-patch check lists what else is wrong)")
    if os.geteuid() != 0:
        return refuse("needs root (the appliances use namespaces and loop devices)")
    total = len(combos)
    # Every shard checks the patch for the models of the whole matrix, so that their findings agree.
    models = list(dict.fromkeys(c["model"] or DEFAULT_MODEL_NAME for c in combos))
    if shard is not None:
        combos = [c for c in combos if (c["index"] - 1) % shard[1] == shard[0] - 1]

    caught: list[int] = []

    def on_signal(signum, frame):
        for sig in SIGNAL_NAMES:  # the teardown is not cut short
            signal.signal(sig, signal.SIG_IGN)
        caught.append(signum)
        raise KeyboardInterrupt

    for sig in SIGNAL_NAMES:
        signal.signal(sig, on_signal)
    started = time.monotonic()
    out = Output(len(combos))
    runner = None
    pool = None
    results: list[dict] = []
    findings = None
    interrupted = None
    try:
        try:
            findings = run_check(patch, models)
        except (UsageError, RuntimeError) as e:
            return refuse(str(e))
        check_errors = findings["exit"] == 2
        if not args.json:
            out.write(check_block(findings))
        if workdir:
            os.makedirs(workdir, exist_ok=True)
        runner = Runner(patch, workdir)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(jobs, len(combos))))
        pending = {pool.submit(runner.run_one, c) for c in combos}
        while pending:
            done, pending = concurrent.futures.wait(pending, timeout=0.5,
                                                    return_when=concurrent.futures.FIRST_COMPLETED)
            for future in sorted(done, key=lambda f: f.result()["index"]):
                result = future.result()
                judge(result, check_errors)
                results.append(result)
                if not args.json:
                    out.write("\n" + header(result, total) + "\n" + table(result).split("\n", 1)[1] + "\n")
            out.progress(len(results), runner.running, sum(1 for r in results if not r["passed"]))
        pool.shutdown()
    except KeyboardInterrupt:
        interrupted = caught[0] if caught else signal.SIGINT
    except BrokenPipeError:
        interrupted = signal.SIGPIPE
    finally:
        # Whatever ended the runs (a signal, a closed pipe, a fault of this tool), every
        # appliance goes through its own teardown before we leave; what is left to write once
        # the runs are over takes no time and is not cut short.
        for sig in SIGNAL_NAMES:
            signal.signal(sig, signal.SIG_IGN)
        if interrupted is not None or len(results) < len(combos):
            if runner:
                runner.stop_all()
            if pool:
                pool.shutdown(wait=True, cancel_futures=True)
            if runner:
                runner.stop_all()  # any that finished starting meanwhile
        out.close()
    elapsed = round(time.monotonic() - started, 1)

    if interrupted == signal.SIGPIPE:
        quiet_stdout()
        return EXIT_PIPE
    if interrupted is not None:
        name = SIGNAL_NAMES.get(interrupted, str(interrupted))
        # The runs that ended are kept: printed already, and in the JSON and JUnit files.
        doc = document(patch, elapsed, findings, results, total, shard, 128 + interrupted,
                       interrupted=name)
        try:
            if junit:
                write_file(junit, junit_xml(doc))
            if args.json:
                print_json(doc)
        except BrokenPipeError:
            quiet_stdout()
        one_line(f"updater-patch try: interrupted by {name}; every appliance was torn down")
        return 128 + interrupted

    status = exit_status(results, True)
    doc = document(patch, elapsed, findings, results, total, shard, status)
    if junit:
        write_file(junit, junit_xml(doc))
    if args.json:
        print_json(doc)
    else:
        out.write(f"\n{len(results)} run(s) in {elapsed} s"
                  + (f" (shard {shard[0]}/{shard[1]} of a matrix of {total})" if shard else "")
                  + f"\n{totals_line(results)}\n")
    return status


# --- report ------------------------------------------------------------------------------

def load_shard(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise UsageError(f"{path}: {e.strerror}") from None
    except ValueError as e:
        raise UsageError(f"{path}: not JSON: {e}") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("runs"), list) or "matrix" not in doc:
        raise UsageError(f"{path}: not the JSON of updater-patch try --json")
    return doc


def report_main(argv: list[str]) -> int:
    wants_json = "--json" in argv
    p = Parser(prog="updater-patch report",
               description="Merge the JSON documents of updater-patch try shards (--shard I/N --json) into one "
                           "report. Exit 0 all passed, 1 a run failed, 2 a run could not run or is missing.")
    p.add_argument("files", nargs="+", metavar="FILE", help="JSON documents of try --json, one per shard")
    p.add_argument("--json", action="store_true", help="one merged JSON document instead of the reports")
    p.add_argument("--junit", default=None, metavar="FILE", help="also write a JUnit XML file, a test case per run")

    def refuse(message: str) -> int:
        one_line(f"updater-patch report: {message}")
        if wants_json:
            print_json({"patch": None, "seconds": 0, "check": None, "matrix": 0, "shard": None, "runs": [],
                        "passed": 0, "failed": 0, "exit": EXIT_USAGE, "error": message})
        return EXIT_USAGE

    try:
        args = p.parse_args(argv)
        junit = check_output_file("--junit", args.junit) if args.junit is not None else None
        docs = [(path, load_shard(path)) for path in args.files]
    except UsageError as e:
        return refuse(str(e))
    totals = {doc["matrix"] for _, doc in docs if doc["runs"] or not doc.get("error")}
    if len(totals) > 1:
        return refuse(f"the files come from different matrices ({', '.join(str(t) for t in sorted(totals))} "
                      "combinations): every shard must be given the same options")
    total = totals.pop() if totals else 0
    patches = {os.path.basename(doc["patch"].rstrip("/")) for _, doc in docs if doc.get("patch")}
    seen: dict[int, str] = {}
    runs = []
    for path, doc in docs:
        for r in doc["runs"]:
            if r["index"] in seen:
                return refuse(f"{path}: run {r['index']}/{total} is also in {seen[r['index']]}")
            seen[r["index"]] = path
            runs.append(r)
    missing = [n for n in range(1, total + 1) if n not in seen]
    problems = [f"{path}: {doc['error']}" for path, doc in docs if doc.get("error")]
    problems += [f"{path}: interrupted by {doc['interrupted']}" for path, doc in docs if doc.get("interrupted")]
    if missing:
        problems.append(f"{len(missing)} of {total} run(s) missing: "
                        + ", ".join(str(n) for n in missing[:20]) + (" ..." if len(missing) > 20 else ""))
    findings = next((doc["check"] for _, doc in docs if doc.get("check")), None)
    status = exit_status(runs, not missing and not problems)
    first_patch = next((doc["patch"] for _, doc in docs if doc.get("patch")), None)
    doc = document(first_patch if len(patches) <= 1 else ", ".join(sorted(patches)),
                   round(max((d.get("seconds") or 0) for _, d in docs), 1), findings, runs, total, None, status,
                   files=[path for path, _ in docs], problems=problems)
    if junit:
        write_file(junit, junit_xml(doc))
    if args.json:
        print_json(doc)
        return status
    text = [check_block(findings)] if findings else []
    for r in doc["runs"]:
        text.append(f"\n{header(r, total)}\n" + table(r).split("\n", 1)[1] + "\n")
    text.append(f"\n{len(runs)} run(s) of {total} from {len(docs)} file(s)\n")
    text += [f"{p}\n" for p in problems]
    text.append(f"{totals_line(runs)}\n")
    sys.stdout.write("".join(text))
    sys.stdout.flush()
    return status


def main(argv: list[str]) -> int:
    # A caller that runs this in its own process keeps its own dispositions: an ignored
    # SIGTERM or SIGHUP left behind would be inherited by every program it starts next.
    saved = {sig: signal.getsignal(sig) for sig in SIGNAL_NAMES}
    try:
        return _main(argv)
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)


def _main(argv: list[str]) -> int:
    verb, argv = (argv[0], argv[1:]) if argv else ("try", [])
    try:
        return report_main(argv) if verb == "report" else try_main(argv)
    except BrokenPipeError:
        quiet_stdout()
        return EXIT_PIPE
    except KeyboardInterrupt:  # before any appliance started
        one_line(f"updater-patch {verb}: interrupted by SIGINT")
        return 128 + signal.SIGINT
    except Exception as e:  # a fault of this tool, never to be taken for a failed run
        status = internal_error(verb, e)
        if "--json" in argv:
            try:
                print_json({"patch": None, "seconds": 0, "check": None, "matrix": 0, "shard": None, "runs": [],
                            "passed": 0, "failed": 0, "exit": status, "error": f"internal error: {e!r}"})
            except OSError:
                quiet_stdout()
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
