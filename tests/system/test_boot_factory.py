"""The boot loader and factory partition steps on the appliance's real ext2 factory device: when
the boot loader is rewritten (build, model, GRUB_VER), what the rewrite leaves, verification
with retries, and the special copy. Every test ends with the boot lock given back."""

import os
import re
from dataclasses import dataclass, field

import pytest

from appliance import LOG_ERR, LOG_INFO, LOG_WARNING
from appliance.appliance import DEFAULT_GRUB_CONF
from appliance.checksum import write_manifest
from boot_media import (PATCH_DIR, STEPS, STRACE, assert_patch_loader_installed, boot,  # noqa: F401
                        corrupt_loader, loader_line,
                        install_steps, manifest_lines, mounted_at_bootmnt, put_factory_files, put_patch_loader,
                        reset_factory, run_with_fault, semaphore_value, steps, syscall_counts)


def grub_ver(value):
    return f'GRUB_VERSION="{value}"\n'


@dataclass
class Case:
    id: str
    result: int
    build: int = 7400
    model: str = "HX920+-j\n"
    old: object = 3  # GRUB_VERSION on the factory partition; None: no GRUB_VER there
    new: object = 4  # GRUB_VERSION in the patch; None: no GRUB_VER in the patch
    grub: str | None = "stage2"  # boot loader files the patch carries
    loader: str = "stage2"  # the patch file that must become boot/grub/stage2
    logs: list[str] = field(default_factory=list)
    same_loader: bool = False  # the factory partition already holds the patch's loader
    patch: dict = field(default_factory=dict)  # more build_patch options
    unproven: bool = False  # the loader there cannot be shown to be the patch's: no GRUB_VER put there


NOT_THE_NAMED_LOADER = "GRUB in /tmp/bootmnt/boot/grub/ is not the one GRUB_VER names, rewrite it"

CASES = [
    Case("newer-loader", 1),
    Case("same-version", 0, old=4, same_loader=True),
    # Equal versions but another loader: a rewrite cut before it finished.
    Case("same-version-other-loader", 1, old=4, logs=[NOT_THE_NAMED_LOADER]),
    Case("older-patch-loader", 0, old=5),
    Case("build-below-5634", 1, build=5633, old=4),
    Case("build-5634", 0, build=5634, old=4, same_loader=True),
    Case("HX210+-below-7173", 1, build=7172, model="HX210+-j\n", old=4, grub="grub.oldmodel",
         loader="grub.oldmodel", logs=["GRUB upgrade needed file stage2 does not exist"]),
    Case("HX210+-7173", 0, build=7173, model="HX210+-j\n", old=4, grub="grub.oldmodel"),
    Case("HX420rx+-with-line-feed", 1, build=7000, model="HX420rx+\n", old=4, grub="both",
         loader="grub.oldmodel"),
    Case("other-model-at-7000", 0, build=7000, old=4, grub="both", same_loader=True),
    Case("old-version-0", 0, old=0),
    Case("old-version-100", 0, old=100),
    Case("old-version-text", 0, old="abc"),
    Case("old-version-unreadable", 0, old="", logs=["Failed to get old GRUB version"]),
    Case("new-version-0", 0, new=0),
    Case("new-version-100", 0, new=100),
    Case("new-version-text", 0, new="abc"),
    Case("no-version-on-partition", 0, old=None, logs=["GRUB version file /tmp/bootmnt/GRUB_VER does not exist"],
         same_loader=True),
    Case("no-version-on-partition-other-loader", 1, old=None, logs=[NOT_THE_NAMED_LOADER]),
    Case("no-version-on-partition-old-build", 1, build=5000, old=None),
    # Without GRUB_VER the partition gets the patch's only for a loader proven to be the patch's.
    Case("no-version-on-partition-patch-without-the-models-loader", 0, build=7173, model="HX210+-j\n",
         old=None, unproven=True, logs=["GRUB version file /tmp/bootmnt/GRUB_VER does not exist"]),
    Case("no-version-on-partition-loader-not-in-the-manifest", 0, old=None, unproven=True,
         patch={"manifest_exclude": ("stage2",)}),
    Case("no-version-anywhere", 0, old=None, new=None,
         logs=["new GRUB version file does not exist", "GRUB version file does not exist"]),
    Case("no-stage2", 0, new=99, grub=None, logs=["GRUB upgrade needed file stage2 does not exist"]),
    Case("no-stage2-old-build", -1, build=5000, grub=None, logs=["Failed to get checksum, Error[1]"]),
    Case("HX210+-without-its-loader", -1, build=7000, model="HX210+-j\n", old=4,
         logs=["Failed to get checksum, Error[1]"]),
]


def start(boot, case: Case, **patch):
    boot1 = {"GRUB_VER": None if case.old is None else (grub_ver(case.old) if case.old != "" else "other=1\n")}
    app, p = boot(model=case.model, version={"buildnumber": str(case.build)}, boot1_files=boot1,
                  patch={"grub": case.grub, "grub_version": case.new, **case.patch, **patch})
    if case.same_loader:
        put_patch_loader(app, case.loader)
    return app, p


def expected_rewrite(app, before, loader, conf=DEFAULT_GRUB_CONF):
    """The factory partition after a rewrite with the patch's `loader`."""
    patch_manifest = app.read_text(f"{PATCH_DIR}/checksum.vela")
    expected = dict(before)
    expected["boot/grub/stage2"] = app.read_bytes(f"{PATCH_DIR}/{loader}")
    expected["boot/grub/checksum.vela"] = "".join(manifest_lines(patch_manifest, loader)).replace(
        "grub.oldmodel", "stage2").encode()
    expected["boot/grub/grub.conf"] = conf.replace("unit=1", "unit=0").encode()
    if app.exists(f"{PATCH_DIR}/GRUB_VER"):
        expected["GRUB_VER"] = app.read_bytes(f"{PATCH_DIR}/GRUB_VER")
    return expected


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_boot_loader_rewrite_rules(boot, case):
    app, _ = start(boot, case)
    before = app.device_files("velaboot1")
    run = steps(app, "grub")
    assert run.results == [("grub", case.result)], run.messages()
    for text in case.logs:
        assert run.logged("grub.cpp", text), run.messages()
    # One mount to read the installed version (only with "stage2" in the patch), one to act.
    assert run.install_flag == "10" * (2 if case.grub in ("stage2", "both") else 1)
    after = app.device_files("velaboot1")
    if case.result == 1:
        assert after == expected_rewrite(app, before, case.loader)
        assert steps(app, "fmount", "fverify", "1", "fumount").result("fverify") == 0
    elif case.old is None and case.new is not None and not case.unproven:
        # The partition got the patch's version file first, nothing else.
        assert after == {**before, "GRUB_VER": grub_ver(case.new).encode()}
    else:
        assert after == before


def test_configuration_without_unit_1_is_left_as_it_was(boot):
    conf = "default 0\ntimeout 3\n"
    app, _ = boot(boot1_files={"boot/grub/grub.conf": conf})
    before = app.device_files("velaboot1")
    run = steps(app, "grub")
    assert run.result("grub") == 1
    after = app.device_files("velaboot1")
    assert after == expected_rewrite(app, before, "stage2", conf)
    assert after["boot/grub/grub.conf"] == conf.encode()


def test_missing_configuration_is_taken_from_the_patch(boot):
    # A cut, repaired by a file system check, can cost the partition its grub.conf: the
    # rewrite must put the patch's back, or every later run fails and the loader never boots.
    app, _ = boot(boot1_files={"boot/grub/grub.conf": None})
    before = app.device_files("velaboot1")
    run = steps(app, "grub")
    assert run.result("grub") == 1, run.messages()
    assert run.logged("grub.cpp",
                      "GRUB config /tmp/bootmnt/boot/grub/grub.conf did not exist, installed the patch's",
                      LOG_WARNING)
    conf = app.read_text(f"{PATCH_DIR}/grub.conf")
    assert app.device_files("velaboot1") == expected_rewrite(app, before, "stage2", conf)
    assert steps(app, "fmount", "fverify", "1", "fumount").result("fverify") == 0


def test_missing_configuration_without_one_in_the_patch_fails_the_rewrite(boot):
    app, _ = boot(boot1_files={"boot/grub/grub.conf": None}, patch={"grub_conf": None})
    run = steps(app, "grub")
    assert run.result("grub") == -1
    assert run.logged("grub.cpp",
                      "GRUB config /tmp/bootmnt/boot/grub/grub.conf does not exist, and the patch has none")
    assert run.logged("grub.cpp", "Failed to update GRUB config, Error[255]")


class TestFactoryVerify:
    @pytest.mark.parametrize("mask, result", [(0, -1), (1, 0), (2, -1), (3, -1)])
    def test_mask_chooses_the_manifests(self, boot, mask, result):
        # The boot loader directory's manifest is sound, the top one lists a missing file.
        app, _ = boot(boot1_files={"checksum.vela": "1 2 missing-kernel 3 4\n"})
        run = steps(app, "fmount", "fverify", str(mask), "fumount")
        assert run.result("fverify") == result
        if mask == 0:
            assert run.logged_fn("VELAFactoryVerifyPatch", "invalid parameters.")
        elif result:
            assert run.logged_fn("VELAFactoryVerifyPatch", "fail to verify checksum.")


    def test_manifest_without_the_loader_line_fails(self, boot):
        # It verifies (its one line is sound) but does not speak for "stage2".
        app, _ = boot()
        with app.mounted_device("velaboot1", writable=True) as top:
            write_manifest(os.path.join(top, "boot/grub"), ["grub.conf"], seed=1)
        run = steps(app, "fmount", "fverify", "1", "fumount")
        assert run.result("fverify") == -1
        assert run.logged_fn("VELAFactoryVerifyPatch", "fail to verify checksum.")


class TestFactoryUpdate:
    def test_rewrite_verified(self, boot):
        app, _ = boot()
        before = app.device_files("velaboot1")
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", 0)]
        assert app.device_files("velaboot1") == expected_rewrite(app, before, "stage2")
        assert not any("retry" in m for m in run.messages(None))

    def test_nothing_to_do_is_success(self, boot):
        app, _ = boot(patch={"grub_version": 3})
        put_patch_loader(app)
        before = app.device_files("velaboot1")
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", 0)]
        assert app.device_files("velaboot1") == before

    def test_current_loader_without_its_configuration_is_rewritten(self, boot):
        app, _ = boot(patch={"grub_version": 3}, boot1_files={"boot/grub/grub.conf": None})
        put_patch_loader(app)
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", 0)], run.messages()
        conf = app.read_text(f"{PATCH_DIR}/grub.conf").replace("unit=1", "unit=0")
        assert app.device_files("velaboot1")["boot/grub/grub.conf"] == conf.encode()

    def test_nothing_to_do_still_removes_scratch_copies_a_cut_left(self, boot):
        # A cut between the creation of a scratch copy and its rename leaves it; a run that
        # finds the loader current replaces nothing that would take it away.
        app, _ = boot(patch={"grub_version": 3})
        put_patch_loader(app)
        before = app.device_files("velaboot1")
        scratch = {"boot/grub/grub.conf.Ab12Cd": "half a conf", "GRUB_VER.x9Y8z7": "GRUB_VERS"}
        others = {"boot/grub/grub.conf.notme": "kept", "GRUB_VER.Ab12Cd.x": "kept"}
        put_factory_files(app, {**scratch, **others})
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", 0)]
        assert app.device_files("velaboot1") == {**before, **{k: v.encode() for k, v in others.items()}}

    def test_failed_verification_rewrites_five_times_then_fails(self, boot):
        app, _ = boot()
        corrupt_loader(app)
        before = app.device_files("velaboot1")
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", 21)]
        retries = [m for m in run.messages() if "failed to verify images, retry" in m]
        assert [m.rsplit(" ", 1)[1] for m in retries] == ["0", "1", "2", "3", "4"]
        # Each attempt wrote the loader again (the version file alone would ask for nothing).
        assert len([m for m in run.messages() if m.endswith("fail to verify checksum.")]) == 5
        after = app.device_files("velaboot1")
        assert after["boot/grub/stage2"] == app.read_bytes(f"{PATCH_DIR}/stage2")
        # A loader that does not verify never gets the new version file.
        assert after["GRUB_VER"] == before["GRUB_VER"] == b'GRUB_VERSION="3"\n'

    def test_group_update_stops_at_the_first_failed_verification(self, boot):
        app, _ = boot()
        corrupt_loader(app)
        run = steps(app, "-g", "factory")
        assert run.results == [("stop", 1), ("factory", 21)]
        assert run.logged("factory.cpp", "failed to verify images, retry 0")
        assert not any("retry 1" in m for m in run.messages(None))

    def test_failed_rewrite_is_retried_and_its_result_returned(self, boot):
        app, _ = boot(version={"buildnumber": "5000"}, patch={"grub": None})
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", -1)]
        assert [re.sub(r":\d+ ", ":N ", m) for m in run.messages(LOG_INFO)] == [
            f"factory.cpp:N failed to update factory partition, retry {i}" for i in range(5)]

    def test_unmountable_factory_partition(self, boot):
        app, _ = boot()
        app.remove("/dev/velaboot1")
        run = steps(app, "factory")
        assert run.results == [("stop", 0), ("factory", -1)]
        assert run.logged("grub.cpp", "Failed to mount factory partition")
        # The installed version cannot be read: each try ends at its first mount, which gives
        # its lock back at once.
        assert run.install_flag == "10" * 5


class TestSpecialUpdate:
    def test_copies_ramdisk_kernel_and_configuration(self, boot):
        app, _ = boot()
        before = app.device_files("velaboot1")
        run = steps(app, "special")
        assert run.results == [("special", 0)]
        after = app.device_files("velaboot1")
        assert after == {**before, "rd.gz": app.read_bytes(f"{PATCH_DIR}/rd.gz"),
                         "zImage": app.read_bytes(f"{PATCH_DIR}/zImage"),
                         "boot/grub/grub.conf": app.read_bytes(f"{PATCH_DIR}/grub.conf")}
        assert run.install_flag == "10"

    def test_five_failed_attempts(self, boot):
        app, _ = boot(patch={"grub_conf": None})
        run = steps(app, "special")
        assert run.results == [("special", 21)]
        failed = [m for m in run.messages() if m.endswith("Failed to update grub.conf on velaboot1")]
        assert len(failed) == 5
        assert [m.rsplit(" ", 1)[1] for m in run.messages(LOG_INFO)] == ["0", "1", "2", "3", "4"]
        assert run.logged("factory_special.cpp", "fail to specially upgrade factory partition")
        assert run.install_flag == "10" * 5
        # The other two files were copied all the same.
        assert app.device_files("velaboot1")["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")


def test_scratch_files_planted_as_links_are_not_followed(boot):
    app, _ = boot()
    for name in ("checksum.vela.boot1", "cksum.tmp"):
        app.write(f"/root/precious-{name}", "keep me\n")
        app.run(["/bin/ln", "-s", f"/root/precious-{name}", f"/tmp/{name}"], check=True)
    run = steps(app, "factory")
    assert run.results == [("stop", 0), ("factory", 0)]
    for name in ("checksum.vela.boot1", "cksum.tmp"):
        assert app.read_text(f"/root/precious-{name}") == "keep me\n"
        assert not os.path.islink(app.path(f"/tmp/{name}"))


# The version file is the record of a finished rewrite: states an interrupted rewrite (or one
# that never synced) can leave, each repaired by one run.
@pytest.mark.parametrize("torn", ["new-version-file-old-loader", "new-version-file-and-manifest-old-loader"])
def test_one_run_repairs_a_torn_loader(boot, torn):
    app, _ = boot()
    files = {"GRUB_VER": app.read_bytes(f"{PATCH_DIR}/GRUB_VER")}
    if torn == "new-version-file-and-manifest-old-loader":
        files["boot/grub/checksum.vela"] = loader_line(app)
    put_factory_files(app, files)
    run = app.run_updater("-f", PATCH_DIR, track_changes=False)
    assert run.returncode == 0, run.syslog.messages()
    assert any(m.endswith(" " + NOT_THE_NAMED_LOADER) for m in run.syslog.messages()), run.syslog.messages()
    assert_patch_loader_installed(app)


@pytest.mark.parametrize("syscall, match", [("rename", '"/tmp/bootmnt/GRUB_VER"'), ("syncfs", "syncfs(")])
def test_rewrite_whose_version_file_or_sync_fails_is_not_done(boot, syscall, match):
    """The step's own answer when GRUB_VER cannot be put in place, or the rewritten loader not
    synced before it: the factory job would commit GRUB_VER again after its verification,
    which hides a rewrite that reported done without its record or its sync."""
    app, _ = boot()
    before = app.device_files("velaboot1")
    app.run([STRACE, "-qq", "-o", "/run/grub.trace", "-e", f"trace={syscall}", STEPS, "grub"], cwd=PATCH_DIR)
    calls = [line for line in app.read_text("/run/grub.trace").splitlines() if line.startswith(f"{syscall}(")]
    nth = next(i for i, line in enumerate(calls, 1) if match in line)
    reset_factory(app, before)
    faulty = run_with_fault(app, [STEPS, "grub"], syscall, nth, cwd=PATCH_DIR)
    assert faulty.stdout.splitlines() == ["grub=-1"], faulty.stdout
    assert app.device_files("velaboot1")["GRUB_VER"] == before["GRUB_VER"]


FAULTS = ("openat", "read", "newfstatat", "mount", "fsync", "rename", "syncfs", "write")


def test_any_single_failing_call_is_honest_and_repaired_by_a_rerun(make_appliance, make_patch):
    """Every call of the listed kinds that the factory update makes, failed in turn: a run that
    reports success has installed the new loader, and one clean rerun always does."""
    # Not the boot fixture: a failed call on the install-count file leaves the kernel's count
    # raised, which is the lock's own business; the lock itself must still be free.
    app = make_appliance()
    install_steps(app)
    app.put_patch(make_patch(hda1_size=4096), PATCH_DIR)
    old = app.device_files("velaboot1")
    argv = [f"{PATCH_DIR}/updater", "-f", PATCH_DIR]
    counts = syscall_counts(app, argv)
    assert counts.get("rename") and counts.get("syncfs"), counts
    reset_factory(app, old)
    for syscall in FAULTS:
        for nth in range(1, counts.get(syscall, 0) + 1):
            where = (syscall, nth)
            faulty = run_with_fault(app, argv, syscall, nth)
            if faulty.returncode == 0:
                assert_patch_loader_installed(app, where)
            rerun = app.run(argv)
            assert rerun.returncode == 0, where
            assert_patch_loader_installed(app, where)
            reset_factory(app, old)
    assert semaphore_value(app) == 1
    assert not mounted_at_bootmnt(app)
