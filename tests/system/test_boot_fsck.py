"""A boot device's filesystem is checked ("e2fsck -p") before every mount of the update: what
the check mends is mended and logged, and a device it leaves inconsistent is never mounted,
so the update fails before it writes there and a rerun completes once it is repaired.

The damage is what a cut during a write leaves (made with debugfs): a scratch copy of a
boot file that no directory names any more, on a filesystem marked as not cleanly
unmounted."""

import subprocess

import pytest

from boot_media import PATCH_DIR, semaphore_value

DEBUGFS = "/usr/sbin/debugfs"
E2FSCK = "/usr/sbin/e2fsck"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
CONGRATULATIONS = "Congratulations!! The update has been completed!!"
REFUSED = "/sbin/e2fsck -p /dev/{} exited 4; the device is not mounted unchecked"
# An inode in use that no directory names, on a filesystem a cut left unclean: "e2fsck -p"
# will not decide where it goes.
UNATTACHED = ["write {scratch} zImage.Qx9w1", "unlink zImage.Qx9w1", "ssv state 0"]
# Only counts wrong, on a filesystem a cut left unclean: "e2fsck -p" mends it.
WRONG_COUNTS = ["ssv free_blocks_count 17", "ssv state 0"]


def damage(app, device, requests, scratch=""):
    """Changes the device's filesystem with debugfs from the host, before the update;
    `scratch` is a host file that a request may copy in."""
    for request in requests:
        subprocess.run([DEBUGFS, "-w", "-R", request.format(scratch=scratch), app.device(device).loop.path],
                       env=ENV, capture_output=True, check=True)


def fsck(app, device, *options):
    return subprocess.run([E2FSCK, *options, app.device(device).loop.path], env=ENV, capture_output=True, text=True)


def ends_with(run, text):
    return any(m.endswith(text) for m in run.syslog.errors())


@pytest.fixture
def patched(appliance, make_patch):
    appliance.put_patch(make_patch(hda1_size=1 << 20), PATCH_DIR)
    return appliance


def test_a_check_that_mends_lets_the_update_go_on(patched):
    damage(patched, "velaboot2", WRONG_COUNTS)
    run = patched.run_updater(track_changes=False)
    assert run.returncode == 0, run.syslog.errors()[-5:]
    assert ends_with(run, "/dev/velaboot2 had errors that /sbin/e2fsck -p corrected (exit 1)")
    assert ends_with(run, CONGRATULATIONS)
    assert fsck(patched, "velaboot2", "-fn").returncode == 0


@pytest.mark.parametrize("device, result", [
    # the first mount of the run, at the analysis, before anything is written anywhere
    ("velaboot2", "A:-21"),
    # the factory partition after the boot partition was rewritten: put back from the backup
    ("velaboot1", "P:-21"),
])
def test_an_inconsistent_boot_filesystem_is_not_written(patched, device, result, tmp_path):
    before = {name: patched.device_files(name) for name in ("velaboot1", "velaboot2")}
    scratch = tmp_path / "scratch"
    scratch.write_bytes(b"half a kernel\n" * 300)  # a scratch copy: not empty, so -p keeps it
    damage(patched, device, UNATTACHED, str(scratch))
    run = patched.run_updater(track_changes=False)
    assert run.returncode == 21, run.syslog.errors()[-5:]
    assert run.progress_records[-1] == result
    assert ends_with(run, REFUSED.format(device))
    assert not ends_with(run, CONGRATULATIONS)
    # Neither device holds anything the run wrote; the damaged one is as damaged as before.
    assert {name: patched.device_files(name) for name in before} == before
    assert fsck(patched, device, "-fn").returncode == 4
    assert "/tmp/bootmnt" not in [m.point for m in patched.mounts()]
    assert semaphore_value(patched) == 1
    assert not patched.exists("/volume1/velab@ckup")
    # Repaired as an operator would, the same patch installs.
    assert fsck(patched, device, "-fy").returncode == 1
    rerun = patched.run_updater(track_changes=False)
    assert rerun.returncode == 0, rerun.syslog.errors()[-5:]
    assert ends_with(rerun, CONGRATULATIONS)
