"""The update run end to end: the real updater installs a patch on a simulated appliance.

Each failure row of the result table is reproduced through the program itself: its result,
the progress letter it ends on, whether the boot partition was put back, and whether what
was staged on the target volume was cleaned up."""

from __future__ import annotations

import hashlib
import lzma
import os
import re
import subprocess
import textwrap
from dataclasses import dataclass, field

import pytest

from appliance import build_patch, parse_manifest
from boot_media import SEM_VALUE
from test_hostile_files import HANG_LIMIT, KINDS, assert_victim_kept, plant

PATCH_DIR = "/volume1/upd@te"
BACKUP = "/volume1/velab@ckup"
STAGED = ["VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradePackages", "VelaUpgradeIndexdb.txz",
          "VelaUpgradeVelahdpackImg.txz"]
FAULTS = "/run/appliance/cksum-faults"
DUMP_SCRIPT = "/tmp/.@DDPGDUMP.sh"
# Boot files the patch installs on the boot partition.
BOOT_FILES = ["zImage", "rd.gz", "grub_cksum.vela"]


def logged(run, source, text):
    """True when exactly "<source>:<line> <text>" was logged."""
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return any(line.fullmatch(m) for m in run.syslog.errors())


def log_lines(run):
    return [m for _, m in run.update_log or []]


def put_patch(app, **options):
    return build_patch(app.path(PATCH_DIR), **options)


def staged(app):
    return [n for n in STAGED if app.exists(f"/volume1/{n}")]


def sem_value(app):
    return app.run(["/usr/bin/python3", "-c", textwrap.dedent(SEM_VALUE)], check=True).stdout.strip()


def set_faults(app, **counts):
    """The next runs of cksum on these file names print a wrong checksum, `count` times."""
    app.write(FAULTS, "".join(f"{name} {count}\n" for name, count in counts.items()))


def recover_check(app):
    """Runs the recover check (-a) on the root partition mounted at /mnt."""
    app.run(["/bin/mount", app.devices["root"].node, "/mnt"], check=True)
    try:
        return app.run_updater("-a", "/mnt", track_changes=False).returncode
    finally:
        app.run(["/bin/umount", "/mnt"], check=True)


def boot_state(app):
    return app.device_files("velaboot2")


def unpacked(patch) -> bytes:
    with open(patch.file("hda1.tgz"), "rb") as f:
        return lzma.decompress(f.read())


class TestSuccess:
    def test_full_update(self, appliance):
        app = appliance
        patch = put_patch(app, hda1_size=2 << 20)
        tar = unpacked(patch)
        run = app.run_updater()
        assert run.returncode == 0, run.log
        assert run.progress_raw == "R:0:      " + "  "  # the tail of the longer "C:100:" record
        # Every record in order; while the archive is unpacked "C" climbs from 0 (here the
        # small archive is done within the first second).
        records = run.progress_records
        unpack = [r for r in records[10:-4]]
        assert records[:10] == ["A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0"]
        assert unpack and all(r.startswith("C:") and 0 <= int(r[2:]) <= 70 for r in unpack)
        assert records[-4:] == ["C:70", "C:100", "R:0", "R:0"]
        assert log_lines(run) == ["Start of the update...", "Upgrade from version 6.2.7400 to version 6.2.7500",
                                  "Congratulations!! The update has been completed!!"]
        for text in ["==== Start flash update ====", "==== Finish flash update ====",
                     "Decompress hda1.tgz to VelaUpgrade.tar", "==== Finish updater post-action ====",
                     "successfully backup image for System Migration in path (/tmpRoot/.vela/patch)."]:
            assert any(m.endswith(" " + text) for m in run.syslog.errors()), text
        assert logged(run, "log.cpp", "Congratulations!! The update has been completed!!")

        # The boot partition carries the patch's boot files and a manifest that verifies.
        boot2 = boot_state(app)
        for name in BOOT_FILES:
            assert boot2[name] == app.read_bytes(f"{PATCH_DIR}/{name}"), name
        assert {e.name for e in parse_manifest(boot2["checksum.vela"].decode())} == set(BOOT_FILES)
        # The factory partition got the new boot loader.
        assert app.device_files("velaboot1")["boot/grub/stage2"] == app.read_bytes(f"{PATCH_DIR}/stage2")

        # Staged: the unpacked archive with its one-entry manifest, and the moved archives.
        assert staged(app) == ["VelaUpgrade.tar", "VelaUpgradePackages", "VelaUpgradeIndexdb.txz",
                               "VelaUpgradeVelahdpackImg.txz"]
        assert hashlib.sha256(app.read_bytes("/volume1/VelaUpgrade.tar")).digest() == hashlib.sha256(tar).digest()
        [entry] = parse_manifest(app.read_text("/volume1/checksum.vela"))
        assert entry.name == "VelaUpgrade.tar" and entry.size == len(tar)
        for moved in ["packages", "indexdb.txz", "velahdpack_img.txz"]:
            assert not app.exists(f"{PATCH_DIR}/{moved}")
        assert app.exists(f"{PATCH_DIR}/hda1.tgz")  # unpacked, not moved

        # Nothing left behind: backup, scratch script, mounts, the boot lock.
        assert not app.exists(BACKUP) and not app.exists(DUMP_SCRIPT)
        assert not app.is_mounted("/tmp/bootmnt") and not app.is_mounted("/tmpRoot")
        assert sem_value(app) == "1"
        assert run.install_flag.count("1") == run.install_flag.count("0") > 0

        # The recovery patch on the root partition verifies.
        assert recover_check(app) == 0

    def test_finish_letter_s(self, appliance):
        put_patch(appliance)
        run = appliance.run_updater("-s", track_changes=False)
        assert run.returncode == 0
        assert run.progress == ("S", 0)

    @pytest.mark.parametrize("failures", [2, 4], ids=["twice", "four-times"])
    def test_verification_fails_then_passes(self, appliance, failures):
        # Four failed verifications and a fifth that passes is still a success: five attempts.
        app = appliance
        put_patch(app)
        # One bad read for the check before the backup, then one per failed verification.
        set_faults(app, zImage=failures + 1)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert run.progress_records[:6 + failures + 1] == (
            ["A:10", "P:0", "P:10", "P:30", "P:40"] + ["P:60"] * (failures + 1) + ["P:70"])
        retries = [re.sub(r":\d+ ", ":N ", m) for m in run.syslog.errors() if "failed to verify images" in m]
        assert retries == [f"update_run.cpp:N failed to verify images, retry {n}" for n in range(failures)]
        assert boot_state(app)["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")

    def test_no_system_archive_still_moves_packages(self, appliance):
        app = appliance
        put_patch(app, hda1_size=None)
        run = app.run_updater()
        assert run.returncode == 0, run.log
        assert staged(app) == ["VelaUpgradePackages", "VelaUpgradeIndexdb.txz", "VelaUpgradeVelahdpackImg.txz"]
        assert not app.exists("/volume1/checksum.vela")

    @pytest.mark.parametrize("spare_kib, unpack", [(0, True), (-1, False)], ids=["exact", "one-short"])
    def test_unpack_or_move_at_the_boundary(self, appliance, spare_kib, unpack):
        # Without the boot media step nothing else lands on the volume before the staging.
        app = appliance
        patch = put_patch(app, markers=("noflashupdate",))
        v = patch.version
        required = sum(int(v[k]) for k in ("extractsize", "packageextractsize", "indexdbextractsize",
                                           "velahdpackimgextractsize"))
        app.set_free_space("/volume1", required + 10240 + spare_kib)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert app.exists("/volume1/VelaUpgrade.tar") == unpack
        assert app.exists("/volume1/VelaUpgrade.tar.gz") == (not unpack)
        assert logged(run, "system_archive.cpp",
                      f"Require {required + 10240} KB > free space {required + 10239} KB") == (not unpack)
        name = "VelaUpgrade.tar" if unpack else "VelaUpgrade.tar.gz"
        assert [e.name for e in parse_manifest(app.read_text("/volume1/checksum.vela"))] == [name]

    def test_unpack_always_with_x(self, appliance):
        app = appliance
        patch = put_patch(app)
        app.set_free_space("/volume1", 4096)  # far too little for the extract sizes
        run = app.run_updater("-x", track_changes=False)
        assert run.returncode == 0, run.log
        assert app.read_bytes("/volume1/VelaUpgrade.tar") == unpacked(patch)

    def test_unknown_extract_size_shows_no_unpack_progress(self, appliance):
        # With an extract size of 0 nothing can be computed: the unpack shows 0, never a crash.
        app = appliance
        put_patch(app, version={"extractsize": "0"})
        run = app.run_updater("-x", track_changes=False)
        assert run.returncode == 0, run.log
        assert app.exists("/volume1/VelaUpgrade.tar")

    def test_planted_links_on_the_volume_are_not_followed(self, appliance):
        # Another user of the share plants links at the staged names and the manifest.
        app = appliance
        put_patch(app)
        app.write("/root/precious", "keep me\n")
        for name in ["VelaUpgrade.tar", "checksum.vela"]:
            app.run(["/bin/ln", "-s", "/root/precious", f"/volume1/{name}"], check=True)
        app.mkdir("/root/trap")
        app.run(["/bin/ln", "-s", "/root/trap", "/volume1/VelaUpgradePackages"], check=True)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert app.read_text("/root/precious") == "keep me\n"
        assert app.listdir("/root/trap") == []
        for name in ["VelaUpgrade.tar", "checksum.vela", "VelaUpgradePackages"]:
            assert app.run(["/usr/bin/test", "-L", f"/volume1/{name}"]).returncode != 0, name
        assert app.listdir("/volume1/VelaUpgradePackages") == ["ExamplePackage-x86_64-1.0.0.spk"]

    def test_manufacturing_utility_gets_patch_dir_and_volume(self, appliance):
        app = appliance
        put_patch(app, scripts={"updater_manutil": '#!/bin/sh\necho "$#|$1|$2" > /tmp/manutil.ran\nexit 3\n'})
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0
        assert app.read_text("/tmp/manutil.ran") == f"2|{PATCH_DIR}|/volume1\n"
        assert logged(run, "update_run.cpp", "updater_manutil exist, execute updater_manutil")
        assert logged(run, "update_run.cpp", f"Fail to execute {PATCH_DIR}/updater_manutil")

    def test_boot_loader_script_runs_and_its_status_is_ignored(self, appliance):
        app = appliance
        put_patch(app, scripts={"uboot_do_upd.sh": 'echo "$0|$#|$(pwd)" > /tmp/uboot.ran\nexit 5\n'})
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0
        # Run by /bin/sh with the script as its only argument, in the patch directory.
        assert app.read_text("/tmp/uboot.ran") == f"uboot_do_upd.sh|0|{PATCH_DIR}\n"


class TestModes:
    def test_noflashupdate_leaves_boot_media_alone(self, appliance):
        app = appliance
        put_patch(app, markers=("noflashupdate",))
        before1, before2 = app.device_files("velaboot1"), boot_state(app)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert logged(run, "update_run.cpp", "==== Skip flash update ====")
        assert run.progress_records[0] == "C:0" and not [r for r in run.progress_records if r[0] in "AP"]
        assert app.device_files("velaboot1") == before1 and boot_state(app) == before2
        assert run.install_flag == ""
        assert app.exists("/volume1/VelaUpgrade.tar")

    @pytest.mark.parametrize("image_backup", [False, True], ids=["plain", "with-i"])
    def test_small_update(self, appliance, image_backup):
        app = appliance
        put_patch(app)
        set_faults(app, zImage=99)  # a verification would fail: a small update makes none
        run = app.run_updater("-r", "/volume1", *(["-i"] if image_backup else []))
        assert run.returncode == 0, run.log
        assert boot_state(app)["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")
        assert staged(app) == []
        assert any(k.startswith("/dev/sda1:/.vela/patch") for k in run.changes.added) == image_backup
        assert not any("verify" in m for m in run.syslog.errors())

    def test_small_update_of_another_product_changes_nothing(self, appliance):
        app = appliance
        put_patch(app, version={"unique": "vela_x86_64_hx210+"})
        run = app.run_updater("-r", "/volume1")
        assert run.returncode == 12 and run.progress == ("A", -12)
        assert logged(run, "update_run.cpp",
                      "Org Unique = [vela_x86_64_hx920+], New Unique=[vela_x86_64_hx210+]")
        assert logged(run, "update_run.cpp", "fail to analyze smallupdate Unique")
        assert run.changes.paths == ["/tmp/update.progress", "/var/log/velaupdate.log"], run.changes

    def test_group_update(self, appliance):
        app = appliance
        # No analysis: a patch that the gate would refuse goes through.
        put_patch(app, version={"buildnumber": "7400"})
        run = app.run_updater("-g")
        assert run.returncode == 0, run.log
        assert not app.exists(BACKUP)
        assert not any(k.startswith(BACKUP) for k in run.changes.added)
        assert staged(app) == [] and not any(k.startswith("/dev/sda1:") for k in run.changes.added)
        assert boot_state(app)["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")

    def test_group_update_special_factory_update(self, appliance):
        app = appliance
        put_patch(app, markers=(".update_velaboot1",))
        run = app.run_updater("-g", track_changes=False)
        assert run.returncode == 0, run.log
        boot1 = app.device_files("velaboot1")
        for name in ["zImage", "rd.gz"]:
            assert boot1[name] == app.read_bytes(f"{PATCH_DIR}/{name}")


class TestFinish:
    @pytest.mark.parametrize("build, dumped", [("5873", True), ("5874", False)])
    def test_database_dump_script_on_old_builds(self, make_appliance, build, dumped):
        # The gate refuses systems this old; a step of a group update is not analysed.
        app = make_appliance(version={"buildnumber": build, "majorversion": "5", "minorversion": "2",
                                      "productversion": "5.2"})
        put_patch(app)
        pgsql = "/usr/vela/etc.defaults/rc.sysv/S20pgsql.sh"
        app.write(pgsql, '#!/bin/sh\necho "$1" >> /tmp/pgsql.calls\n', mode=0o755)
        app.write("/usr/bin/pg_dumpall", '#!/bin/sh\necho "$*"\n', mode=0o755)
        app.mkdir("/var/services")
        app.mkdir("/volume1/@pgsql")
        app.run(["/bin/ln", "-s", "/volume1/@pgsql", "/var/services/pgsql"], check=True)
        app.write(DUMP_SCRIPT, "stale\n")
        run = app.run_updater("-g", track_changes=False)
        assert run.returncode == 0, run.log
        assert not app.exists(DUMP_SCRIPT)
        if dumped:
            assert app.read_text("/tmp/pgsql.calls") == "start\nstop\n"
            assert app.read_text("/volume1/@pgsql/pg_upgrade_dump.log") == (
                "-U postgres --disable-triggers -f /volume1/@pgsql/pgsql-32bit.sql\n")
        else:
            assert not app.exists("/tmp/pgsql.calls")
        assert not any("dump" in m for m in run.syslog.errors())

    @pytest.mark.parametrize("kind", KINDS)
    def test_dump_script_made_anew_over_whatever_was_planted(self, make_appliance, kind):
        app = make_appliance(version={"buildnumber": "5873", "majorversion": "5", "minorversion": "2",
                                      "productversion": "5.2"})
        put_patch(app)
        app.write("/usr/vela/etc.defaults/rc.sysv/pgsql.sh", '#!/bin/sh\necho "$1" >> /tmp/pgsql.calls\n', mode=0o755)
        plant(app, DUMP_SCRIPT, kind)
        run = app.run_updater("-g", track_changes=False, timeout=HANG_LIMIT)
        assert run.returncode == 0, run.log
        assert app.read_text("/tmp/pgsql.calls") == "start\nstop\n"
        assert not app.exists(DUMP_SCRIPT)
        assert_victim_kept(app, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_recover_list_made_anew_over_whatever_was_planted(appliance, kind):
    app = appliance
    put_patch(app, markers=("noflashupdate",))
    plant(app, "/tmp/checksum.vela.recover", kind)
    run = app.run_updater(track_changes=False, timeout=HANG_LIMIT)
    assert run.returncode == 0, run.log
    assert logged(run, "migration_backup.cpp",
                  "successfully backup image for System Migration in path (/tmpRoot/.vela/patch).")
    assert not app.exists("/tmp/checksum.vela.recover")
    assert_victim_kept(app, kind)
    assert recover_check(app) == 0


XZ = "/usr/bin/xz"
XZ_ARGV = "/run/xz-argv"
FLOOR = 32 << 20
LIMIT_SOURCE = "unpack_memory_limit.cpp"


def record_xz_argv(app):
    """/usr/bin/xz becomes a wrapper that records its arguments (NUL-terminated) in XZ_ARGV
    and then runs the real xz with them."""
    real = "/usr/lib/appliance/real/xz"
    app.write(real, app.read_bytes(XZ), mode=0o755)
    app.write(XZ, f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {XZ_ARGV}\nexec {real} \"$@\"\n", mode=0o755)


def xz_argv(app):
    return app.read_bytes(XZ_ARGV).decode().split("\0")[:-1]


def memlimit_argv(limit):
    return ["-cd", "-T0", f"--memlimit-mt-decompress={limit}", "--", f"{PATCH_DIR}/hda1.tgz"]


class TestUnpackMemory:
    """The unpack's xz may use a quarter of MemAvailable for its threads, never less than the
    floor; with less than its threads need it decodes with fewer, down to one."""

    @pytest.mark.parametrize("available_kib, limit", [(262144, 64 << 20), (65536, FLOOR), (16 << 20, 4 << 30)],
                             ids=["256MiB", "64MiB-floor", "16GiB"])
    def test_cap_is_a_quarter_of_mem_available(self, appliance, available_kib, limit):
        app = appliance
        patch = put_patch(app, hda1_size=2 << 20)
        app.set_meminfo(available_kib=available_kib, total_kib=max(available_kib * 2, 1 << 20))
        record_xz_argv(app)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert xz_argv(app) == memlimit_argv(limit)
        assert logged(run, LIMIT_SOURCE, f"unpack memory limit {limit} bytes (MemAvailable {available_kib} kB)")
        assert app.read_bytes("/volume1/VelaUpgrade.tar") == unpacked(patch)

    def test_many_blocks_on_a_small_machine(self, appliance):
        # Two 20 MiB blocks: each decoding thread holds its block, so the floor of a 64 MiB
        # machine leaves room for one thread only.
        app = appliance
        patch = put_patch(app, hda1_size=40 << 20, hda1_content="text",
                          hda1_xz=("-T0", "-0", "--block-size=20MiB"))
        listing = subprocess.run([XZ, "--robot", "-lv", patch.file("hda1.tgz")], capture_output=True, text=True,
                                 check=True).stdout
        blocks = [int(line.split("\t")[7]) for line in listing.splitlines() if line.startswith("block\t")]
        assert len(blocks) >= 2 and sorted(blocks)[-2] + sorted(blocks)[-1] > FLOOR, blocks
        app.set_meminfo(available_kib=65536, total_kib=131072)
        record_xz_argv(app)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert xz_argv(app) == memlimit_argv(FLOOR)
        assert app.read_bytes("/volume1/VelaUpgrade.tar") == unpacked(patch)

    @pytest.mark.parametrize("meminfo", [{"available_kib": None}, {"raw": ""}], ids=["no-line", "empty"])
    def test_unknown_mem_available_takes_the_floor(self, appliance, meminfo):
        app = appliance
        patch = put_patch(app, hda1_size=2 << 20)
        app.set_meminfo(**meminfo)
        record_xz_argv(app)
        run = app.run_updater(track_changes=False)
        assert run.returncode == 0, run.log
        assert xz_argv(app) == memlimit_argv(FLOOR)
        assert logged(run, LIMIT_SOURCE, f"no MemAvailable in /proc/meminfo, unpack memory limit {FLOOR} bytes")
        assert len([m for m in run.syslog.errors() if "unpack memory limit" in m]) == 1
        assert app.read_bytes("/volume1/VelaUpgrade.tar") == unpacked(patch)


def wrapped_run(app, wrapper, *args, cwd="/"):
    """Runs the patch's updater under `wrapper` (a command prefix); returns (status, progress, log lines)."""
    res = app.run([*wrapper, f"{PATCH_DIR}/updater", *args], cwd=cwd)
    return res.returncode, app.read_progress(), [m for _, m in app.read_update_log() or []]


# Without these two capabilities root is held to the permission bits of directories.
NO_DAC = ["/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]


class TestStartDirectory:
    def test_start_directory_that_cannot_be_opened(self, appliance):
        app = appliance
        put_patch(app)
        app.mkdir("/root/start", mode=0o311)
        status, progress, lines = wrapped_run(app, NO_DAC, cwd="/root/start")
        assert status == 1 and progress == ("A", -1)
        assert lines[-1] == "Failed to accomplish the update! (errno = 1)"
        assert boot_state(app)["zImage"] != app.read_bytes(f"{PATCH_DIR}/zImage")

    def test_start_directory_gone_at_the_end_turns_success_into_2(self, appliance):
        app = appliance
        # The manufacturing utility takes the way back: the start directory becomes unsearchable.
        put_patch(app, markers=("noflashupdate",),
                  scripts={"updater_manutil": "#!/bin/sh\nchmod 000 /root/start\n"})
        app.mkdir("/root/start")
        status, progress, lines = wrapped_run(app, NO_DAC, cwd="/root/start")
        assert status == 2 and progress == ("R", -2)
        assert lines[-2:] == ["Congratulations!! The update has been completed!!",
                              "Failed to accomplish the update! (errno = 2)"]
        assert app.exists("/volume1/VelaUpgrade.tar")  # nothing is undone


def _remove(path):
    return lambda app: app.remove(path)


def _write(path, data, mode=None):
    return lambda app: app.write(path, data, mode=mode)


def _faults(**counts):
    return lambda app: set_faults(app, **counts)


def _corrupt_archive(app):
    app.write(f"{PATCH_DIR}/hda1.tgz", b"\xfd7zXZ\x00 not really xz")


def _old_backup(app):
    app.write(f"{BACKUP}/zImage", "from an older run\n")


def _both(*setups):
    def setup(app):
        for s in setups:
            s(app)
    return setup


# Left on the volume by an earlier run before this one starts: a clean-up removes them all.
LEFTOVERS = {"VelaUpgrade.tar": "old tar\n", "VelaUpgrade.tar.gz": "old tgz\n",
             "VelaUpgradePackages/Old-1.0.spk": "old package\n", "VelaUpgradeIndexdb.txz": "old index\n",
             "VelaUpgradeVelahdpackImg.txz": "old image\n"}

STAGING_FAILED = ("update_run.cpp", "Fail to move/extract hda1 and packages!!")
FACTORY_FAILED = ("update_run.cpp", "fail to upgrade factory partition")


@dataclass
class Failure:
    name: str
    result: int
    letter: str
    boot_after: str  # the boot partition afterwards: "old" or "new"
    patch: dict = field(default_factory=dict)
    app: dict = field(default_factory=dict)
    setup: object = None
    args: tuple = ()
    backup_kept: bool = False  # the backup directory is still there afterwards
    cleaned: bool = False  # what stood staged on the volume was removed
    logged: tuple = ()  # (source, text) pairs the run must log
    not_logged: tuple = ()  # ... and must not


FAILURES = [
    Failure("analysis", 10, "A", "old", patch={"version": {"buildnumber": "7400"}}),
    Failure("leftover-removal", 21, "A", "old", setup=_remove("/dev/velaboot2")),
    Failure("loader-script-killed", 19, "P", "old", patch={"scripts": {"uboot_do_upd.sh": "kill -9 $$\n"}}),
    Failure("boot-mount", 21, "P", "old", patch={"scripts": {"uboot_do_upd.sh": "rm /dev/velaboot2\n"}}),
    Failure("init", 19, "P", "old", patch={"boot_files": {"rd.gz": None}}),
    Failure("backup", 15, "P", "old", app={"boot2_files": {"rd.gz": None}}, backup_kept=True),
    Failure("install", 16, "P", "old", patch={"boot_files": {"zImage": 20 << 20}}, backup_kept=True),
    Failure("verify-group", 21, "P", "new", setup=_faults(zImage=99), args=("-g",)),
    Failure("verify-five-times", 21, "P", "old", setup=_faults(zImage=99), cleaned=True,
            logged=tuple(("update_run.cpp", f"failed to verify images, retry {n}") for n in range(5)),
            not_logged=(("update_run.cpp", "failed to verify images, retry 5"),)),
    Failure("factory", 21, "P", "old", setup=_faults(stage2=99), cleaned=True, logged=(FACTORY_FAILED,)),
    # A group update's factory partition asks to stop: nothing is undone or removed, not even
    # a backup directory an older run left, and it is no factory failure of this run's own.
    Failure("factory-stop-group", 21, "P", "new", setup=_both(_faults(stage2=99), _old_backup), args=("-g",),
            backup_kept=True, not_logged=(FACTORY_FAILED,)),
    Failure("migration-dual-head", 61, "C", "old", app={"root_files": {".vela": "a file, not a directory\n"}},
            setup=lambda app: app.set_dual_head(True), cleaned=True,
            logged=(("update_run.cpp", "Failed to backup image"),)),
    Failure("staging", 26, "C", "old", setup=_corrupt_archive, cleaned=True, logged=(STAGING_FAILED,)),
    # Boot media untouched: no rollback, but a backup directory left by an older run goes.
    Failure("staging-noflash", 26, "C", "old", patch={"markers": ("noflashupdate",)},
            setup=_both(_corrupt_archive, _old_backup), cleaned=True, logged=(STAGING_FAILED,)),
    Failure("staging-killed-unpack", 26, "C", "old", setup=_write("/usr/bin/xz", "#!/bin/sh\nkill -9 $$\n", 0o755),
            cleaned=True, logged=(STAGING_FAILED,)),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c.name for c in FAILURES])
def test_failure_row(make_appliance, case):
    app = make_appliance(**case.app)
    put_patch(app, **case.patch)
    before = boot_state(app)
    for name, text in LEFTOVERS.items():
        app.write(f"/volume1/{name}", text)
    if case.setup:
        case.setup(app)
    run = app.run_updater(*case.args)
    assert run.returncode == case.result, run.log
    assert run.progress == (case.letter, -case.result)
    assert run.progress_records[-1] == f"{case.letter}:{-case.result}"
    assert log_lines(run)[-1] == f"Failed to accomplish the update! (errno = {case.result})"
    assert logged(run, "log.cpp", f"Failed to accomplish the update! (errno = {case.result})")
    for source, text in case.logged:
        assert logged(run, source, text), text
    for source, text in case.not_logged:
        assert not logged(run, source, text), text
    if case.boot_after == "old":
        assert boot_state(app) == before
    else:
        assert boot_state(app)["zImage"] == app.read_bytes(f"{PATCH_DIR}/zImage")
    if case.cleaned:
        assert staged(app) == []
    else:
        for name, text in LEFTOVERS.items():
            assert app.read_text(f"/volume1/{name}") == text, name
    assert app.exists(BACKUP) == case.backup_kept
    assert not app.is_mounted("/tmp/bootmnt") and not app.is_mounted("/tmpRoot")
    # Given back, or never taken when the run ended before the boot media.
    assert sem_value(app) in ("1", "none")


class TestBackupSurvives:
    """The boot-image backup is the only way back. A run that fails to install puts back the
    last good state, whatever an earlier run left behind."""

    def test_half_written_boot_partition_keeps_the_earlier_backup(self, appliance):
        app = appliance
        # The patch's kernel does not fit the boot partition: the install fails and restores.
        put_patch(app, boot_files={"zImage": 20 << 20})
        old = boot_state(app)
        # An earlier run saved the old files, then was killed halfway through its install.
        for name in ["zImage", "rd.gz", "grub_cksum.vela", "checksum.vela"]:
            app.write(f"{BACKUP}/{name}", old[name])
        with app.mounted_device("velaboot2", writable=True) as top:
            with open(f"{top}/zImage", "wb") as f:
                f.write(b"half written")
        run = app.run_updater(track_changes=False)
        assert run.returncode == 16, run.log
        assert logged(run, "backup.cpp",
                      "boot partition does not verify, keep the backup in /volume1/velab@ckup")
        assert boot_state(app) == old

    def test_stale_backup_of_an_older_run_is_not_restored(self, make_appliance):
        app = make_appliance(boot2_files={"vendor": None})
        # The patch adds vendor data; its kernel does not fit, so the install fails.
        put_patch(app, boot_files={"vender": 777, "zImage": 20 << 20})
        old = boot_state(app)
        assert "vendor" not in old
        app.write(f"{BACKUP}/vendor", b"from a boot partition long gone")
        run = app.run_updater(track_changes=False)
        assert run.returncode == 16, run.log
        assert boot_state(app) == old
        assert not app.exists(f"{BACKUP}/vendor")


def test_migration_backup_failure_is_ignored_on_a_single_head_system(make_appliance):
    app = make_appliance(root_files={".vela": "a file, not a directory\n"})
    app.set_dual_head(False)
    put_patch(app)
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert logged(run, "migration_backup.cpp",
                  "fail to make vela boot folder (/tmpRoot/.vela/patch).")


def test_partial_migration_backup_reports_failure(make_appliance):
    """The root partition fills up after the first file of the recovery patch: the incomplete
    copy is a failed backup (61 on a dual-head system), and it does not verify later."""
    app = make_appliance()
    app.set_dual_head(True)
    patch = put_patch(app)
    skip = {"hda1.tgz", "indexdb.txz", "velahdpack_img.txz", "checksum.vela", "Velanova.sig", "RedBoot.msys"}
    # The updater copies in directory order; leave room for the first file and a little more.
    order = [n for n in os.listdir(patch.path) if n not in skip and os.path.isfile(patch.file(n))]
    room_kib = os.path.getsize(patch.file(order[0])) // 1024 + 64
    assert sum(os.path.getsize(patch.file(n)) for n in order) // 1024 > room_kib + 256
    with app.mounted_device("root", writable=True) as top:
        free = os.statvfs(top).f_bavail * os.statvfs(top).f_frsize // 1024
        subprocess.run(["/usr/bin/fallocate", "-l", f"{free - room_kib}K", f"{top}/filler"], check=True)
    run = app.run_updater(track_changes=False)
    assert run.returncode == 61, run.log
    assert run.progress == ("C", -61)
    assert logged(run, "migration_backup.cpp", "fail to back up image to /tmpRoot/.vela/patch")
    assert not logged(run, "migration_backup.cpp",
                      "successfully backup image for System Migration in path (/tmpRoot/.vela/patch).")
    with app.mounted_device("root") as top:
        copied = os.listdir(f"{top}/.vela/patch")
    assert order[0] in copied and set(order) - set(copied)
    assert not app.is_mounted("/tmpRoot")
    assert recover_check(app) != 0


def test_unpack_progress_halfway(appliance):
    """Halfway through the unpack the progress shows C:35. A stand-in xz writes the first half
    of the archive, waits until the updater has reported it, then writes the rest."""
    app = appliance
    patch = put_patch(app)
    extract_kib = int(patch.version["extractsize"])
    half = (extract_kib + 1) // 2 * 1024
    with open("/usr/bin/xz", "rb") as f:
        app.write("/usr/lib/appliance/real-xz", f.read(), mode=0o755)
    # The updater writes a record each time it looks at the archive. Two records written after
    # the first half was out are enough: the second was computed from the whole half, whatever
    # it says. The stand-in also stops waiting when the updater is gone.
    app.write("/usr/bin/xz", f"""#!/bin/sh
updater=$PPID
# The updater's question about the options (xz ... --version) is answered at once.
case " $* " in *" --version "*) exec /usr/lib/appliance/real-xz "$@" ;; esac
/usr/lib/appliance/real-xz "$@" > /tmp/xz.out || exit 1
head -c {half} /tmp/xz.out
for record in 1 2; do
    touch /tmp/xz.mark
    until grep -q '^C:35:' /tmp/update.progress || [ -n "$(find /tmp/update.progress -newer /tmp/xz.mark)" ]; do
        kill -0 "$updater" 2>/dev/null || exit 1
        sleep 0.05
    done
done
tail -c +{half + 1} /tmp/xz.out
""", mode=0o755)
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert "C:35" in run.progress_records
    assert app.read_bytes("/volume1/VelaUpgrade.tar") == unpacked(patch)
