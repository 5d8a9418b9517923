"""updater-patch try at fleet scale: update modes and tool generations in the matrix, reports
as runs end, shards merged by `report`, JUnit XML, exit statuses, closed pipes and signals.

One patch serves every test; matrices are small and mostly of small updates (about a second
each) and refusals, with one or two full runs where a test needs them.
"""

import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import xml.etree.ElementTree as ET

import pytest

from appliance import GENERATIONS, bound_loops, build_dir, build_patch
from script_module import load_script

TOOL = os.path.join(build_dir(), "updater-patch")
TRY_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "updater_patch", "try.py")
MODES = ["default", "group", "group-special", "small", "finish-s", "unpack-always"]
# Refused by the version gate unless the mode skips the analysis; its check job says no.
OLD = "5.2-5565"


def tool(*args, work=None, **kwargs):
    env = dict(os.environ, UPDATER_PATCH_WORKDIR=work) if work else None
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=900, **kwargs)


def left_in(work):
    """What an appliance could leave: files in the work directory, loop devices, mounts."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f if line.split()[4].startswith(work + "/")]
    return os.listdir(work) + [b for b in bound_loops().values() if b.startswith(work + "/")] + mounts


@pytest.fixture(scope="module")
def patch(tmp_path_factory):
    # A 3 MiB package makes the extract sizes exceed a 2 MiB volume that still takes the
    # unpacked archive: the default mode then moves hda1.tgz, and -x unpacks it.
    path = str(tmp_path_factory.mktemp("fleet") / "patch")
    build_patch(path, manifest=False, packages={"big.spk": 3 << 20})
    res = tool("build", path)
    assert res.returncode == 0, res.stderr
    return path


@pytest.fixture
def work():
    path = tempfile.mkdtemp(prefix="pf", dir=build_dir())  # short: appliance sockets live here
    yield path
    shutil.rmtree(path, ignore_errors=True)


# A matrix of four: two pass, two fail (an old build refused by the version gate, and a small
# update there whose check job says no); only one run takes the updater's 5 s verification pause.
SMALL_MATRIX = ["--build", f"7400,{OLD}", "--update-mode", "small,finish-s"]


@pytest.fixture(scope="module")
def unsharded(patch, tmp_path_factory):
    base = tmp_path_factory.mktemp("unsharded")
    work = tempfile.mkdtemp(prefix="pu", dir=build_dir())
    try:
        res = tool("try", patch, *SMALL_MATRIX, "--jobs", "2", "--json", "--junit", str(base / "all.xml"),
                   work=work)
        assert os.listdir(work) == []
    finally:
        shutil.rmtree(work, ignore_errors=True)
    assert res.returncode == 1, res.stderr
    return json.loads(res.stdout), base / "all.xml"


def test_every_mode_and_generation_reaches_its_own_path(patch, work):
    # Every mode on the current generation; every other generation where it differs, in the
    # unpack (beside it, so that the two take the time of one).
    others = [g for g in GENERATIONS if g != "current"]
    env = dict(os.environ, UPDATER_PATCH_WORKDIR=work)
    common = [TOOL, "try", patch, "--volume-free", "2048", "--json"]
    modes = subprocess.Popen([*common, "--update-mode", ",".join(MODES), "--jobs", "2"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    gens = subprocess.Popen([*common, "--update-mode", "unpack-always", "--generation", ",".join(others),
                             "--jobs", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    outs = [p.communicate(timeout=900) for p in (modes, gens)]
    assert left_in(work) == []
    doc, gen_doc = (json.loads(out) for out, _ in outs)
    runs = {r["mode"]: r for r in doc["runs"]}
    assert sorted(runs) == sorted(MODES) and doc["matrix"] == len(MODES)
    assert modes.returncode == 0 and doc["failed"] == 0, outs[0][1]
    for mode, r in runs.items():
        assert r["combination"].endswith(f"mode {mode}, generation current, /volume1 free 2048 KiB")
        staged = {line.split(" ", 1)[1] for line in r["target_volume"] if line.startswith("added ")}
        assert r["exit"] == 0 and r["passed"], (mode, r)
        assert r["progress"][-1] == ("S:0" if mode == "finish-s" else "R:0"), (mode, r["progress"])
        factory_kernel = "modified /dev/velaboot1:/zImage" in r["boot_devices"]
        assert factory_kernel == (mode == "group-special"), mode
        assert "modified /dev/velaboot2:/zImage" in r["boot_devices"]
        if mode in ("group", "group-special", "small"):
            assert not any("VelaUpgrade" in s for s in staged), (mode, staged)  # nothing staged
        elif mode == "unpack-always":
            assert "/volume1/VelaUpgrade.tar" in staged  # unpacked although the volume is short
        else:  # too little room for what the archives unpack to: moved
            assert "/volume1/VelaUpgrade.tar.gz" in staged and "/volume1/VelaUpgrade.tar" not in staged
        # Only an update that stages copies the recovery patch to the root partition.
        recovery = "added /dev/sda1:/.vela/patch/zImage" in r["root_partition"]
        assert recovery == (mode in ("default", "finish-s", "unpack-always")), mode
        # A small update copies the boot files without rebuilding the boot partition's manifest
        # and without verifying them against it.
        rebuilt = "modified /dev/velaboot2:/checksum.vela" in r["boot_devices"]
        assert rebuilt == (mode != "small"), mode
        assert "5.2" not in r["tools"]["/usr/bin/xz"]
    assert runs["group-special"]["marker"] == ".update_velaboot1 added to the copy of the patch"

    assert [r["generation"] for r in gen_doc["runs"]] == others
    for r in gen_doc["runs"]:
        assert r["combination"].endswith(f"mode unpack-always, generation {r['generation']}, /volume1 free 2048 KiB")
        if r["generation"] == "legacy":
            # The old xz ran the unpack, in the plain form it knows.
            assert r["tools"]["/usr/bin/xz"] == "xz (XZ Utils) 5.2.5"
            assert r["exit"] == 0 and "added /volume1/VelaUpgrade.tar" in r["target_volume"], r
    assert gens.returncode == 0 and gen_doc["failed"] == 0, outs[1][1]


def test_shards_run_each_combination_once_and_report_merges_them(patch, unsharded, tmp_path):
    whole, _ = unsharded
    assert (whole["matrix"], whole["passed"], whole["failed"]) == (4, 2, 2)
    procs = []
    works = [tempfile.mkdtemp(prefix="ps", dir=build_dir()) for _ in range(3)]
    try:
        for i, w in enumerate(works, 1):
            with open(tmp_path / f"shard{i}.json", "w") as out:
                procs.append(subprocess.Popen(
                    [TOOL, "try", patch, *SMALL_MATRIX, "--shard", f"{i}/3", "--jobs", "1", "--json"],
                    stdout=out, stderr=subprocess.PIPE, text=True, env=dict(os.environ, UPDATER_PATCH_WORKDIR=w)))
        codes = [p.wait(timeout=900) for p in procs]
        assert [left_in(w) for w in works] == [[], [], []]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for w in works:
            shutil.rmtree(w, ignore_errors=True)
    shards = [json.loads((tmp_path / f"shard{i}.json").read_text()) for i in (1, 2, 3)]
    indices = [r["index"] for s in shards for r in s["runs"]]
    assert sorted(indices) == [1, 2, 3, 4]  # each combination exactly once
    assert [[r["index"] for r in s["runs"]] for s in shards] == [[1, 4], [2], [3]]
    assert codes == [s["exit"] for s in shards]
    by_index = {r["index"]: r for s in shards for r in s["runs"]}
    assert {r["index"]: (r["combination"], r["passed"]) for r in whole["runs"]} == \
        {i: (r["combination"], r["passed"]) for i, r in by_index.items()}

    files = [str(tmp_path / f"shard{i}.json") for i in (3, 1, 2)]  # any order
    merged = tool("report", "--json", *files)
    assert merged.returncode == whole["exit"] == 1, merged.stderr
    doc = json.loads(merged.stdout)
    assert (doc["passed"], doc["failed"], doc["matrix"]) == (whole["passed"], whole["failed"], 4)
    assert [r["index"] for r in doc["runs"]] == [1, 2, 3, 4]
    text = tool("report", *files)
    assert text.returncode == 1
    assert text.stdout.splitlines()[-1] == "2 passed, 2 failed"
    assert f"== 4/4 installed build {OLD}, model default, mode finish-s, generation current ==" in text.stdout

    # A shard left out, or given twice: the patch was not judged.
    missing = tool("report", files[0], files[1])
    assert missing.returncode == 2
    assert "1 of 4 run(s) missing: 2" in missing.stdout
    refused = tool("try", patch, *SMALL_MATRIX, "--shard", "4/3", "--json")  # no runs: its error document
    (tmp_path / "refused.json").write_text(refused.stdout)
    for given in ([str(tmp_path / "refused.json")], [str(tmp_path / "refused.json"), *files]):
        res = tool("report", *given)
        assert res.returncode == 2 and "refused.json: --shard: " in res.stdout, res.stderr
    twice = tool("report", files[0], files[0])
    assert twice.returncode == 2 and twice.stdout == ""
    assert twice.stderr == f"updater-patch report: {files[0]}: run 3/4 is also in {files[0]}\n"


def test_junit_has_a_test_case_per_run_and_the_failures_carry_their_cause(unsharded):
    whole, xml = unsharded
    root = ET.parse(xml).getroot()
    assert root.tag == "testsuites"
    (suite,) = root.findall("testsuite")
    cases = suite.findall("testcase")
    assert [c.get("name") for c in cases] == [f"{r['index']}/4 {r['combination']}" for r in whole["runs"]]
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("4", "2", "0")
    failed = {c.get("name"): c.find("failure") for c in cases if c.find("failure") is not None}
    assert len(failed) == 2
    refused = failed[f"4/4 installed build {OLD}, model default, mode finish-s, generation current"]
    assert refused.get("message").startswith("cause           result 20, phase A: the installed system is too old")
    assert "failure line    fail to analyze, error = 20, Success" in refused.text
    no_verdict = failed[f"3/4 installed build {OLD}, model default, mode small, generation current"]
    assert no_verdict.get("message").endswith("; the check job failed")
    for c in cases:
        assert float(c.get("time")) > 0 and "timeline" in c.find("system-out").text


def test_each_report_is_printed_as_its_run_ends_with_progress_on_a_terminal_only(patch, work):
    # The first run is refused at once; the second waits the updater's 5 s before it verifies.
    master, slave = pty.openpty()
    proc = subprocess.Popen([TOOL, "try", patch, "--build", f"{OLD},7400", "--jobs", "1"], stdout=subprocess.PIPE,
                            stderr=slave, text=True, env=dict(os.environ, UPDATER_PATCH_WORKDIR=work))
    os.close(slave)
    terminal = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: the tool closed the terminal
                return
            if not data:
                return
            terminal.append(data.decode())

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("  took "):
                break
        # The first report is out, and the last run has not ended.
        assert proc.poll() is None
        assert f"== 1/2 installed build {OLD}, model default, mode default, generation current ==\n" in lines
        assert not any(line.startswith("== 2/2") for line in lines)
        rest = proc.stdout.read()
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(timeout=60)
        os.close(master)
    assert proc.returncode == 1
    assert "== 2/2 installed build 7400, model default, mode default, generation current ==" in rest
    assert rest.splitlines()[-1] == "1 passed, 1 failed"
    assert "\r" not in "".join(lines) + rest and "running" not in "".join(lines) + rest
    shown = "".join(terminal)
    assert "updater-patch try: 1 done (1 failed), 1 running, 0 left; " in shown
    assert shown.endswith("\r\x1b[K")  # the line is cleared before the tool ends
    assert left_in(work) == []


def test_a_closed_pipe_ends_quietly_and_leaves_nothing(patch, work):
    proc = subprocess.Popen([TOOL, "try", patch, "--build", "7400,7401", "--update-mode", "small", "--jobs", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, UPDATER_PATCH_WORKDIR=work))
    try:
        assert proc.stdout.readline() == "== updater-patch check: exit 0 ==\n"
        proc.stdout.close()  # as `| head -1` does
        err = proc.stderr.read()
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert err == ""
    assert proc.returncode == 128 + signal.SIGPIPE
    assert left_in(work) == []


@pytest.mark.parametrize("args, option", [
    (["--update-mode", "group,bogus"], "--update-mode"),
    (["--update-mode", "small,small"], "--update-mode"),
    (["--generation", "ancient"], "--generation"),
    (["--shard", "0/3"], "--shard"),
    (["--shard", "4/3"], "--shard"),
    (["--shard", "1/0"], "--shard"),
    (["--shard", "1-3"], "--shard"),
    (["--junit", "/nonexistent-dir/x.xml"], "--junit"),
    (["--mode", "group"], "--mode"),  # a prefix of --model, never taken for it
    (["--jo", "1"], "--jo"),
])
def test_usage_errors_name_the_option_and_still_give_json(patch, work, args, option):
    res = tool("try", patch, *args, work=work)
    assert res.returncode == 2 and res.stdout == ""
    assert len(res.stderr.splitlines()) == 1 and res.stderr.startswith("updater-patch try: ")
    assert option in res.stderr
    doc = json.loads(tool("try", patch, *args, "--json", work=work).stdout)
    assert doc["exit"] == 2 and doc["runs"] == [] and option in doc["error"]
    assert os.listdir(work) == []


def test_a_fault_of_the_tool_has_its_own_exit_status(patch, capsys, monkeypatch):
    module = load_script("updater_patch_try", TRY_PY)

    def broken(*args):
        raise KeyError("findings")

    monkeypatch.setattr(module, "run_check", broken)
    monkeypatch.setenv("UPDATER_PATCH_WORKDIR", os.path.join(build_dir(), "appliances"))
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        assert module.main(["try", patch]) == module.EXIT_INTERNAL == 3
        plain = capsys.readouterr()
        assert module.main(["try", patch, "--json"]) == 3
        as_json = capsys.readouterr()
    finally:
        for s, h in handlers.items():
            signal.signal(s, h)
    assert plain.out == ""
    assert re.fullmatch(r"updater-patch try: internal error: KeyError: 'findings' \(\S+\.py:\d+\)\n", plain.err)
    assert plain.err.count("\n") == 1 and as_json.err == plain.err
    doc = json.loads(as_json.out)
    assert doc["exit"] == 3 and doc["runs"] == [] and "KeyError" in doc["error"]
    bad = tool("report", TRY_PY)
    assert bad.returncode == 2 and "not JSON" in bad.stderr
