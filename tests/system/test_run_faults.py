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

from appliance import build_patch
from test_hostile_files import OTHER_UID, TOO_OLD, plant
from test_pre_check import REASON, check, checker  # noqa: F401

PATCH_DIR = "/volume1/upd@te"
UPDATER = f"{PATCH_DIR}/updater"
STRACE = "/usr/bin/strace"
DUMP_SCRIPT = "/tmp/.@DDPGDUMP.sh"
STAGED = ["VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradePackages", "VelaUpgradeIndexdb.txz",
          "VelaUpgradeVelahdpackImg.txz"]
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


def under_strace(app, *strace_args, updater_args=("-v", "/volume1")):
    """The update run under strace -f with `strace_args` (trace output dropped unless they
    name a file with -o)."""
    if "-o" not in strace_args:
        strace_args = ("-o", "/dev/null", *strace_args)
    return app.run_updater("-f", "-qq", *strace_args, UPDATER, *updater_args, program=STRACE,
                           track_changes=False)


def assert_failed(run, result, letter):
    assert run.returncode == result, run.log
    assert run.progress == (letter, -result)
    assert not any("Congratulations" in m for m in run.syslog.errors())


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
        assert logged(run, "updater_stage_system_archive.cpp", re.escape(f"failed to access {archive} [") + ".*")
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
        assert logged(run, "updater_system_migration_backup.cpp", re.escape("fail to get system patch file names"))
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
        nth = next(i for i, line in enumerate(waits, 1) if "WNOHANG" in line)

        app = make_appliance(name="lost")
        put_patch(app)
        run = under_strace(app, "-e", "trace=wait4", "-e", f"inject=wait4:error=ECHILD:when={nth}")
        assert_failed(run, 26, "C")
        assert logged(run, "updater_stage_system_archive.cpp", re.escape("failed to wait for /usr/bin/xz [") + ".*")
        assert staged(app) == []
        assert app.processes("xz") == []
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
    app = appliance
    put_patch(app)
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
              if re.fullmatch(r"updater_stage_system_archive\.cpp:\d+ UPDTExecute\(\d+\): failed to execute "
                              r"cmd=\[" + command + r"\], ret = 1", m)]
    fail = [i for i, m in enumerate(errors)
            if re.fullmatch(r"updater_stage_system_archive\.cpp:\d+ UPDTExecute\(" + command + r"\) fail\.", m)]
    assert len(failed) == 1 and len(fail) == 1 and failed[0] < fail[0], errors


@pytest.mark.parametrize("call, step", [("openat", "open"), ("read", "read")])
def test_meminfo_that_cannot_be_read_caps_the_unpack_at_the_floor(appliance, call, step):
    # The cap only spares memory: without MemAvailable the unpack takes the floor and goes on.
    app = appliance
    put_patch(app)
    run = under_strace(app, "-P", "/proc/meminfo", "-e", f"trace={call}", "-e", f"inject={call}:error=EIO:when=1")
    assert run.returncode == 0, run.log
    assert logged(run, "updater_unpack_memory_limit.cpp",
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
    assert logged(run, "updater_database_dump.cpp", re.escape("failed to create script for upgrading PostgreSQL [")
                  + ".*")
    assert logged(run, "updater_database_dump.cpp", re.escape("failed to dump database[0x") + ".*")
    assert logged(run, "updater_database_dump.cpp", re.escape("Failed to dump pgsql database."))
    assert not app.exists("/tmp/ran")


def test_check_removes_an_empty_directory_at_its_result_name(checker):  # noqa: F811
    app = checker()
    app.mkdir(REASON)
    run = check(app)
    assert run.returncode == 0, run.log
    assert stat.S_ISREG(os.lstat(app.path(REASON)).st_mode)
    assert run.customized_reason["can_continue"] == "yes"
