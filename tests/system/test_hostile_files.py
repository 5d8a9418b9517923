"""Fixed names under /tmp that the updater writes as root, with something planted there first
by another local user: a FIFO, a symbolic link to a file of root's, or a regular file of the
user's own. Scratch files are made anew as root's own (mode 0600) and the run goes on as if
nothing had been there; the report files that other processes read are used only when they are
root's own regular files, and anything else is left as it was. A planted FIFO must never hang a
run: every run here has a time limit that only a hang can reach."""

import os
import stat

import pytest

from boot_media import PATCH_DIR, SEM_KEY, boot, semaphore_value, steps  # noqa: F401
from test_pre_check import PATCH_DIR as CHECKS_PATCH_DIR, REASON, checker  # noqa: F401
from test_boot_jobs import make_recover_patch

OTHER_UID = 1000
VICTIM = "/root/precious"
KINDS = ["fifo", "link", "other-user-file"]
# Far above what any of these runs takes; reached only when something blocks.
HANG_LIMIT = 120
# A running system the version gate refuses with a sentence for the user (result 20).
TOO_OLD = {"buildnumber": "5873", "majorversion": "5", "minorversion": "2", "productversion": "5.2"}


def plant(app, name, kind):
    """Puts `kind` at `name` as another user would; returns its lstat."""
    host = app.path(name)
    if kind == "fifo":
        os.mkfifo(host, 0o666)
    elif kind == "link":
        app.write(VICTIM, "keep me\n", mode=0o600)
        os.symlink(VICTIM, host)
    else:
        app.write(name, "planted by somebody else\n", mode=0o666)
        os.chown(host, OTHER_UID, OTHER_UID)
    return os.lstat(host)


def assert_victim_kept(app, kind):
    if kind == "link":
        assert app.read_text(VICTIM) == "keep me\n"


def assert_made_anew(app, name, kind):
    """A regular file of root's own, readable by root alone, stands at `name`."""
    st = os.lstat(app.path(name))
    assert stat.S_ISREG(st.st_mode), oct(st.st_mode)
    assert (st.st_uid, stat.S_IMODE(st.st_mode), st.st_nlink) == (0, 0o600, 1)
    assert "planted" not in app.read_text(name)
    assert_victim_kept(app, kind)


def assert_left_alone(app, name, kind, before):
    st = os.lstat(app.path(name))
    assert (st.st_ino, st.st_mode, st.st_uid, st.st_size) == (before.st_ino, before.st_mode, before.st_uid,
                                                               before.st_size)
    if kind == "other-user-file":
        assert app.read_text(name) == "planted by somebody else\n"
    assert_victim_kept(app, kind)


@pytest.mark.parametrize("kind", KINDS)
class TestScratchFiles:
    def test_checksum_reference_of_the_recover_check(self, boot, kind):
        app, _ = boot()
        make_recover_patch(app, "/volume1/rr")
        plant(app, "/tmp/cksum.tmp", kind)
        run = app.run_updater("-a", "/volume1/rr", track_changes=False, timeout=HANG_LIMIT)
        assert run.returncode == 0, run.syslog.messages()
        assert_made_anew(app, "/tmp/cksum.tmp", kind)

    def test_boot_loader_manifest_of_the_factory_job(self, boot, kind):
        # A FIFO here once hung the rewrite with the factory partition mounted and the lock held.
        app, _ = boot()
        plant(app, "/tmp/checksum.vela.boot1", kind)
        run = app.run_updater("-f", PATCH_DIR, track_changes=False, timeout=HANG_LIMIT)
        assert run.returncode == 0, run.syslog.messages()
        assert run.install_flag == "101010"
        assert_made_anew(app, "/tmp/checksum.vela.boot1", kind)
        loader_manifest = app.device_files("velaboot1")["boot/grub/checksum.vela"]
        assert b"planted" not in loader_manifest and b" stage2 " in loader_manifest

    def test_reduced_manifest_of_the_boot_partition_install(self, boot, kind):
        app, _ = boot()
        plant(app, "/tmp/checksum.vela.tmp", kind)
        run = steps(app, "mount", "init", "backup", "install", "umount", "mount", "verify", "/tmp/bootmnt",
                    "umount")
        assert run.result("install") == 0 and run.result("verify") == 0
        assert_made_anew(app, "/tmp/checksum.vela.tmp", kind)
        assert b"planted" not in app.device_files("velaboot2")["checksum.vela"]


# A plain file of another user at a report name is replaced instead (test_run_faults.py).
@pytest.mark.parametrize("kind", ["fifo", "link"])
class TestReportFiles:
    def test_progress_file(self, make_appliance, make_patch, kind):
        app = make_appliance()
        app.put_patch(make_patch())
        before = plant(app, "/tmp/update.progress", kind)
        # An invalid option writes the option-error record, here refused.
        run = app.run_updater("-z", track_changes=False, timeout=HANG_LIMIT)
        assert run.returncode == 255
        assert_left_alone(app, "/tmp/update.progress", kind, before)

    def test_message_file(self, make_appliance, make_patch, kind):
        # A system too old for the patch: the version gate tells the user so in the message.
        app = make_appliance(version=TOO_OLD)
        app.put_patch(make_patch())
        before = plant(app, "/tmp/update.message", kind)
        run = app.run_updater(track_changes=False, timeout=HANG_LIMIT)
        assert run.returncode == 20, run.syslog.messages()
        assert any("Failed to VLIBCFileSetKeyValue" in m for m in run.syslog.messages())
        assert_left_alone(app, "/tmp/update.message", kind, before)


def test_own_report_files_are_still_used(make_appliance, make_patch):
    # Root's own files from an earlier run are written in place (readers keep their locks).
    app = make_appliance(version=TOO_OLD)
    app.put_patch(make_patch())
    app.write("/tmp/update.progress", "P:50:      ", mode=0o644)
    app.write("/tmp/update.message", 'other="kept"\n', mode=0o644)
    inode = os.lstat(app.path("/tmp/update.progress")).st_ino
    run = app.run_updater(track_changes=False)
    assert run.returncode == 20
    assert run.progress_raw == "A:-20:      "
    assert os.lstat(app.path("/tmp/update.progress")).st_ino == inode
    assert run.message["other"] == "kept" and run.message["extramsg"]


def test_fifo_at_a_marker_name_does_not_hang_the_checks(checker):
    # The cluster probe leaves "/tmp/.ha.not.running" when no cluster runs; a FIFO there
    # without a reader once held it forever.
    app = checker()
    os.mkfifo(app.path("/tmp/.ha.not.running"), 0o666)
    run = app.run_updater("-p", patch_dir=CHECKS_PATCH_DIR, timeout=HANG_LIMIT)
    assert run.returncode == 0, run.log
    assert app.read_text(REASON).splitlines() == ["can_continue=yes", "reason="]
    assert stat.S_ISFIFO(os.lstat(app.path("/tmp/.ha.not.running")).st_mode)


# The guard under which the first user makes the boot lock ready.
SEM_GUARD_KEY = SEM_KEY + 1

SEM_TAKE = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
semid = libc.semget(int(sys.argv[1]), 1, 0)
if semid < 0:
    sys.exit("semget errno %d" % ctypes.get_errno())
op = (ctypes.c_short * 3)(0, -1, 0o4000)  # IPC_NOWAIT
print("taken" if libc.semop(semid, op, 1) == 0 else "refused errno %d" % ctypes.get_errno())
"""


def test_boot_lock_is_closed_to_other_users(boot):
    # Made by the updater's first boot-media job: only root may wait on it or signal it.
    app, _ = boot()
    run = app.run_updater("-f", PATCH_DIR, track_changes=False, timeout=HANG_LIMIT)
    assert run.returncode == 0, run.syslog.messages()
    listing = app.run(["/usr/bin/ipcs", "-s"], check=True).stdout
    rows = [line.split() for line in listing.splitlines() if line.startswith("0x")]
    # The lock and the guard that serialises making a new lock ready.
    assert sorted((int(r[0], 16), r[3]) for r in rows) == [(SEM_KEY, "600"), (SEM_GUARD_KEY, "600")], listing
    for key in (SEM_KEY, SEM_GUARD_KEY):
        other = app.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "/usr/bin/python3", "-c", SEM_TAKE, str(key)])
        assert other.stdout.strip() == "refused errno 13", (key, other.stdout, other.stderr)  # EACCES
    assert semaphore_value(app) == 1
