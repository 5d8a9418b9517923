"""The -d disk check in network-install mode: the system found on the root partition against the
patch described in the -d directory, run through the real updater in the simulated appliance."""

import os
import re
import shutil

import pytest

from appliance import LOG_ERR, build_dir
from analysis_support import patch_version

PATCH_DIR = "/volume1/upd@te"
UPGRADE_LINE = "Upgrade from version 6.2.7400 to version 6.2.7500"


def logged(run, source, text):
    """True when the run logged exactly "<source>:<line> <text>" at LOG_ERR."""
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return any(line.fullmatch(m) for m in run.syslog.messages(LOG_ERR))


@pytest.fixture
def network_app(make_appliance):
    """Factory: a network-install appliance with the updater and a patch VERSION (overrides
    `patch`) in the -d directory."""

    def make(patch=None, **options):
        app = make_appliance(network_install=True, **options)
        app.mkdir(PATCH_DIR)
        shutil.copy(os.path.join(build_dir(), "updater"), app.path(PATCH_DIR + "/updater"))
        app.write(PATCH_DIR + "/VERSION", patch_version(patch))
        return app

    return make


def disk_check(app):
    run = app.run_updater("-d", PATCH_DIR, track_changes=False)
    # Whatever the outcome, the root partition is not left mounted.
    left = [m for m in app.mounts() if m.device in ("/dev/sda1", "/dev/md0") or m.point == "/tmpRoot"]
    assert left == [], left
    return run


def upgrade_lines(run):
    return [m for _, m in run.update_log if m.startswith("Upgrade from")]


class TestVersions:
    @pytest.mark.parametrize("installed, patch, status, builds", [
        pytest.param({}, {}, 0, "7400, newBuildNumber=7500", id="newer-patch"),
        # On the disk a reinstall of the same build is allowed.
        pytest.param({}, {"buildnumber": "7400"}, 0, "7400, newBuildNumber=7400", id="same-build"),
        pytest.param({}, {"buildnumber": "7399"}, 10, "7400, newBuildNumber=7399", id="older-patch"),
        # No minimum version in network install: an old system is not sent a step ahead.
        pytest.param({"version": {"buildnumber": "5000", "majorversion": "4", "minorversion": "3"}}, {}, 0,
                     "5000, newBuildNumber=7500", id="old-system"),
    ])
    def test_build_comparison(self, network_app, installed, patch, status, builds):
        app = network_app(patch, installed=installed)
        run = disk_check(app)
        assert run.returncode == status, run.log
        assert logged(run, "gate.cpp", "orgBuildNumber = " + builds), run.log
        assert bool(upgrade_lines(run)) == (status == 0)
        assert app.read_message() is None

    def test_upgrade_line_names_the_system_on_disk(self, network_app):
        # The running system (build 7400) is not what is compared: the one on the disk is.
        app = network_app(installed={"version": {"productversion": "6.1", "buildnumber": "7310"}})
        run = disk_check(app)
        assert run.returncode == 0
        assert upgrade_lines(run) == ["Upgrade from version 6.1.7310 to version 6.2.7500"]

    @pytest.mark.parametrize("installed, patch, status", [
        pytest.param({"version": {"majorversion": "1"}}, {}, 13, id="system-major-1"),
        pytest.param({}, {"majorversion": "1", "minorversion": "99"}, 13, id="patch-major-1"),
        pytest.param({}, {"unique": None}, 9, id="patch-without-unique"),
        pytest.param({}, {"buildnumber": None}, 7, id="patch-without-build"),
        pytest.param({}, {"extractsize": None}, 7, id="patch-without-size"),
    ])
    def test_refusals_exit_with_their_number(self, network_app, installed, patch, status):
        app = network_app(patch, installed=installed)
        run = disk_check(app)
        assert run.returncode == status, run.log
        assert upgrade_lines(run) == []

    def test_patch_directory_without_version_file(self, network_app):
        app = network_app()
        app.remove(PATCH_DIR + "/VERSION")
        run = disk_check(app)
        assert run.returncode == 7
        assert logged(run, "version_record.cpp", f"the file [{PATCH_DIR}/VERSION]")

    def test_model_identity_is_not_compared(self, network_app):
        app = network_app({"unique": "vela_x86_64_other"})
        assert disk_check(app).returncode == 0


class TestSystemOnDisk:
    @pytest.mark.parametrize("installed", [
        pytest.param(None, id="empty-partition"),
        pytest.param({"velainfo": {"unique": None}}, id="no-unique"),
        pytest.param({"version": {"buildnumber": None}}, id="no-build-number"),
        pytest.param({"version": {"buildnumber": "0"}}, id="invalid-record"),
    ])
    def test_partition_without_readable_system_passes(self, network_app, installed):
        # Even a patch the gate would refuse passes: nothing on the disk to compare with.
        app = network_app({"buildnumber": "1"}, installed=installed)
        run = disk_check(app)
        assert run.returncode == 0, run.log
        assert upgrade_lines(run) == []

    def test_patch_is_not_read_when_the_disk_holds_no_system(self, network_app):
        app = network_app(installed=None)
        app.remove(PATCH_DIR + "/VERSION")
        assert disk_check(app).returncode == 0

    def test_raid_model_reads_md0(self, network_app):
        # Only /dev/md0 holds build 7600; the partition table is never asked.
        app = network_app(raid=True, installed={"version": {"buildnumber": "7600"}})
        run = disk_check(app)
        assert run.returncode == 10
        assert logged(run, "gate.cpp", "orgBuildNumber = 7600, newBuildNumber=7500")
        assert app.standin_calls("sfdisk") == []


class TestMount:
    def test_unmountable_root_partition_exits_5(self, network_app):
        app = network_app()
        app.remove("/dev/sda1")
        run = disk_check(app)
        assert run.returncode == 5
        assert logged(run, "root_mount.cpp",
                      "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot")
        assert logged(run, "disk_check.cpp", "fail to mount root partition at /tmpRoot")
        assert upgrade_lines(run) == []

    def test_mount_point_that_cannot_be_made_exits_5(self, network_app):
        app = network_app()
        app.write("/tmpRoot", "a file where the mount point belongs\n")
        run = disk_check(app)
        assert run.returncode == 5
        assert logged(run, "root_mount.cpp", "fail to make directory :/tmpRoot")
        assert not logged(run, "root_mount.cpp",
                          "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot")

    def test_mount_point_is_created(self, network_app):
        app = network_app()
        assert not app.exists("/tmpRoot")
        assert disk_check(app).returncode == 0
        assert os.path.isdir(app.path("/tmpRoot"))

    def test_already_mounted_root_partition_is_used_and_unmounted(self, network_app):
        app = network_app(installed={"version": {"buildnumber": "7600"}})
        app.run(["/bin/mkdir", "/tmpRoot"], check=True)
        app.run(["/bin/mount", "/dev/sda1", "/tmpRoot"], check=True)
        run = disk_check(app)
        assert run.returncode == 10
        assert logged(run, "root_mount.cpp", "already mounted. dev=/dev/sda1, path=/tmpRoot")
        assert logged(run, "gate.cpp", "orgBuildNumber = 7600, newBuildNumber=7500")

    def test_other_filesystem_at_mount_point_is_mounted_over(self, network_app):
        app = network_app(installed={"version": {"buildnumber": "7600"}})
        app.run(["/bin/mkdir", "/tmpRoot"], check=True)
        app.run(["/bin/mount", "-t", "tmpfs", "scratch", "/tmpRoot"], check=True)
        app.run(["/bin/sh", "-c", "echo x > /tmpRoot/on-tmpfs"], check=True)
        run = app.run_updater("-d", PATCH_DIR, track_changes=False)
        # The system on the root partition was read, not the (empty) tmpfs below it; only
        # the root partition is taken away again.
        assert run.returncode == 10
        assert not logged(run, "root_mount.cpp", "already mounted. dev=/dev/sda1, path=/tmpRoot")
        assert [m.device for m in app.mounts() if m.point == "/tmpRoot"] == ["scratch"]
        assert not any(m.device == "/dev/sda1" for m in app.mounts())
        assert app.exists("/tmpRoot/on-tmpfs")
