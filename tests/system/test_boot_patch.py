"""The boot partition steps on the appliance's real ext2 boot device: measuring the patch,
saving the old boot files, installing the new ones with a rebuilt manifest, verifying,
restoring, and removing single files. Every test ends with the boot lock given back."""

import os

import pytest

from appliance import LOG_ERR
from boot_media import (PATCH_DIR, STEPS, STRACE, TABLE, alloc_bytes, boot, manifest_lines,  # noqa: F401
                        run_with_fault, steps)

BACKUP = "/volume1/velab@ckup"
# The steps of an update, in the driver's order, up to the verification.
CYCLE = ["mount", "init", "backup", "install", "umount", "mount", "verify", "/tmp/bootmnt", "umount"]
OLD_BOOT_FILES = {"zImage", "rd.gz", "vendor", "grub_cksum.vela", "checksum.vela"}


def patch_file(app, name):
    return app.read_bytes(f"{PATCH_DIR}/{name}")


def rebuilt_manifest(app, parts):
    """The patch's manifest lines for `parts`, in table order, as the install must rebuild it."""
    text = app.read_text(f"{PATCH_DIR}/checksum.vela")
    return "".join(line for part, _ in TABLE if part in parts for line in manifest_lines(text, part))


class TestInit:
    @pytest.mark.parametrize("vender_on_boot", [5000, None])
    def test_measures_patch_files_and_what_stays_on_the_boot_partition(self, boot, vender_on_boot):
        app, _ = boot(boot2_files={"vender": vender_on_boot} if vender_on_boot else None)
        run = steps(app, "mount", "init", "table", "umount")
        assert run.results == [("mount", 0), ("init", 0), ("umount", 0)]
        expected = []
        for part, file in TABLE:
            if app.exists(f"{PATCH_DIR}/{file}"):
                expected.append((part, file, alloc_bytes(app.path(f"{PATCH_DIR}/{file}")), 1))
            elif vender_on_boot:
                with app.mounted_device("velaboot2") as top:
                    expected.append((part, file, alloc_bytes(os.path.join(top, file)), 0))
            else:
                expected.append((part, file, 0, 0))
        assert run.table == expected
        # The patch carries everything but the vendor data; a 5000-byte file takes 5 or 6 KiB.
        assert [need for *_, need in run.table] == [1, 1, 0, 1, 1, 1, 1, 1]
        assert (run.table[2][2] > 0) == bool(vender_on_boot)

    @pytest.mark.parametrize("missing", ["zImage", "rd.gz", "grub_cksum.vela"])
    def test_missing_required_file_fails_before_anything_changes(self, boot, missing):
        app, _ = boot(patch={"boot_files": {missing: None}})
        before = app.device_files("velaboot2")
        run = steps(app, "mount", "init", "umount")
        assert run.results == [("mount", 0), ("init", -1), ("umount", 0)]
        assert run.logged("boot_init_patch.cpp", f"Lake of {missing} for upgrade")
        assert app.device_files("velaboot2") == before
        assert not app.exists(BACKUP)


class TestInstallAndVerify:
    @pytest.mark.parametrize("emmc", [False, True], ids=["plain", "emmc"])
    def test_update_cycle_installs_and_verifies(self, boot, emmc):
        app, _ = boot(velainfo={"support_emmc_boot": "yes" if emmc else "no"},
                      boot2_files={"updater": 700, "VERSION": 'buildnumber="1"\n'})
        old = app.device_files("velaboot2")
        run = steps(app, *CYCLE)
        assert run.results == [("mount", 0), ("init", 0), ("backup", 0), ("install", 0), ("umount", 0),
                               ("mount", 0), ("verify", 0), ("umount", 0)]
        new = app.device_files("velaboot2")
        installed = ["zImage", "rd.gz", "grub_cksum.vela"] + (["hda1.tgz"] if emmc else [])
        for name in installed:
            assert new[name] == patch_file(app, name), name
        assert new["vendor"] == old["vendor"]  # the patch has no "vender"
        # The patch's own program and version file never stay; the archive only on eMMC models.
        assert set(new) == OLD_BOOT_FILES | ({"hda1.tgz"} if emmc else set())
        assert new["checksum.vela"].decode() == rebuilt_manifest(app, installed)
        assert run.logged("install.cpp", "file [/tmp/bootmnt/updater] is being removed")
        assert run.logged("install.cpp", "file [zImage] is being copied to [/tmp/bootmnt/zImage]")
        assert run.logged("install.cpp", "file [/tmp/bootmnt/zImage] process done.")
        assert run.logged("install.cpp", "checksum file updated by "
                          "[/tmp/checksum.vela.tmp -> /tmp/bootmnt/checksum.vela]")
        assert run.logged("install.cpp", "file [/tmp/bootmnt/hda1.tgz] is being removed") != emmc
        # The backup holds what the patch replaces and the boot partition had.
        saved = {n: app.read_bytes(f"{BACKUP}/{n}") for n in app.listdir(BACKUP)}
        assert saved == {n: old[n] for n in ("zImage", "rd.gz", "grub_cksum.vela", "updater", "VERSION",
                                             "checksum.vela")}

    def test_small_update_copies_files_and_keeps_the_manifest(self, boot):
        app, _ = boot()
        old = app.device_files("velaboot2")
        run = steps(app, "mount", "init", "backup", "install-small", "umount")
        assert run.results == [("mount", 0), ("init", 0), ("backup", 0), ("install-small", 0), ("umount", 0)]
        new = app.device_files("velaboot2")
        assert new["zImage"] == patch_file(app, "zImage") != old["zImage"]
        assert new["rd.gz"] == patch_file(app, "rd.gz")
        assert new["checksum.vela"] == old["checksum.vela"]
        assert not any("checksum generated by" in m for m in run.messages())
        assert not app.exists("/tmp/checksum.vela.tmp")

    def test_vendor_data_lands_under_its_boot_partition_name(self, boot):
        # The patch ships "vender"; its manifest line and the boot partition call it "vendor".
        app, _ = boot(patch={"boot_files": {"vender": 3000}, "manifest_names": {"vender": "vendor"}})
        old = app.device_files("velaboot2")
        run = steps(app, *CYCLE)
        assert run.result("install") == 0 and run.result("verify") == 0
        new = app.device_files("velaboot2")
        assert new["vendor"] == patch_file(app, "vender") != old["vendor"]
        assert "vender" not in new
        assert new["checksum.vela"].decode() == rebuilt_manifest(app, ["zImage", "rd.gz", "vendor",
                                                                        "grub_cksum.vela"])
        assert run.logged("install.cpp", "file [vender] is being copied to [/tmp/bootmnt/vendor]")
        assert app.read_bytes(f"{BACKUP}/vendor") == old["vendor"]
        # and a restore puts the old vendor data back
        back = steps(app, "mount", "init", "restore", "umount")
        assert back.result("restore") == 0
        assert app.device_files("velaboot2")["vendor"] == old["vendor"]

    def test_every_line_matching_a_key_is_carried_over(self, boot):
        # Matching ignores case and may hit unrelated lines: they come along, in manifest order.
        extra = ["3141592653 10 ZIMAGE.sig 12 400", "2718281828 20 notes-rd_gz.txt 21 300"]
        app, _ = boot(patch={"manifest_extra_lines": extra})
        run = steps(app, *CYCLE)
        assert run.result("install") == 0
        manifest = app.device_files("velaboot2")["checksum.vela"].decode()
        assert manifest == rebuilt_manifest(app, ["zImage", "rd.gz", "grub_cksum.vela"])
        lines = manifest.splitlines()
        assert lines[1] == extra[0] and lines[3] == extra[1]
        # The unrelated lines name files the boot partition does not have.
        assert run.result("verify") == -1
        assert run.logged_fn("VELABootVerifyPatch", "fail to copy checksum file.")

    def test_patch_without_a_manifest_line_fails_the_install(self, boot):
        app, _ = boot(patch={"manifest_exclude": ("grub_cksum.vela",)})
        run = steps(app, "mount", "init", "backup", "install", "umount")
        assert run.result("install") == -1
        assert run.logged("install.cpp", "Fail to get checksum. [/bin/grep -i -e grub_cksum.vela -- "
                          "checksum.vela >> /tmp/checksum.vela.tmp]")
        assert not run.logged("install.cpp", "fail to install patch.")

    def test_lines_that_only_match_the_search_are_no_line_of_the_file(self, boot):
        # grep finds a line for zImage, but it lists another file: the rebuilt manifest would
        # have no line for the kernel it installed.
        app, _ = boot(patch={"manifest_exclude": ("zImage",),
                             "manifest_extra_lines": ["3141592653 10 ZIMAGE.sig 12 400"]})
        run = steps(app, "mount", "init", "backup", "install", "umount")
        assert run.result("install") == -1
        assert run.logged("install.cpp", "Fail to get checksum of zImage in /tmp/checksum.vela.tmp")

    def test_failed_sync_fails_the_install(self, boot):
        # Verified from a fresh mount, an install that never reached the device could pass.
        app, _ = boot()
        stand_in(app, "sync", "#!/bin/sh\necho 'sync: error syncing: Input/output error' >&2\nexit 1\n")
        run = steps(app, "mount", "init", "install", "umount")
        assert run.result("install") == -1
        assert run.logged("install.cpp", "Cmd [/bin/sync] fail, ret = 1")

    def test_failed_copy_fails_the_install(self, boot):
        # A directory stands where the ramdisk must go: cp cannot replace it.
        app, _ = boot(boot2_files={"rd.gz": None, "rd.gz/inner": "x"})
        run = steps(app, "mount", "init", "install", "umount")
        assert run.result("install") == -1
        assert run.logged("install.cpp", "fail to install patch.")
        assert not run.logged("install.cpp", "file [/tmp/bootmnt/rd.gz] process done.")


def boot_inodes(app, names):
    with app.mounted_device("velaboot2") as top:
        return {n: os.stat(os.path.join(top, n)).st_ino for n in names}


REPLACED = ["zImage", "rd.gz", "grub_cksum.vela", "checksum.vela"]
IN_PLACE = "overwrite the boot files in place"


class TestWholeFiles:
    def test_a_file_that_cannot_be_put_in_place_fails_the_install(self, boot):
        # The new kernel is written beside the old one, but the rename fails: the old kernel
        # is still there, so the install is not done.
        app, _ = boot()
        argv = [STEPS, "mount", "init", "install", "umount"]
        before = app.device_files("velaboot2")
        reference = app.run([STRACE, "-qq", "-o", "/run/rename.trace", "-e", "trace=rename", *argv], cwd=PATCH_DIR)
        assert reference.returncode == 0, reference.stderr
        renames = [line for line in app.read_text("/run/rename.trace").splitlines() if line.startswith("rename(")]
        nth = next(i for i, line in enumerate(renames, 1) if '"/tmp/bootmnt/zImage"' in line)
        with app.mounted_device("velaboot2", writable=True) as top:
            for name, data in before.items():
                with open(os.path.join(top, name), "wb") as f:
                    f.write(data)
        faulty = run_with_fault(app, argv, "rename", nth, cwd=PATCH_DIR)
        assert "install=-1" in faulty.stdout.splitlines(), faulty.stdout
        assert app.device_files("velaboot2")["zImage"] == before["zImage"]

    def test_each_file_is_replaced_whole_where_there_is_room(self, boot):
        app, _ = boot()  # the default 16 MiB boot partition
        before = boot_inodes(app, REPLACED)
        run = steps(app, *CYCLE)
        assert run.result("install") == 0 and run.result("verify") == 0
        # Each is a new file renamed over the old one: a cut leaves either whole.
        after = boot_inodes(app, REPLACED)
        assert all(after[n] != before[n] for n in REPLACED), (before, after)
        assert set(app.device_files("velaboot2")) == OLD_BOOT_FILES  # no temporary name left
        assert not any(IN_PLACE in m for m in run.messages())

    def test_scratch_copies_of_a_cut_run_are_removed(self, boot):
        # A cut between a scratch copy and its rename leaves the copy; names that only look
        # alike are not the updater's and stay.
        stale = {"zImage.Ab3xZ9": "x" * 5000, "checksum.vela.q1W2e3": "y", "rd.gz.000000": "z"}
        alike = {"zImage.old": "k", "zImage.Ab3xZ": "k", "zImage.Ab3x-9": "k", "vendor.Ab3xZ9x": "k"}
        app, _ = boot(boot2_files={**stale, **alike})
        run = steps(app, *CYCLE)
        assert run.result("install") == 0 and run.result("verify") == 0
        assert set(app.device_files("velaboot2")) == OLD_BOOT_FILES | set(alike)

    def test_without_room_the_files_are_overwritten_in_place(self, boot):
        # 1600 KiB: the old files (about 770 KiB) and the new ones (about 900 KiB) do not fit
        # side by side.
        app, _ = boot(boot2_size_kib=1600)
        old = app.device_files("velaboot2")
        before = boot_inodes(app, REPLACED)
        run = steps(app, *CYCLE)
        assert run.result("install") == 0 and run.result("verify") == 0, run.messages()
        assert any(m.endswith(IN_PLACE) for m in run.messages()), run.messages()
        after = boot_inodes(app, REPLACED)
        assert all(after[n] == before[n] for n in ("zImage", "rd.gz"))
        new = app.device_files("velaboot2")
        assert new["zImage"] == patch_file(app, "zImage") and new["rd.gz"] == patch_file(app, "rd.gz")
        # The backup and restore guard that path.
        back = steps(app, "mount", "init", "restore", "umount")
        assert back.result("restore") == 0
        assert app.device_files("velaboot2") == old


def stand_in(app, name, script):
    """`script` in place of /usr/bin/`name`; the real program stays at /usr/lib/appliance/real/."""
    program = f"/usr/bin/{name}"
    app.write(f"/usr/lib/appliance/real/{name}", app.read_bytes(program), mode=0o755)
    app.remove(program)
    app.write(program, script, mode=0o755)


class TestRestore:
    def test_a_file_that_fails_once_to_come_back_is_tried_again(self, boot):
        # The first put-back of zImage fails both ways (its rename, then the copy in place);
        # the next try brings it back.
        app, _ = boot()
        old = app.device_files("velaboot2")
        assert steps(app, "mount", "init", "backup", "install", "umount").result("install") == 0
        stand_in(app, "cp", "#!/bin/sh\n# The first copy fails; the others are real.\n"
                            "mkdir /run/cp-failed-once 2>/dev/null && exit 1\n"
                            'exec /usr/lib/appliance/real/cp "$@"\n')
        back = run_with_fault(app, [STEPS, "mount", "init", "restore", "umount"], "rename", 1, cwd=PATCH_DIR)
        assert app.exists("/run/cp-failed-once")
        assert "restore=0" in back.stdout.splitlines(), back.stdout
        assert app.device_files("velaboot2") == old

    def test_restore_brings_back_the_old_partition(self, boot):
        # eMMC: the archive is installed although the partition had none, so it has no backup.
        app, _ = boot(velainfo={"support_emmc_boot": "yes"}, boot2_files={"updater": 900})
        before = app.device_files("velaboot2")
        run = steps(app, "mount", "init", "backup", "install", "restore", "umount")
        assert run.results == [("mount", 0), ("init", 0), ("backup", 0), ("install", 0), ("restore", 0),
                               ("umount", 0)]
        assert app.device_files("velaboot2") == before
        src = "restore.cpp"
        assert run.logged(src, "Copying file [/volume1/velab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]")
        assert run.logged(src, "Copying file [/volume1/velab@ckup/updater] as [/tmp/bootmnt/updater], result[0]")
        assert run.logged(src, "Removing file [/tmp/bootmnt/hda1.tgz], result[0]")
        # Never on the partition and already gone: nothing to undo, not a failure.
        assert run.logged(src, "Removing file [/tmp/bootmnt/VERSION], result[0]")
        assert run.logged(src, "Skip restoring [vendor]")
        assert not any("fail" in m for m in run.messages())

    def test_each_file_is_put_back_whole_where_there_is_room(self, boot):
        # As the install writes: a new file renamed over the installed one, so a cut during
        # the rollback leaves either whole.
        app, _ = boot()
        before = app.device_files("velaboot2")
        assert steps(app, *CYCLE).result("install") == 0
        installed = boot_inodes(app, REPLACED)
        back = steps(app, "mount", "init", "restore", "umount")
        assert back.result("restore") == 0
        assert app.device_files("velaboot2") == before  # no temporary name left
        after = boot_inodes(app, REPLACED)
        assert all(after[n] != installed[n] for n in REPLACED), (installed, after)
        assert not any("overwrite it in place" in m for m in back.messages())

    def test_restore_after_a_failed_install(self, boot):
        app, _ = boot(patch={"manifest_exclude": ("grub_cksum.vela",)})
        before = app.device_files("velaboot2")
        run = steps(app, "mount", "init", "backup", "install", "restore", "umount")
        assert run.result("install") == -1 and run.result("restore") == 0
        assert app.device_files("velaboot2") == before

    def test_a_file_that_cannot_be_restored_fails_but_the_rest_is_restored(self, boot):
        # The archive's place is a directory: no backup of it, the install cannot replace it,
        # and the restore cannot delete it. Everything else must still come back.
        app, _ = boot(velainfo={"support_emmc_boot": "yes"}, boot2_files={"hda1.tgz/inner": "x"})
        before = app.device_files("velaboot2")
        run = steps(app, "mount", "init", "backup", "install", "restore", "umount")
        assert run.result("backup") == 0 and run.result("install") == -1
        assert run.result("restore") == -1
        assert run.logged("restore.cpp", "Removing file [/tmp/bootmnt/hda1.tgz], result[-1]")
        assert run.logged("restore.cpp", "Restore [hda1.tgz] fail, remove it from velaboot")
        # Records after the failed one were restored too.
        assert run.logged("restore.cpp", "Copying file [/volume1/velab@ckup/checksum.vela] as "
                          "[/tmp/bootmnt/checksum.vela], result[0]")
        assert app.device_files("velaboot2") == before


class TestBackup:
    def test_rerun_after_the_install_keeps_the_backup_of_the_installed_system(self, boot):
        app, _ = boot()
        old = app.device_files("velaboot2")
        # An earlier run installed the patch and was cut before its factory update.
        assert steps(app, "mount", "init", "backup", "install", "umount").result("install") == 0
        again = steps(app, "mount", "init", "backup", "umount")
        assert again.result("backup") == 0
        assert again.logged("backup.cpp", "boot partition already holds the patch's files, "
                            "keep the backup in /volume1/velab@ckup")
        saved = {n: app.read_bytes(f"{BACKUP}/{n}") for n in app.listdir(BACKUP)}
        assert saved == {n: old[n] for n in REPLACED}
        # so a failure of that run still brings the installed system back
        assert steps(app, "mount", "init", "restore", "umount").result("restore") == 0
        assert app.device_files("velaboot2") == old

    def test_partition_of_another_system_is_saved_anew(self, boot):
        app, _ = boot()
        app.mkdir(BACKUP)
        app.write(f"{BACKUP}/zImage", b"stale")
        old = app.device_files("velaboot2")
        assert steps(app, "mount", "init", "backup", "umount").result("backup") == 0
        saved = {n: app.read_bytes(f"{BACKUP}/{n}") for n in app.listdir(BACKUP)}
        assert saved == {n: old[n] for n in REPLACED}

    def test_required_file_that_cannot_be_saved_fails(self, boot):
        app, _ = boot(boot2_files={"rd.gz": None})
        run = steps(app, "mount", "init", "backup", "umount")
        assert run.result("backup") == -1
        assert run.logged("backup.cpp",
                          "fail to backup images. /bin/cp -f -- /tmp/bootmnt/rd.gz /volume1/velab@ckup")

    def test_backup_directory_that_cannot_be_made_fails(self, boot):
        from appliance import Volume
        app, _ = boot(volumes=[Volume("/volume1"), Volume("/volume2", size_mib=16, readonly=True)])
        run = steps(app, "-v", "/volume2", "mount", "init", "backup", "umount")
        assert run.result("backup") == -1
        assert run.logged("backup.cpp", "fail to create velab@ckup.")

    @pytest.mark.parametrize("volume", ["/volume1/v;touch x", "/volume1/$(touch y)", "/volume1/-v `touch z`"])
    def test_target_volume_is_a_plain_path(self, boot, volume):
        app, _ = boot()
        app.mkdir(volume)
        old = app.device_files("velaboot2")
        run = steps(app, "-v", volume, "mount", "init", "backup", "install", "restore", "umount")
        assert run.results == [("mount", 0), ("init", 0), ("backup", 0), ("install", 0), ("restore", 0),
                               ("umount", 0)]
        assert app.read_bytes(f"{volume}/velab@ckup/zImage") == old["zImage"]
        assert app.device_files("velaboot2") == old
        for stray in ("x", "y", "z"):
            for where in ("/", PATCH_DIR + "/", "/volume1/"):
                assert not app.exists(where + stray)


class TestRemoveFile:
    @pytest.mark.parametrize("name", ["i211Tools.tgz", "a;touch x", "-rf", "$(touch y)", "a b"])
    def test_removes_exactly_that_file(self, boot, name):
        app, _ = boot(boot2_files={name: "data"})
        before = app.device_files("velaboot2")
        run = steps(app, "remove", name)
        assert run.results == [("remove", 0)]
        after = app.device_files("velaboot2")
        assert name in before and name not in after
        assert after == {k: v for k, v in before.items() if k != name}
        assert not app.exists("/x") and not app.exists(f"{PATCH_DIR}/x") and not app.exists(f"{PATCH_DIR}/y")
        assert run.install_flag == "10"

    def test_missing_file_is_not_an_error(self, boot):
        app, _ = boot()
        before = app.device_files("velaboot2")
        run = steps(app, "remove", "i211-tools.txz")
        assert run.results == [("remove", 0)]
        assert app.device_files("velaboot2") == before
        assert run.messages(LOG_ERR) == []

    def test_failed_removal_gives_the_remover_status(self, boot):
        app, _ = boot(boot2_files={"sub/file": "x"})
        run = steps(app, "remove", "sub")
        assert run.results == [("remove", 1)]
        assert run.logged("remove_file.cpp", "Failed to remove file:/tmp/bootmnt/sub, Err[1]")

    def test_unmountable_boot_partition(self, boot):
        app, _ = boot()
        app.remove("/dev/velaboot2")
        run = steps(app, "remove", "i211Tools.tgz")
        assert run.results == [("remove", -1)]
        assert run.logged("remove_file.cpp", "Failed to mount boot partition")
        # The lock taken for the mount was given back at once.
        assert run.install_flag == "10"


def test_scratch_files_planted_as_links_are_not_followed(boot):
    app, _ = boot()
    for name in ("checksum.vela.tmp", "cksum.tmp"):
        app.write(f"/root/precious-{name}", "keep me\n")
        app.run(["/bin/ln", "-s", f"/root/precious-{name}", f"/tmp/{name}"], check=True)
    run = steps(app, *CYCLE)
    assert run.result("install") == 0 and run.result("verify") == 0
    for name in ("checksum.vela.tmp", "cksum.tmp"):
        assert app.read_text(f"/root/precious-{name}") == "keep me\n"
        assert not os.path.islink(app.path(f"/tmp/{name}"))
