"""The side jobs that touch the boot media, through the real updater program: the recovery
patch check (-a), the factory partition update alone (-f) and the skipped BIOS update (-b).
Every test ends with the boot lock given back."""

import os

import pytest

from appliance import LOG_ERR, write_manifest
from boot_media import (PATCH_DIR, assert_patch_loader_installed, boot, corrupt_loader, put_patch_loader,  # noqa: F401
                        steps)

START = "Start of the updater..."


def errors(run):
    return [m for m in run.syslog.messages(LOG_ERR) if not m.endswith(START)]


def logged(run, source, text):
    return any(m.startswith(source + ":") and m.split(" ", 1)[1] == text for m in run.syslog.messages(LOG_ERR))


def make_recover_patch(app, root, files=("zImage", "rd.gz", "grub_cksum.vela")):
    """A recovery patch under <root>/.vela/patch with its manifest."""
    top = app.path(root.rstrip("/") + "/.vela/patch")
    os.makedirs(top, exist_ok=True)
    for i, name in enumerate(files):
        with open(os.path.join(top, name), "wb") as f:
            f.write(os.urandom(2000 + i))
    write_manifest(top, list(files), seed=5)
    return top


class TestRecoverCheck:
    @pytest.mark.parametrize("root", ["/volume1/rr", "/volume1/r;touch x", "/"])
    @pytest.mark.parametrize("network_install", [False, True], ids=["normal", "network-install"])
    def test_sound_recovery_patch(self, boot, root, network_install):
        app, _ = boot(network_install=network_install)
        make_recover_patch(app, root)
        run = app.run_updater("-a", root, track_changes=False)
        assert run.returncode == 0, run.syslog.messages()
        assert errors(run) == []
        assert not app.exists("/x") and not app.exists("/volume1/x")

    def test_damaged_recovery_patch(self, boot):
        app, _ = boot()
        top = make_recover_patch(app, "/volume1/rr")
        with open(os.path.join(top, "rd.gz"), "r+b") as f:
            f.write(b"\0\0\0\0")
        run = app.run_updater("-a", "/volume1/rr")
        assert run.returncode == 255
        assert logged(run, "recover_check.cpp", "fail to verify recover patch at /volume1/rr/.vela/patch")
        assert any(m.startswith("VELABootVerifyPatch(") and m.endswith("): fail to copy checksum file.")
                   for m in errors(run))
        assert run.progress_raw is None
        # Only the verifier's scratch file and the update log.
        assert set(run.changes.paths) <= {"/var/log/velaupdate.log", "/tmp/cksum.tmp"}

    def test_missing_recovery_patch(self, boot):
        app, _ = boot()
        run = app.run_updater("-a", "/volume1/none", track_changes=False)
        assert run.returncode == 255
        assert logged(run, "recover_check.cpp", "fail to verify recover patch at /volume1/none/.vela/patch")


class TestFactoryJob:
    def test_rewrites_and_verifies_the_boot_loader(self, boot):
        app, _ = boot()
        run = app.run_updater("-f", PATCH_DIR)
        assert run.returncode == 0, run.syslog.messages()
        assert sorted(p for p in run.changes.modified if p.startswith("/dev/")) == [
            "/dev/velaboot1:/GRUB_VER", "/dev/velaboot1:/boot/grub/checksum.vela",
            "/dev/velaboot1:/boot/grub/grub.conf", "/dev/velaboot1:/boot/grub/stage2"]
        assert not any(p.startswith("/dev/velaboot2") for p in run.changes.paths)
        # Read the installed version, rewrite, verify: three mounts, each unlocked again.
        assert run.install_flag == "101010"
        assert run.progress_raw is None

    def test_nothing_to_do(self, boot):
        app, _ = boot(patch={"grub_version": 3})
        put_patch_loader(app)
        run = app.run_updater("-f", PATCH_DIR)
        assert run.returncode == 0
        assert not any(p.startswith("/dev/") for p in run.changes.paths)
        assert run.install_flag == "1010"

    @pytest.mark.parametrize("setup, status", [("corrupt", 21), ("no-loader", 255)])
    def test_failures_are_the_exit_status(self, boot, setup, status):
        if setup == "corrupt":
            app, _ = boot()
            corrupt_loader(app)
        else:
            app, _ = boot(version={"buildnumber": "5000"}, patch={"grub": None})
        run = app.run_updater("-f", PATCH_DIR, track_changes=False)
        assert run.returncode == status
        assert run.progress_raw is None

    def test_patch_directory_with_shell_metacharacters(self, boot):
        where = "/volume1/p;touch x $(touch y)"
        app, _ = boot(patch_dir=where)
        run = app.run_updater("-f", where, patch_dir=where)
        assert run.returncode == 0, run.syslog.messages()
        assert "/dev/velaboot1:/boot/grub/stage2" in run.changes.modified
        assert not [p for p in run.changes.added if os.path.basename(p) in ("x", "y")]


class TestBiosJob:
    def test_skipped_and_nothing_touched(self, boot):
        where = "/volume1/b;touch x"
        app, _ = boot(patch_dir=where)
        run = app.run_updater("-b", where, patch_dir=where)
        assert run.returncode == 0
        assert logged(run, "command_line.cpp", "Skip BIOS upgrade with this platform.")
        assert run.changes.paths == ["/var/log/velaupdate.log"]
        assert run.install_flag == ""


class TestUpdateRun:
    def test_boot_devices_verify_with_the_new_files_after_a_run(self, boot):
        app, _ = boot()
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.syslog.messages()
        assert_patch_loader_installed(app)
        files = app.device_files("velaboot2")
        for name in ("zImage", "rd.gz", "grub_cksum.vela"):
            assert files[name] == app.read_bytes(f"{PATCH_DIR}/{name}"), name
            assert name in [line.split()[2] for line in files["checksum.vela"].decode().splitlines()], name
        assert steps(app, "mount", "verify", "/tmp/bootmnt", "umount").result("verify") == 0
