"""A look at a path that fails is neither "there" nor "missing": each step that decides on
one fails with its own result and leaves what it would have destroyed. One failed call at a
time (strace's fault injection on the one path, inside the appliance), on the starting states
and in the modes where the answer chooses a branch; then the rollback's clean-up is durable
before the failure is reported, and the logged-and-passed-over steps log what failed."""

from __future__ import annotations

import re
import subprocess
import time

import pytest

from appliance import build_patch

PATCH_DIR = "/volume1/upd@te"
UPDATER = f"{PATCH_DIR}/updater"
STRACE = "/usr/bin/strace"
BACKUP = "/volume1/velab@ckup"
TRACE = "/run/looks.trace"
STAGED = ["VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradePackages", "VelaUpgradeIndexdb.txz",
          "VelaUpgradeVelahdpackImg.txz"]


def put_patch(app, **options):
    return build_patch(app.path(PATCH_DIR), **options)


def fail_look(app, path, *updater_args, calls="%file", when=1, err="EIO", children=True):
    """The update run with the `when`-th call of `calls` on `path` (by the updater, or with
    `children` by any of its children too, each counting its own) failing with `err`. Returns
    the run and the injected trace line, so that a test sees that the call it meant was the
    one that failed."""
    run = app.run_updater(*(["-f"] if children else []), "-qq", "-o", TRACE, "-P", path, "-e", f"trace={calls}",
                          "-e", f"inject={calls}:error={err}:when={when}", UPDATER, *updater_args,
                          program=STRACE, track_changes=False)
    injected = [line for line in app.read_text(TRACE).splitlines() if "(INJECTED)" in line]
    assert len(injected) == 1, injected
    return run, injected[0]


def logged(run, source, pattern):
    line = re.compile(re.escape(source) + r":\d+ " + pattern)
    return any(line.fullmatch(m) for m in run.syslog.errors())


def assert_failed(run, result, letter):
    assert run.returncode == result, run.log
    assert run.progress == (letter, -result)
    assert not any("Congratulations" in m for m in run.syslog.errors())


def tree(app, path):
    return {name: app.read_bytes(f"{path}/{name}") for name in app.listdir(path)}


def cut_after_install(app):
    """An update killed right after its boot files were installed and verified (progress
    P:70): the boot partition holds the patch's files, the backup the old system's."""
    mark = app.progress_mark()
    proc = subprocess.Popen(app.command([UPDATER]), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=app.environment())
    while proc.poll() is None and "P:70" not in app.progress_records(mark):
        time.sleep(0.002)
    proc.kill()
    proc.wait()
    assert "P:70" in app.progress_records(mark)
    # The killed run may leave the boot partition mounted: the next holder of the lock
    # unmounts it.
    while app.processes("updater"):
        time.sleep(0.01)


def assert_rerun_completes(app):
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert run.progress == ("R", 0)
    assert not app.exists(BACKUP)


class TestGroupUpdateMarker:
    def test_marker_that_cannot_be_looked_at_fails_and_leaves_the_factory_partition(self, appliance):
        app = appliance
        put_patch(app)  # no .update_velaboot1
        before = app.device_files("velaboot1")
        run, injected = fail_look(app, f"{PATCH_DIR}/.update_velaboot1", "-g")
        assert ".update_velaboot1" in injected
        assert_failed(run, 21, "P")
        assert logged(run, "update_run.cpp", re.escape(f"failed to access {PATCH_DIR}/.update_velaboot1 "
                                                        "[Input/output error]"))
        after = app.device_files("velaboot1")
        for name in ("zImage", "rd.gz"):
            assert after[name] == before[name] != app.read_bytes(f"{PATCH_DIR}/{name}")

    def test_marker_that_is_there_copies_the_boot_files(self, appliance):
        # The other side of the test above: the copy it looks for is what the marker makes.
        app = appliance
        put_patch(app, markers=(".update_velaboot1",))
        run = app.run_updater("-g", track_changes=False)
        assert run.returncode == 0, run.log
        assert app.device_files("velaboot1")["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")


class TestBackupLooks:
    def test_rerun_after_a_cut_after_the_install_keeps_the_backup_it_cannot_see(self, appliance):
        app = appliance
        put_patch(app)
        old = app.device_files("velaboot2")
        cut_after_install(app)
        saved = tree(app, BACKUP)
        assert saved["zImage"] == old["zImage"]
        installed = app.device_files("velaboot2")
        assert installed["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")
        run, injected = fail_look(app, BACKUP)
        assert "velab@ckup" in injected
        assert_failed(run, 15, "P")
        assert logged(run, "backup.cpp", re.escape(f"failed to lstat {BACKUP} [Input/output error]"))
        assert tree(app, BACKUP) == saved
        assert app.device_files("velaboot2") == installed
        assert_rerun_completes(app)

    def test_torn_boot_partition_with_a_backup_it_cannot_see_keeps_the_backup(self, appliance):
        # The partition does not verify: the backup is the last good state, never overwritten
        # by the torn files because the look at it failed.
        app = appliance
        put_patch(app)
        good = app.device_files("velaboot2")
        for name in ("zImage", "rd.gz", "checksum.vela"):
            app.write(f"{BACKUP}/{name}", good[name])
        with app.mounted_device("velaboot2", writable=True) as top:
            with open(f"{top}/zImage", "r+b") as f:
                f.write(b"torn")
        saved = tree(app, BACKUP)
        run, injected = fail_look(app, BACKUP)
        assert "velab@ckup" in injected
        assert_failed(run, 15, "P")
        assert tree(app, BACKUP) == saved

    def test_boot_file_that_cannot_be_looked_at_is_not_left_out_of_the_backup(self, appliance):
        # checksum.vela is not required: a failed look at it is no "not there" (a restore would
        # delete the partition's manifest). The manifest check before looks at it twice through
        # its open descriptor.
        app = appliance
        put_patch(app)
        before = app.device_files("velaboot2")
        run, injected = fail_look(app, "/tmp/bootmnt/checksum.vela", calls="newfstatat", when=3, children=False)
        assert "AT_SYMLINK_NOFOLLOW" in injected
        assert_failed(run, 15, "P")
        assert logged(run, "backup.cpp",
                      re.escape("fail to backup images. /tmp/bootmnt/checksum.vela [Input/output error]"))
        assert app.device_files("velaboot2") == before


def test_initrd_that_cannot_be_looked_at_is_no_network_install(appliance):
    app = appliance
    put_patch(app)
    run, injected = fail_look(app, "/initrd")
    assert '"/initrd"' in injected
    assert_failed(run, 6, "A")
    assert logged(run, "command_line.cpp", re.escape("failed to access /initrd [Input/output error], the install mode "
                                                "is unknown"))
    assert not any("network" in m.lower() for m in run.syslog.errors())
    assert not app.exists(BACKUP)


def test_root_partition_room_that_cannot_be_read_fails_the_recovery_patch(appliance):
    # Borne on a single-head system, but logged as the failure it is, never "successfully".
    app = appliance
    put_patch(app)
    run, injected = fail_look(app, "/tmpRoot", calls="statfs")
    assert "statfs(" in injected
    assert run.returncode == 0, run.log
    assert logged(run, "migration_backup.cpp", re.escape("failed to statfs /tmpRoot"))
    assert logged(run, "migration_backup.cpp", re.escape("not enough space for backup vela image."))
    assert not any("successfully backup image" in m for m in run.syslog.errors())
    assert not app.is_mounted("/tmpRoot")


def sync_trace(app, when):
    """The update with the `when`-th syncfs of the updater failing; its syncs, unlinks and log
    opens in order."""
    return app.run_updater("-qq", "-o", TRACE, "-y", "-e", "trace=syncfs,unlink,unlinkat,openat",
                           "-e", f"inject=syncfs:error=EIO:when={when}", UPDATER, program=STRACE,
                           track_changes=False), app.read_text(TRACE).splitlines()


def test_rollback_clean_up_is_on_the_volume_before_the_failure_is_reported(appliance):
    # The sync after the packages were moved fails: the staged archive goes, and that is
    # synced before the failure line, so a power cut cannot bring it back beside the old
    # boot files.
    app = appliance
    put_patch(app)
    run, lines = sync_trace(app, 4)
    assert_failed(run, 26, "C")
    assert sum("(INJECTED)" in line for line in lines) == 1
    removed = max(i for i, line in enumerate(lines) if "unlink" in line and "VelaUpgrade.tar\"" in line
                  and line.endswith("= 0"))
    reported = max(i for i, line in enumerate(lines) if "openat(" in line and "/var/log/velaupdate.log" in line)
    synced = [i for i, line in enumerate(lines) if re.search(r"syncfs\(\d+</volume1>\)\s+= 0", line)]
    assert any(removed < i < reported for i in synced), lines
    assert [n for n in STAGED if app.exists(f"/volume1/{n}")] == []


def test_failed_finish_sync_is_logged_as_a_sync(appliance):
    app = appliance
    put_patch(app)
    run, lines = sync_trace(app, 5)
    assert sum("(INJECTED)" in line for line in lines) == 1
    assert run.returncode == 0, run.log
    assert logged(run, "update_run.cpp", re.escape("fail to sync /volume1 after removing velab@ckup"))
    assert not any("fail to remove" in m for m in run.syslog.errors())


@pytest.mark.parametrize("stale", ["VelaUpgrade.tar", "VelaUpgrade.tar.gz"])
def test_staging_leaves_no_earlier_system_beside_the_new_one(appliance, stale):
    # The room on the volume cannot be read: the archive is moved as it is, and an earlier
    # patch's unpacked system must not stay beside it (or, unpacking, a moved one).
    app = appliance
    put_patch(app)
    app.write(f"/volume1/{stale}", "an earlier patch's system\n")
    if stale == "VelaUpgrade.tar":
        run, injected = fail_look(app, "/volume1", calls="statfs", children=False)
        assert logged(run, "system_archive.cpp", re.escape("Failed to statfs /volume1 [") + ".*")
        want = "VelaUpgrade.tar.gz"
    else:
        run = app.run_updater(track_changes=False)
        want = "VelaUpgrade.tar"
    assert run.returncode == 0, run.log
    assert [n for n in STAGED if app.exists(f"/volume1/{n}")] == [want, "VelaUpgradePackages",
                                                                    "VelaUpgradeIndexdb.txz",
                                                                    "VelaUpgradeVelahdpackImg.txz"]
