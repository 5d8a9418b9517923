"""How a run's end is explained from its result, last progress record and system log (no appliance needed)."""

import pytest

from appliance.explain import explain_run, meaning

REPORT = "update_run.cpp:512 Failed to accomplish the update! (errno = {})"
VERIFY = [f"update_run.cpp:300 failed to verify images, retry {n}" for n in range(5)]

CASES = {
    "verification fails five times": dict(
        result=21, progress=("P", -21),
        messages=["boot_verify.cpp:20 checksum mismatch on zImage", *VERIFY, REPORT.format(21)],
        meaning="the boot files do not verify on the boot partition",
        failure="failed to verify images, retry 4", command=None, status=None),
    "staging: the command before the failure line, not the rollback's": dict(
        result=26, progress=("C", -26),
        messages=["payload_stage.cpp:90 UPDTStageSystemArchive(91): failed to execute cmd=[/usr/bin/xz -dc hda1.tgz], "
                  "ret = 1",
                  "update_run.cpp:420 Fail to move/extract hda1 and packages!!",
                  "boot_restore.cpp:40 Cmd [/bin/cp -f a b] fail, ret = 1", REPORT.format(26)],
        meaning="staging the system archive failed (rollback)",
        failure="Fail to move/extract hda1 and packages!!", command="/usr/bin/xz -dc hda1.tgz", status=1),
    "boot partition cannot be mounted": dict(
        result=21, progress=("P", -21),
        messages=["boot_mount.cpp:50 Cmd [/bin/mount -t ext2 /dev/velaboot2 /tmp/bootmnt] fail, ret = 32",
                  "update_run.cpp:250 fail to unlock boot partition", REPORT.format(21)],
        meaning="the boot partition cannot be mounted", failure="fail to unlock boot partition",
        command="/bin/mount -t ext2 /dev/velaboot2 /tmp/bootmnt", status=32),
    "version gate: the analysis's own number": dict(
        result=10, progress=("A", -10),
        messages=["upgrade_path.cpp:60 orgBuildNumber = 7400, newBuildNumber=7400",
                  "update_run.cpp:150 fail to analyze, error = 10, Success", REPORT.format(10)],
        meaning="the patch's build number is not newer than the installed system's",
        failure="fail to analyze, error = 10, Success", command=None, status=None),
    "boot-loader script, function-style prefix": dict(
        result=19, progress=("P", -19),
        messages=["uboot.cpp:12 VELARedBootUpdCheckAndApply(30):Execute /bin/sh uboot_do_upd.sh Error",
                  "update_run.cpp:204 fail to check if the uboot update is needed", REPORT.format(19)],
        meaning="the boot-loader script cannot be started",
        failure="fail to check if the uboot update is needed", command="/bin/sh uboot_do_upd.sh", status=None),
    "no known failure line": dict(
        result=16, progress=("P", -16), messages=["x.cpp:1 something else", REPORT.format(16)],
        meaning="the boot files cannot be installed (the old ones are put back at once)",
        failure=None, command=None, status=None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_cause_failure_line_and_command(case):
    ex = explain_run(case["result"], case["progress"], case["messages"])
    assert (ex.meaning, ex.failure_line, ex.command, ex.command_status) == (
        case["meaning"], case["failure"], case["command"], case["status"])
    assert ex.report == REPORT.format(case["result"]).split(" ", 1)[1]
    assert ex.lines()[0].startswith(f"result {case['result']} in phase {case['progress'][0]} (")


def test_update_log_report_and_success():
    ex = explain_run(26, ("C", -26), [], update_log=[("2026/12/16 21:00:00", "Failed to accomplish the update! "
                                                                            "(errno = 26)")])
    assert ex.report == "Failed to accomplish the update! (errno = 26)" and ex.failure_line is None
    assert explain_run(0, ("R", 0), ["a.cpp:1 x"]).lines() == ["result 0: success"]


@pytest.mark.parametrize("result,letter,expected", [
    (2, "C", "the start directory cannot be re-entered at the end of the run"),
    (21, "A", "a leftover file cannot be removed from the boot partition (the partition cannot be mounted)"),
    (77, "P", "the factory-partition update asked to stop the run (its own result, no rollback)"),
    (77, "A", "not in the result table of an update run"),
    (255, None, "not in the result table of an update run"),
])
def test_meaning_depends_on_the_phase(result, letter, expected):
    assert meaning(result, letter) == expected
