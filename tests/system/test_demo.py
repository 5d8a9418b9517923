"""scripts/demo's update and report, run on the current build (scripts/demo itself builds
first and then runs scripts/demo.py)."""

import os
import subprocess

import pytest

from appliance import build_dir

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def demo(*args):
    env = {**os.environ, "PYTHONPATH": os.path.join(REPO, "simulator"), "UPDATER_BUILD_DIR": build_dir()}
    return subprocess.run(["/usr/bin/python3", os.path.join(REPO, "scripts", "demo.py"), *args],
                          capture_output=True, text=True, env=env, timeout=600)


def section(out, title):
    """Lines of the report section that starts with `title`, up to the next one."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].startswith(" ")), len(lines))
    return lines[start:end]


def test_complete_update_with_progress_and_report():
    res = demo("--size", "2")
    assert res.returncode == 0, res.stdout + res.stderr
    out = res.stdout
    assert "Result: success, exit status 0, final progress record R:0" in out
    assert "100%  done" in out  # the last state of the progress bar
    records = next(line for line in out.splitlines() if line.startswith("Progress records: ")).split()[2:]
    assert records[:9] == ["A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100"]
    assert records[9] == "C:0" and "C:70" in records
    tail = records[records.index("C:100") + 1:]
    assert tail and set(tail) == {"R:0"}
    phases = [line.split("  ")[1].strip() for line in section(out, "Time per phase:")[1:]]
    assert phases == ["enter and analysis", "boot media", "post-action (staging)", "finish", "end of run"]
    changes = "\n".join(section(out, "Files changed"))
    for expected in ["~ zImage  (300.0 KiB, new content)", "~ boot/grub/stage2", "+ .vela/patch/zImage",
                     "+ /volume1/VelaUpgrade.tar  (2.0 MiB)", "+ /volume1/checksum.vela"]:
        assert expected in changes, changes
    log = section(out, "Update log")
    assert [line.split("  ", 2)[-1] for line in log[1:]] == [
        "Start of the update...", "Upgrade from version 6.2.7400 to version 6.2.7500",
        "Congratulations!! The update has been completed!!"]


@pytest.mark.parametrize("point, result, record", [("analysis", 10, "A:-10"), ("install", 16, "P:-16")])
def test_failure_on_purpose_shows_result_and_boot_files_put_back(point, result, record):
    res = demo("--size", "1", "--fail", point)
    assert res.returncode == 0, res.stdout + res.stderr  # failed as asked
    out = res.stdout
    assert f"Result: FAILED, exit status {result}, final progress record {record}" in out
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
