"""The updater's command line in the simulated appliance: start-up, usage, option errors,
side jobs chosen by options, and the report files they leave."""

import re
import subprocess
import textwrap

import pytest

from appliance import LOG_ERR, Appliance

PATCH_DIR = "/volume1/upd@te"
REJECTED = "A:-21:      "
STAMP = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d")

USAGE = (
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to VelaUpgrade.tar, default to mv hda1.tgz to VelaUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n"
    " -f: update factory partition.\n"
    " -b: update bios.\n"
)
# Fixed text of 19 characters, the build year, fixed text of 36 characters.
BANNER = re.compile(r".{19}\d{4}.{36}\n", re.DOTALL)


def logged(run, source, text):
    """True when the run logged exactly "<source>:<line> <text>" at LOG_ERR."""
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return any(line.fullmatch(m) for m in run.syslog.messages(LOG_ERR))


def errors_besides_start(run):
    return [m for m in run.syslog.messages(LOG_ERR) if not m.endswith(" Start of the updater...")]


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One appliance (not in network-install mode) with a patch, for the quick option cases."""
    from appliance import build_patch
    patch = build_patch(str(tmp_path_factory.mktemp("cli") / "patch"))
    with Appliance(name="cli") as app:
        app.put_patch(patch)
        yield app


@pytest.fixture
def app(shared):
    """The shared appliance with no report files left from an earlier case."""
    for path in ("/tmp/update.progress", "/tmp/update.message", "/var/log/velaupdate.log"):
        if shared.exists(path):
            shared.remove(path)
    return shared


class TestStartAndUsage:
    def test_help_prints_banner_and_usage(self, app):
        run = app.run_updater("-h", track_changes=False)
        assert run.returncode == 0
        assert BANNER.fullmatch(run.stdout[:-len(USAGE)]), run.stdout
        assert run.stdout.endswith(USAGE)
        assert run.progress_raw is None

    @pytest.mark.parametrize("args, status", [
        (["-h", "-z"], 0),           # ends before the bad option is seen
        (["-g", "-x", "-h"], 0),     # earlier options are applied first
        (["-z", "-h"], 255),         # an earlier option error ends it first
        (["-k", "x", "-h"], 255),
    ])
    def test_help_ends_the_process_where_it_stands(self, app, args, status):
        run = app.run_updater(*args, track_changes=False)
        assert run.returncode == status
        assert (USAGE in run.stdout) == (status == 0)
        assert run.progress_raw == (None if status == 0 else REJECTED)

    def test_start_is_logged_and_entered_in_the_update_log(self, app):
        app.write("/var/log/velaupdate.log", "2016/01/01 00:00:00\tolder entry\n")
        run = app.run_updater("-k", "pre", track_changes=False)
        assert run.returncode == 0
        first = run.syslog.messages(LOG_ERR)[0]
        assert re.fullmatch(r"command_line\.cpp:\d+ Start of the updater\.\.\.", first)
        # Appended: the older entry stays, one new dated line follows.
        assert run.update_log[0] == ("2016/01/01 00:00:00", "older entry")
        assert run.update_log[1:] == [(run.update_log[1][0], "Start of the update...")]
        assert STAMP.fullmatch(run.update_log[1][0])


class TestOptionErrors:
    @pytest.mark.parametrize("args, message", [
        (["-z"], "updater: invalid option [?]"),
        (["-v"], "updater: invalid option [?]"),              # missing argument
        (["-k", "pre", "-q"], "updater: invalid option [?]"),
        (["-k", "both"], "updater: invalid option for -k [pre/post]"),
        (["-k", "PRE"], "updater: invalid option for -k [pre/post]"),
        (["-k", ""], "updater: invalid option for -k [pre/post]"),
    ])
    def test_rejected_with_progress_and_exit_255(self, app, args, message):
        run = app.run_updater(*args, track_changes=False)
        assert run.returncode == 255
        assert run.progress_raw == REJECTED
        assert logged(run, "command_line.cpp", message), run.syslog.messages()
        # Side effects stop there: only the start entry in the update log.
        assert [m for _, m in run.update_log] == ["Start of the update..."]
        assert run.message is None

    # A value cut to its 31-character buffer would name another directory: refused whole.
    @pytest.mark.parametrize("option", ["-v", "-r", "-d", "-a"])
    def test_value_that_does_not_fit_is_refused(self, app, option):
        value = "/volume1/" + "d" * 23  # 32 characters
        run = app.run_updater(option, value, "-k", "pre", track_changes=False)
        assert run.returncode == 255
        assert run.progress_raw == REJECTED
        assert logged(run, "command_line.cpp", f"updater: value of option [{option[1]}] longer than 31 characters"), \
            run.syslog.messages()
        assert errors_besides_start(run) == [m for m in run.syslog.messages(LOG_ERR) if "longer than" in m]
        assert [m for _, m in run.update_log] == ["Start of the update..."]

    def test_value_that_just_fits_is_taken(self, app):
        value = "/volume1/" + "d" * 22  # 31 characters
        run = app.run_updater("-a", value, track_changes=False)
        assert run.returncode == 255
        assert run.progress_raw is None
        assert logged(run, "recover_check.cpp", f"fail to verify recover patch at {value}/.vela/patch")

    def test_shorter_record_keeps_older_blanks(self, app):
        app.write("/tmp/update.progress", "C:100:      ")
        run = app.run_updater("-z", track_changes=False)
        assert run.returncode == 255
        assert run.progress_raw == REJECTED

    def test_record_dropped_while_another_process_holds_the_lock(self, app):
        app.write("/tmp/update.progress", "P:60:      ")
        holder = subprocess.Popen(app.command(["/usr/bin/python3", "-c", textwrap.dedent("""
            import fcntl, sys, time
            f = open("/tmp/update.progress", "r+")
            fcntl.flock(f, fcntl.LOCK_EX)
            print("locked", flush=True)
            sys.stdin.read()
        """)]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=app.environment(), text=True)
        try:
            assert holder.stdout.readline() == "locked\n"
            run = app.run_updater("-z", track_changes=False)
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        # The run went on to its normal end; only the record was lost.
        assert run.returncode == 255
        assert logged(run, "command_line.cpp", "updater: invalid option [?]")
        assert run.progress_raw == "P:60:      "
        # Once the lock is free the same record is written.
        assert app.run_updater("-z", track_changes=False).progress_raw == REJECTED

    def test_progress_file_planted_as_symlink_is_not_followed(self, app):
        app.write("/root/precious", "keep me\n")
        app.run(["/bin/ln", "-s", "../root/precious", "/tmp/update.progress"], check=True)
        try:
            run = app.run_updater("-z", track_changes=False)
            assert run.returncode == 255
            assert app.read_text("/root/precious") == "keep me\n"
        finally:
            app.remove("/tmp/update.progress")
            app.remove("/root/precious")


class TestSideJobs:
    @pytest.mark.parametrize("kind", ["pre", "post"])
    def test_hooks_succeed_and_log_nothing_else(self, app, kind):
        run = app.run_updater("-k", kind, track_changes=False)
        assert run.returncode == 0
        assert errors_besides_start(run) == []
        assert run.progress_raw is None
        assert [m for _, m in run.update_log] == ["Start of the update..."]

    def test_unreadable_build_number_is_logged_and_hooks_still_run(self, app):
        version = app.read_text("/etc.defaults/VERSION")
        app.write("/etc.defaults/VERSION", "majorversion=\"6\"\n")
        try:
            run = app.run_updater("-k", "post", track_changes=False)
        finally:
            app.write("/etc.defaults/VERSION", version)
        assert run.returncode == 0
        assert errors_besides_start(run) and logged(
            run, "hook.cpp", "Failed to get buildnum from /etc.defaults/VERSION")

    @pytest.mark.parametrize("args, errno_text", [
        (["-f", "/missing"], "errno = 2, No such file or directory"),
        (["-b", "/missing"], "errno = 2, No such file or directory"),
        (["-b", PATCH_DIR + "/VERSION"], "errno = 20, Not a directory"),
        (["-f", PATCH_DIR + "/VERSION"], "errno = 20, Not a directory"),
        # The directory is always the second word: here that is "-f" itself.
        (["-x", "-f", PATCH_DIR], "errno = 2, No such file or directory"),
    ])
    def test_factory_and_bios_directory_that_cannot_be_entered(self, app, args, errno_text):
        run = app.run_updater(*args, track_changes=False)
        assert run.returncode == 3
        assert logged(run, "command_line.cpp", "fail to chdir, " + errno_text), run.syslog.messages()
        assert run.progress_raw is None

    def test_bios_update_is_skipped_on_this_platform(self, app):
        run = app.run_updater("-b", PATCH_DIR, track_changes=False)
        assert run.returncode == 0
        assert logged(run, "command_line.cpp", "Skip BIOS upgrade with this platform.")
        assert run.progress_raw is None

    @pytest.mark.parametrize("args", [["-d", PATCH_DIR], ["-d", PATCH_DIR, "-k", "pre"], ["-a", "/", "-d", "/x"]])
    def test_disk_check_refused_outside_network_install(self, app, args):
        run = app.run_updater(*args)
        assert run.returncode == 255
        assert logged(run, "command_line.cpp", "Bad parameters: is network install: 0")
        assert run.progress_raw is None
        assert run.changes.paths == ["/var/log/velaupdate.log"], run.changes


class TestUpdateRunEntry:
    def test_bare_program_name_uses_target_volume_upd_te(self, app):
        # Found on the search path: the patch directory is "<target volume>/upd@te",
        # which does not exist on /volume9.
        run = app.run_updater("-v", "/volume9", program="updater",
                              env={"PATH": PATCH_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin"}, track_changes=False)
        assert run.returncode == 3
        assert logged(run, "patch_dir.cpp", "fail to chdir, errno = 2, No such file or directory")
        assert run.progress_raw == "A:-3:      "
        assert [m for _, m in run.update_log] == ["Start of the update...",
                                                  "Failed to accomplish the update! (errno = 3)"]
        assert logged(run, "log.cpp", "Failed to accomplish the update! (errno = 3)")


class TestNetworkInstall:
    NCQ = "/usr/vela/etc/rc.d/J30DisableNCQ.sh"

    @pytest.mark.parametrize("status", [0, 1])
    def test_disable_ncq_script_runs_by_path(self, make_appliance, make_patch, status):
        app = make_appliance(network_install=True)
        app.put_patch(make_patch())
        app.write(self.NCQ, textwrap.dedent(f"""\
            #!/bin/sh
            echo "$0|$#" > /tmp/ncq.ran
            exit {status}
        """), mode=0o755)
        run = app.run_updater("-a", "/", track_changes=False)
        # Started by path, no shell line: it sees its own path as $0 and no arguments.
        assert app.read_text("/tmp/ncq.ran") == f"{self.NCQ}|0\n"
        assert logged(run, "command_line.cpp", "Disable NCQ done") == (status == 0)

    def test_disable_ncq_script_without_shell_line(self, make_appliance, make_patch):
        # Read by the shell: a script without "#!" runs too, its path still its only argument.
        app = make_appliance(network_install=True)
        app.put_patch(make_patch())
        app.write(self.NCQ, 'echo "$0|$#" > /tmp/ncq.ran\n', mode=0o755)
        run = app.run_updater("-a", "/", track_changes=False)
        assert app.read_text("/tmp/ncq.ran") == f"{self.NCQ}|0\n"
        assert logged(run, "command_line.cpp", "Disable NCQ done")

    def test_long_disk_check_directory_is_not_cut_to_its_neighbour(self, make_appliance, make_patch):
        # Cut to 31 characters, this 41-character directory would be its neighbour.
        app = make_appliance(network_install=True)
        named = "/volume1/" + "p" * 22 + "-0123456789"
        neighbour = named[:31]
        for d in (named, neighbour):
            app.put_patch(make_patch(), d)
        run = app.run_updater("-d", named, patch_dir=named, track_changes=False)
        assert run.returncode == 255
        assert run.progress_raw == REJECTED
        assert logged(run, "command_line.cpp", "updater: value of option [d] longer than 31 characters")
        assert not [m for m in run.syslog.messages(LOG_ERR) if neighbour in m or "Upgrade from" in m]

    def test_ncq_script_only_in_network_install(self, app):
        app.write(self.NCQ, "#!/bin/sh\ntouch /tmp/ncq.ran\n", mode=0o755)
        try:
            run = app.run_updater("-k", "pre", track_changes=False)
            assert run.returncode == 0
            assert not app.exists("/tmp/ncq.ran")
            assert not logged(run, "command_line.cpp", "Disable NCQ done")
        finally:
            app.remove(self.NCQ)
