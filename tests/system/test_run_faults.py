"""The update run under faults: a call that fails (made to fail with strace's fault injection
inside the appliance), state left by other runs and other users, and a caller that starts the
updater with its own signal settings. A run either fails with its result or reports success
with everything it reports on the devices; a fault-free rerun of the same patch completes."""

from __future__ import annotations

import os
import re
import stat
import textwrap

import pytest

from appliance import Volume, build_patch
from test_hostile_files import OTHER_UID, TOO_OLD, plant
from test_pre_check import REASON, check, checker  # noqa: F401

PATCH_DIR = "/volume1/upd@te"
UPDATER = f"{PATCH_DIR}/updater"
STRACE = "/usr/bin/strace"
DUMP_SCRIPT = "/tmp/.@DDPGDUMP.sh"
STAGED = ["VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradePackages", "VelaUpgradeIndexdb.txz",
          "VelaUpgradeVelahdpackImg.txz"]
# Decodes like xz -cd, then stays until it is killed; SIGTERM does not end it.
XZ_THAT_STAYS = """
    #!/usr/bin/python3
    import lzma, shutil, signal, sys
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with lzma.open(sys.argv[-1]) as archive:
        shutil.copyfileobj(archive, sys.stdout.buffer)
    sys.stdout.flush()
    while True:
        signal.pause()
"""
# Writes the signal mask it started with ("SigBlk:" of its status) to /run/manutil.mask.
MASK_REPORTER = """#!/usr/bin/python3
with open("/proc/self/status") as status, open("/run/manutil.mask", "w") as out:
    out.writelines(line for line in status if line.startswith("SigBlk:"))
"""
# Tries of an unmount of /tmp/bootmnt before it counts as failed.
BOOT_UMOUNT_TRIES = 5
OLD_SYSTEM = {"buildnumber": "5873", "majorversion": "5", "minorversion": "2", "productversion": "5.2"}


def put_patch(app, **options):
    return build_patch(app.path(PATCH_DIR), **options)


def logged(run, source, pattern):
    """True when a line "<source>:<line> <pattern>" (a regular expression) was logged."""
    line = re.compile(re.escape(source) + r":\d+ " + pattern)
    return any(line.fullmatch(m) for m in run.syslog.errors())


def staged(app):
    return [n for n in STAGED if app.exists(f"/volume1/{n}")]


def mounted(app, point):
    return any(line.split()[1] == point for line in app.read_text("/proc/mounts").splitlines())


def under_strace(app, *strace_args, updater_args=("-v", "/volume1"), follow=True, timeout=900):
    """The update run under strace (-f unless `follow` is false: then the children run untraced
    and unfaulted) with `strace_args` (trace output dropped unless they name a file with -o)."""
    if "-o" not in strace_args:
        strace_args = ("-o", "/dev/null", *strace_args)
    return app.run_updater(*(("-f",) if follow else ()), "-qq", *strace_args, UPDATER, *updater_args,
                           program=STRACE, track_changes=False, timeout=timeout)


def assert_failed(run, result, letter):
    assert run.returncode == result, run.log
    assert run.progress == (letter, -result)
    assert not any("Congratulations" in m for m in run.syslog.errors())


def stand_in(app, name, script):
    """Put `script` at /usr/bin/`name` (where the updater's /bin and /usr/bin programs are); the
    real program stays callable as /usr/lib/appliance/real/`name`. Returns a function that puts
    the real one back."""
    program = f"/usr/bin/{name}"
    real = app.read_bytes(program)
    app.write(f"/usr/lib/appliance/real/{name}", real, mode=0o755)
    app.remove(program)
    app.write(program, textwrap.dedent(script).lstrip(), mode=0o755)
    return lambda: (app.remove(program), app.write(program, real, mode=0o755))


def assert_rerun_completes(app):
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert run.progress == ("R", 0)
    assert app.exists("/volume1/VelaUpgrade.tar") and app.exists("/volume1/checksum.vela")
    assert not mounted(app, "/tmpRoot")


class TestFailedCalls:
    def test_unreadable_system_archive_fails_the_staging(self, appliance):
        # EIO is no "missing": a patch whose hda1.tgz cannot be looked at is not reported
        # as installed without its system.
        app = appliance
        put_patch(app)
        archive = f"{PATCH_DIR}/hda1.tgz"
        calls = "access,faccessat,faccessat2,newfstatat,statx"
        run = under_strace(app, "-P", archive, "-e", f"trace={calls}", "-e", f"inject={calls}:error=EIO:when=1")
        assert_failed(run, 26, "C")
        assert logged(run, "system_archive.cpp", re.escape(f"failed to access {archive} [") + ".*")
        assert staged(app) == []
        assert_rerun_completes(app)

    def test_unreadable_patch_directory_is_no_complete_recovery_patch(self, appliance):
        # A failed directory read is no end of the list: the recovery patch is reported
        # failed (borne on a single-head system), never "successfully" backed up.
        app = appliance
        put_patch(app)
        run = under_strace(app, "-P", PATCH_DIR, "-e", "trace=getdents64",
                           "-e", "inject=getdents64:error=EIO:when=1")
        assert run.returncode == 0, run.log
        assert logged(run, "migration_backup.cpp", re.escape("fail to get system patch file names"))
        assert not any("successfully backup image" in m for m in run.syslog.errors())
        assert not mounted(app, "/tmpRoot")

    def test_lost_status_of_the_unpack_fails_the_staging(self, make_appliance):
        # The status of xz is lost (its non-blocking wait fails with ECHILD): no proof of a
        # complete archive, so the staging fails, and no xz is left running.
        first = make_appliance(name="count")
        put_patch(first)
        trace = "/run/wait.trace"
        run = under_strace(first, "-o", trace, "-e", "trace=wait4,execve")
        assert run.returncode == 0, run.log
        lines = first.read_text(trace).splitlines()
        updater = next(line.split()[0] for line in lines if "execve(" in line and UPDATER in line)
        waits = [line for line in lines if line.split()[0] == updater and "wait4(" in line]
        first_look = next(i for i, line in enumerate(waits, 1) if "WNOHANG" in line)

        app = make_appliance(name="lost")
        put_patch(app)
        # An xz that is still there when its status is lost, and that ignores SIGTERM: the
        # real one would have finished on this small archive by itself. Its status is lost at
        # the second look, a poll interval after the start, when it has long set itself up.
        restore = stand_in(app, "xz", XZ_THAT_STAYS)
        nth = first_look + 1
        # Only the updater is traced: strace would wait for an xz left running. A kill that
        # this xz ignores would leave the updater waiting for it for good.
        run = under_strace(app, "-e", "trace=wait4", "-e", f"inject=wait4:error=ECHILD:when={nth}", follow=False,
                           timeout=300)
        assert_failed(run, 26, "C")
        assert logged(run, "system_archive.cpp", re.escape("failed to wait for /usr/bin/xz [") + ".*")
        assert staged(app) == []
        assert app.processes("xz") == []
        restore()
        assert_rerun_completes(app)

    def test_patch_entry_that_cannot_be_looked_at_is_no_complete_recovery_patch(self, make_appliance):
        # On a volume whose directories keep no file types each entry of the patch is looked
        # at on its own. One that cannot be (a link loop, say) fails the listing: it is not
        # left out of a recovery patch reported "successfully" backed up.
        untyped = [Volume("/volume1", features=("^filetype",))]
        first = make_appliance(name="count", volumes=untyped)
        put_patch(first)
        trace = "/run/look.trace"
        reference = under_strace(first, "-o", trace, "-y", "-e", "trace=newfstatat", follow=False)
        assert reference.returncode == 0, reference.log
        calls = [line for line in first.read_text(trace).splitlines() if line.startswith("newfstatat(")]
        entry = re.compile(r'newfstatat\(\d+<' + re.escape(PATCH_DIR) + r'>, "[^/"]+", .*AT_SYMLINK_NOFOLLOW\)')
        nth = next(i for i, line in enumerate(calls, 1) if entry.match(line))

        app = make_appliance(name="loop", volumes=untyped)
        put_patch(app)
        run = under_strace(app, "-e", "trace=newfstatat", "-e", f"inject=newfstatat:error=ELOOP:when={nth}",
                           follow=False)
        assert run.returncode == 0, run.log
        assert logged(run, "lib/system/system_patch_file_get.cpp", re.escape("failed to read . directory"))
        assert logged(run, "migration_backup.cpp", re.escape("fail to get system patch file names"))
        assert not any("successfully backup image" in m for m in run.syslog.errors())
        assert not mounted(app, "/tmpRoot")


def test_root_partition_unmount_that_fails_once_is_tried_again(appliance):
    # A busy moment at the unmount of /tmpRoot after the recovery patch: the next try
    # succeeds and the run completes, with nothing left mounted.
    app = appliance
    put_patch(app)
    stand_in(app, "umount", """
        #!/bin/sh
        # Fails the first unmount of /tmpRoot without touching it; everything else is real.
        for arg in "$@"; do
            if [ "$arg" = /tmpRoot ] && mkdir /run/umount-busy-once 2>/dev/null; then
                echo "umount: /tmpRoot: target is busy." >&2
                exit 32
            fi
        done
        exec /usr/lib/appliance/real/umount "$@"
    """)
    run = app.run_updater(track_changes=False)
    assert app.exists("/run/umount-busy-once"), run.log
    assert run.returncode == 0, run.log
    assert run.progress == ("R", 0)
    assert any("successfully backup image for System Migration" in m for m in run.syslog.errors())
    assert not mounted(app, "/tmpRoot")


def test_failed_look_at_the_root_partition_after_the_backup_fails_the_run(make_appliance):
    # Whether /tmpRoot is still mounted cannot be told (its lstat fails with EIO): that is no
    # "unmounted". The run fails and puts the old boot files back.
    first = make_appliance(name="count")
    put_patch(first)
    trace = "/run/tmproot.trace"
    reference = under_strace(first, "-o", trace, "-P", "/tmpRoot", "-e", "trace=newfstatat", follow=False)
    assert reference.returncode == 0, reference.log
    calls = [line for line in first.read_text(trace).splitlines() if line.startswith("newfstatat(")]
    # The updater's last lstat of /tmpRoot is the look after the backup.
    nth = max(i for i, line in enumerate(calls, 1)
              if line.startswith('newfstatat(AT_FDCWD, "/tmpRoot",') and "AT_SYMLINK_NOFOLLOW" in line)

    app = make_appliance(name="unknown")
    put_patch(app)
    boot_before = app.device_files("velaboot2")
    run = under_strace(app, "-P", "/tmpRoot", "-e", "trace=newfstatat",
                       "-e", f"inject=newfstatat:error=EIO:when={nth}", follow=False)
    assert_failed(run, 61, "C")
    assert logged(run, "root_mount.cpp", re.escape("failed to stat /tmpRoot, err=Input/output error"))
    assert logged(run, "update_run.cpp", re.escape("Failed to backup image"))
    assert app.device_files("velaboot2") == boot_before
    assert_rerun_completes(app)


def test_failed_unmount_after_a_leftover_boot_file_was_removed_fails_the_run(make_appliance):
    # The leftover goes, but the boot partition stays busy through every try of its
    # unmount: the run stops there, though a later mount would clear the abandoned one.
    leftover = {"i211Tools.tgz": b"left by an old release\n"}
    first = make_appliance(name="count", boot2_files=leftover)
    put_patch(first)
    trace = "/run/umount2.trace"
    run = under_strace(first, "-o", trace, "-e", "trace=umount2", follow=False)
    assert run.returncode == 0, run.log
    calls = [line for line in first.read_text(trace).splitlines() if line.startswith("umount2(")]
    # The unmount after the removal: the first that finds something mounted.
    nth = next(i for i, line in enumerate(calls, 1) if line.endswith("= 0"))

    app = make_appliance(name="busy", boot2_files=leftover)
    put_patch(app)
    boot_before = app.device_files("velaboot2")
    run = under_strace(app, "-e", "trace=umount2",
                       "-e", f"inject=umount2:error=EBUSY:when={nth}..{nth + BOOT_UMOUNT_TRIES - 1}", follow=False)
    assert_failed(run, 21, "A")
    assert logged(run, "remove_file.cpp", re.escape("Failed to unmount boot partition"))
    assert {k: v for k, v in boot_before.items() if k != "i211Tools.tgz"} == app.device_files("velaboot2")
    assert_rerun_completes(app)


def test_archive_is_synced_before_the_packages_leave_the_patch(appliance):
    # A failed sync there must leave the patch whole for a rerun, so the order is the point:
    # the volume is synced after xz staged the archive and before mv takes the packages.
    app = appliance
    put_patch(app)
    trace = "/run/order.trace"
    run = under_strace(app, "-o", trace, "-y", "-e", "trace=syncfs,execve")
    assert run.returncode == 0, run.log
    lines = app.read_text(trace).splitlines()
    unpack = max(i for i, line in enumerate(lines) if 'execve("/usr/bin/xz"' in line)
    packages = next(i for i, line in enumerate(lines)
                    if 'execve("/bin/mv"' in line and f'"{PATCH_DIR}/packages"' in line)
    assert unpack < packages
    assert any(re.search(r"syncfs\(\d+</volume1>\)\s+= 0", line) for line in lines[unpack:packages]), lines


def test_packages_that_cannot_be_looked_at_are_a_logged_failure(appliance):
    # The package move is passed over by design, but not in silence: a look that fails is
    # no "nothing to move".
    app = appliance
    put_patch(app)
    packages = f"{PATCH_DIR}/packages"
    # The second look at it (a reference trace shows an lstat of it first, before the boot
    # media are touched); the move's own look follows links.
    calls = "stat,newfstatat,statx"
    run = under_strace(app, "-P", packages, "-e", f"trace={calls}", "-e", f"inject={calls}:error=EIO:when=2",
                       follow=False)
    assert run.returncode == 0, run.log
    assert logged(run, "move_patch_archives.cpp", re.escape(f"failed to access {packages} [") + ".*")
    assert logged(run, "move_patch_archives.cpp",
                  re.escape("mv packages to /volume1/VelaUpgradePackages fail."))


def test_failed_sync_of_the_staged_archive_fails_the_staging(appliance):
    # A sync that fails is no sync: what is staged may not be on the device, so the staging
    # fails (and is cleaned up) instead of reporting a system archive that a cut could lose.
    app = appliance
    put_patch(app)
    run = under_strace(app, "-P", "/volume1", "-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO:when=1",
                       follow=False)
    assert_failed(run, 26, "C")
    assert logged(run, "volume_sync.cpp", re.escape("fail to sync /volume1 [Input/output error]"))
    assert staged(app) == []
    assert app.exists(f"{PATCH_DIR}/packages")
    assert_rerun_completes(app)


def test_staged_files_are_synced_before_success_is_reported(appliance):
    # The target volume is synced after staging and after the backup directory went, and
    # both before the success line reaches the update log.
    app = appliance
    put_patch(app)
    trace = "/run/sync.trace"
    run = under_strace(app, "-o", trace, "-y", "-e", "trace=syncfs,openat")
    assert run.returncode == 0, run.log
    lines = app.read_text(trace).splitlines()
    syncs = [i for i, line in enumerate(lines) if re.search(r"syncfs\(\d+</volume1>\)\s+= 0", line)]
    log_opens = [i for i, line in enumerate(lines) if "openat(" in line and "/var/log/velaupdate.log" in line]
    assert len(syncs) >= 2, lines
    assert syncs[-1] < log_opens[-1]
    # The recovery patch on the root partition, before that was unmounted.
    assert any(re.search(r"syncfs\(\d+</tmpRoot/\.vela/patch>\)\s+= 0", line) for line in lines)
    assert not app.exists("/volume1/velab@ckup")


def test_update_started_with_sigchld_ignored_and_signals_blocked(appliance):
    # Both survive exec: the updater must still see the exit status of every child.
    # The children must not inherit the blocked signals either: a child of the updater (the
    # patch's manufacturing utility) reports the mask it started with. Not a shell script:
    # the shell clears its mask when it starts.
    app = appliance
    put_patch(app, scripts={"updater_manutil": MASK_REPORTER})
    launcher = textwrap.dedent("""
        import os, signal, sys
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGALRM, signal.SIGTERM})
        os.execv(sys.argv[1], sys.argv[1:])
    """)
    run = app.run_updater("-c", launcher, UPDATER, "-v", "/volume1", program="/usr/bin/python3",
                          track_changes=False)
    assert run.returncode == 0, run.log
    assert run.progress == ("R", 0)
    assert app.exists("/volume1/VelaUpgrade.tar")
    assert app.read_text("/run/manutil.mask").split() == ["SigBlk:", "0" * 16]


def test_packages_staged_by_a_run_never_booted_are_replaced(appliance):
    app = appliance
    put_patch(app, packages={"new.spk": 2048})
    app.write("/volume1/VelaUpgradePackages/old.spk", "from an earlier patch\n")
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert sorted(os.listdir(app.path("/volume1/VelaUpgradePackages"))) == ["new.spk"]
    assert not app.exists(f"{PATCH_DIR}/packages")
    assert not any("mv packages" in m for m in run.syslog.errors())


@pytest.mark.parametrize("name", ["/tmp/update.progress", "/tmp/update.message"])
def test_report_file_of_another_user_is_replaced(make_appliance, name):
    # Refused by the version gate: it writes both the progress and the message file.
    app = make_appliance(version=TOO_OLD)
    put_patch(app)
    plant(app, name, "other-user-file")
    run = app.run_updater(track_changes=False)
    assert run.returncode == 20, run.log
    st = os.lstat(app.path(name))
    assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_nlink == 1
    assert "planted" not in app.read_text(name)
    assert run.progress == ("A", -20)
    assert run.message["extramsg"]
    replaced = [m for m in run.syslog.errors() if f"{name} was a file of uid {OTHER_UID}, replaced" in m]
    assert len(replaced) == 1


def test_failed_unpack_logs_the_command_and_its_status(appliance):
    app = appliance
    put_patch(app)
    app.write(f"{PATCH_DIR}/hda1.tgz", b"\xfd7zXZ\x00 not really xz")
    app.set_meminfo(available_kib=262144)  # a quarter of it caps the unpack's threads
    run = app.run_updater(track_changes=False)
    assert_failed(run, 26, "C")
    command = re.escape(f"/usr/bin/xz -cd -T0 --memlimit-mt-decompress=67108864 -- {PATCH_DIR}/hda1.tgz"
                        " > /volume1/VelaUpgrade.tar")
    errors = run.syslog.errors()
    failed = [i for i, m in enumerate(errors)
              if re.fullmatch(r"system_archive\.cpp:\d+ UPDTExecute\(\d+\): failed to execute "
                              r"cmd=\[" + command + r"\], ret = 1", m)]
    fail = [i for i, m in enumerate(errors)
            if re.fullmatch(r"system_archive\.cpp:\d+ UPDTExecute\(" + command + r"\) fail\.", m)]
    assert len(failed) == 1 and len(fail) == 1 and failed[0] < fail[0], errors


@pytest.mark.parametrize("call, step", [("openat", "open"), ("read", "read")])
def test_meminfo_that_cannot_be_read_caps_the_unpack_at_the_floor(appliance, call, step):
    # The cap only spares memory: without MemAvailable the unpack takes the floor and goes on.
    app = appliance
    put_patch(app)
    run = under_strace(app, "-P", "/proc/meminfo", "-e", f"trace={call}", "-e", f"inject={call}:error=EIO:when=1")
    assert run.returncode == 0, run.log
    assert logged(run, "unpack_memory_limit.cpp",
                  re.escape(f"failed to {step} /proc/meminfo [Input/output error], unpack memory limit 33554432 bytes"))
    assert not any("unpack memory limit" in m and "(MemAvailable" in m for m in run.syslog.errors())
    assert "VelaUpgrade.tar" in staged(app)


def test_dump_script_that_cannot_be_created_is_logged_as_a_failed_dump(make_appliance):
    # A directory with a file in it stands at the script's name: it can be neither removed
    # nor written, and nothing at that name is run.
    app = make_appliance(version=OLD_SYSTEM)
    put_patch(app)
    app.write(f"{DUMP_SCRIPT}/inside", "#!/bin/sh\ntouch /tmp/ran\n", mode=0o755)
    run = app.run_updater("-g", track_changes=False)
    assert run.returncode == 0, run.log
    assert logged(run, "database_dump.cpp", re.escape("failed to create script for upgrading PostgreSQL [")
                  + ".*")
    assert logged(run, "database_dump.cpp", re.escape("failed to dump database[0x") + ".*")
    assert logged(run, "database_dump.cpp", re.escape("Failed to dump pgsql database."))
    assert not app.exists("/tmp/ran")


def test_check_removes_an_empty_directory_at_its_result_name(checker):  # noqa: F811
    app = checker()
    app.mkdir(REASON)
    run = check(app)
    assert run.returncode == 0, run.log
    assert stat.S_ISREG(os.lstat(app.path(REASON)).st_mode)
    assert run.customized_reason["can_continue"] == "yes"
