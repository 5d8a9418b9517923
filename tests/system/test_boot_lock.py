"""The unmount of /tmp/bootmnt seen from a whole update run: strace makes the updater's own
umount2 calls fail busy from the last unmount of the run on. A few busy tries are absorbed;
one that stays busy never ends in a reported success."""

import pytest

from boot_media import PATCH_DIR, semaphore_value

STRACE = "/usr/bin/strace"
UPDATER = f"{PATCH_DIR}/updater"
EBUSY_LOG = "failed to unmount /tmp/bootmnt (errno:16)"


def put_patch(app, make_patch):
    app.put_patch(make_patch(hda1_size=2 << 20), PATCH_DIR)


def umount2_calls(app):
    """The number of umount2 calls of an undisturbed update run."""
    run = app.run([STRACE, "-qq", "-o", "/tmp/umount2.trace", "-e", "trace=umount2", "--", UPDATER])
    assert run.returncode == 0, run.stderr
    calls = [line for line in app.read_text("/tmp/umount2.trace").splitlines() if line.startswith("umount2(")]
    assert calls and all(c.startswith('umount2("/tmp/bootmnt", UMOUNT_NOFOLLOW)') for c in calls), calls
    return len(calls)


def run_busy(app, when):
    return app.run_updater("-qq", "-o", "/dev/null", "-e", "trace=umount2", "-e",
                           f"inject=umount2:error=EBUSY:when={when}", "--", UPDATER, program=STRACE,
                           track_changes=False)


@pytest.fixture
def last_umount(make_appliance, make_patch):
    app = make_appliance()
    put_patch(app, make_patch)
    return umount2_calls(app)


def test_busy_for_a_moment_is_waited_out(appliance, make_patch, last_umount):
    put_patch(appliance, make_patch)
    run = run_busy(appliance, f"{last_umount}..{last_umount + 2}")
    assert run.returncode == 0, run.syslog.errors()[-5:]
    assert not any(m.endswith(EBUSY_LOG) for m in run.syslog.errors())
    assert "/tmp/bootmnt" not in [line.split()[1] for line in appliance.read_text("/proc/mounts").splitlines()]
    assert semaphore_value(appliance) == 1


def test_busy_for_good_fails_the_run(appliance, make_patch, last_umount):
    put_patch(appliance, make_patch)
    run = run_busy(appliance, f"{last_umount}+")
    assert run.returncode != 0
    errors = run.syslog.errors()
    assert any(m.endswith(EBUSY_LOG) for m in errors)
    assert not any(m.endswith("Congratulations!! The update has been completed!!") for m in errors)
    assert not run.progress_raw.startswith("R:0:")
    # The kernel gave the lock back when the updater ended.
    assert semaphore_value(appliance) == 1


def test_busy_for_good_when_the_loader_is_current(appliance, make_patch):
    """A rerun finds the factory loader current: its last unmount is the loader check's."""
    put_patch(appliance, make_patch)
    umount2_calls(appliance)
    last = umount2_calls(appliance)
    run = run_busy(appliance, f"{last}+")
    assert run.returncode != 0
    assert not any(m.endswith("Congratulations!! The update has been completed!!") for m in run.syslog.errors())
    assert not run.progress_raw.startswith("R:0:")
