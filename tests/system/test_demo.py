"""scripts/demo's update and report, run on the current build (scripts/demo itself builds
first and then runs scripts/demo.py)."""

import os
import signal
import subprocess
import time

import pytest

from appliance import bound_loops, build_dir
from script_module import load_script

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(REPO, "scripts", "demo.py")
ENV = {**os.environ, "PYTHONPATH": os.path.join(REPO, "simulator"), "UPDATER_BUILD_DIR": build_dir(),
       "PYTHONUNBUFFERED": "1"}


def demo(*args):
    return subprocess.run(["/usr/bin/python3", DEMO, *args], capture_output=True, text=True, env=ENV, timeout=600)


def work_dirs(pid):
    base = os.path.join(build_dir(), "appliances")
    return [os.path.join(base, n) for n in os.listdir(base) if n.startswith(f"demo-{pid}-")] \
        if os.path.isdir(base) else []


def section(out, title):
    """Lines of the report section that starts with `title`, up to the next one."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].startswith(" ")), len(lines))
    return lines[start:end]


def test_complete_update_with_progress_and_report():
    res = demo("--size", "4")
    assert res.returncode == 0, res.stdout + res.stderr
    out = res.stdout
    assert "Result: success, exit status 0, final progress record R:0" in out
    assert "100%  done" in out  # the last state of the progress bar
    # the settle before the one verification shows as a countdown; never a second attempt
    assert "writing the boot media: settling, verify in " in out and "(attempt 1/5)" in out
    assert "attempt 2/5" not in out
    records = next(line for line in out.splitlines() if line.startswith("Progress records: ")).split()[2:]
    assert records[:9] == ["A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100"]
    assert records[9] == "C:0" and "C:70" in records
    tail = records[records.index("C:100") + 1:]
    assert tail and set(tail) == {"R:0"}
    phases = [line.split("  ")[1].strip() for line in section(out, "Time per phase:")[1:]]
    assert phases == ["enter and analysis", "boot media", "post-action (staging)", "finish", "end of run"]
    changes = "\n".join(section(out, "Files changed"))
    for expected in ["~ zImage  (300.0 KiB, new content)", "~ boot/grub/stage2", "+ .vela/patch/zImage",
                     "+ /volume1/VelaUpgrade.tar  (4.0 MiB)", "+ /volume1/checksum.vela"]:
        assert expected in changes, changes
    log = section(out, "Update log")
    assert [line.split("  ", 2)[-1] for line in log[1:]] == [
        "Start of the update...", "Upgrade from version 6.2.7400 to version 6.2.7500",
        "Congratulations!! The update has been completed!!"]
    assert "Cause:" not in out
    summary = next(line for line in out.splitlines() if line.startswith("System log of the run: "))
    assert summary.endswith("log lines, all at the program's one priority (LOG_ERR); --syslog prints them")


FAILED_RUNS = {
    "analysis": (10, "A:-10", ["result 10 in phase A (analysis): the patch's build number is not newer than the "
                               "installed system's",
                               "failing step: fail to analyze, error = 10, Success"]),
    "install": (16, "P:-16", ["result 16 in phase P (boot media): the boot files cannot be installed (the old ones "
                              "are put back at once)",
                              "failing step: failed to install images",
                              "last command started before it: /bin/cp zImage /tmp/bootmnt (how it ended is not "
                              "logged)",
                              "command output: /bin/cp: error writing '/tmp/bootmnt/zImage': No space left on device"]),
}


@pytest.mark.parametrize("point", FAILED_RUNS)
def test_failure_on_purpose_shows_result_cause_and_boot_files_put_back(point):
    result, record, cause = FAILED_RUNS[point]
    res = demo("--size", "4", "--fail", point)
    assert res.returncode == 0, res.stdout + res.stderr  # failed as asked
    out = res.stdout
    assert f"Result: FAILED, exit status {result}, final progress record {record}" in out
    assert [line.strip() for line in section(out, "Cause:")[1:]] == cause + [
        f"report: Failed to accomplish the update! (errno = {result})"]
    changes = section(out, "Files changed")
    assert not [line for line in changes if "new content" in line]
    volume = [line.split()[1] for line in changes if line.startswith("    ") and "/volume1/" in line]
    if point == "install":
        assert "    ~ zImage  (256.0 KiB, same content as before (put back))" in changes
        # The backup of the boot files stays: no rollback ran.
        assert volume and all(p.startswith("/volume1/velab@ckup") for p in volume)
    else:
        assert "  target volume /volume1: nothing" in changes
    assert section(out, "Update log")[-1].endswith(f"Failed to accomplish the update! (errno = {result})")


BAD_OPTIONS = [
    (["--size", "3"], "--size"),
    (["--size", "4097"], "--size"),
    (["--size", "0x10"], "--size"),
    (["--size", "-8"], "--size"),
    (["--size", ""], "--size"),
    (["--size"], "--size"),
    (["--content", "ones"], "--content"),
    (["--fail", "nowhere"], "--fail"),
    (["--keep=yes"], "--keep"),
    (["--sizes", "8"], "--sizes"),
]


@pytest.mark.parametrize("args,option", BAD_OPTIONS, ids=[" ".join(a) or "empty" for a, _ in BAD_OPTIONS])
def test_bad_options_are_refused_with_one_line_before_anything_starts(args, option):
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 2
    assert out == "" and len(err.splitlines()) == 1 and err.startswith("scripts/demo: ") and option in err, err
    assert work_dirs(proc.pid) == []


def test_version_and_help():
    res = demo("--version")
    assert (res.returncode, res.stdout) == (0, "scripts/demo (updater 0.1)\n")
    res = demo("--help")
    assert res.returncode == 0 and "--size MIB" in res.stdout and "4 to 4096" in res.stdout


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_with_one_line_and_leaves_nothing(sig):
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, "--size", "4", "--fail", "verify"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        for line in proc.stdout:  # the updater is running from here on (verify: 30 s and more)
            if line.startswith("running "):
                break
        workdirs = work_dirs(proc.pid)
        assert len(workdirs) == 1
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + sig
    assert err.splitlines() == [f"scripts/demo: {signal.Signals(sig).name}: stopped, appliance torn down"]
    assert not [b for b in bound_loops().values() if b.startswith(workdirs[0] + "/")]
    assert not os.path.exists(workdirs[0])


def load_demo():
    return load_script("demo_script", DEMO)


@pytest.mark.parametrize("records,age,expected", [
    (["A:10", "P:0", "P:40"], 0.0, None),
    (["A:10", "P:40", "P:60"], 0.2, "settling, verify in 5 s (attempt 1/5)"),
    (["A:10", "P:40", "P:60"], 3.5, "settling, verify in 2 s (attempt 1/5)"),
    (["A:10", "P:40", "P:60"], 5.5, "verifying, attempt 1/5"),
    (["P:40", "P:60", "P:60", "P:60"], 1.0, "settling, verify in 4 s (attempt 3/5)"),
    (["P:40", "P:60", "P:70"], 0.0, None),
])
def test_the_bar_follows_settle_and_attempts_from_the_records(records, age, expected):
    class Records:  # the appliance's captured progress records, the last one `age` seconds old
        def progress_timeline(self, mark):
            now = time.time()
            return [(now - age - (len(records) - 1 - i), r) for i, r in enumerate(records)]

    assert load_demo().VerifyWatch(Records(), 0).poll() == expected


def gone(pid):
    """Ended: no such process, or one that has died and waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _default_signals():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_during_the_build_stops_the_build_and_the_demo(sig, tmp_path):
    # A cmake stand-in that holds the build step until it is stopped: the script's own build
    # step, the signal sent to the script alone as `kill` does.
    fake = tmp_path / "bin"
    fake.mkdir()
    mark = tmp_path / "cmake.pid"
    (fake / "cmake").write_text(f'#!/bin/sh\necho $$ > "{mark}.tmp" && mv "{mark}.tmp" "{mark}"\nexec /bin/sleep 600\n')
    (fake / "cmake").chmod(0o755)
    env = {**ENV, "PATH": f"{fake}:{os.environ['PATH']}"}
    # Started as from a shell: a signal that the test runner was started with ignored (nohup, a
    # background job) stays ignored in every shell below it and could not be trapped there.
    proc = subprocess.Popen([os.path.join(REPO, "scripts", "demo"), "--size", "4"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, preexec_fn=_default_signals)
    try:
        deadline = time.monotonic() + 300
        while not mark.exists():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the build step never started"
            time.sleep(0.05)
        cmake = int(mark.read_text())
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    name = signal.Signals(sig).name
    assert proc.returncode == 128 + sig, err
    assert err == f"scripts/demo: {name}: stopped during the set-up; no appliance was started\n"
    assert "running " not in out  # the update never began
    assert gone(cmake)
