"""The analysis of an update (patch record, system-partition capacity, version gate, model identity,
volume space, the system on the root partition) and the root-partition mount, run inside the
simulated appliance against its real devices and mounts through the test program analyse_probe
(tests/system/programs), which calls one routine and prints its answer."""

import os
import re
import shutil
from dataclasses import dataclass

import pytest

from appliance import LOG_ERR, Appliance, Partition, SyslogView, Volume, build_dir, parse_kv
from analysis_support import patch_version

PROBE = "/usr/local/bin/analyse_probe"
# Off the volumes, so that their free space stays as the test set it.
PATCH_DIR = "/root/upd@te"
SYS_SENTENCE = ("System volume is insufficient to extract upgrade patch, please backup all files and "
                "restore to factory default.")
# A partition table whose partition 1 is large and partition 3 starts late.
ROOMY = {1: Partition(2048, 4980480), 2: Partition(4982528, 4194304), 3: Partition(9437184, 100000000)}


@dataclass
class Answer:
    result: int
    values: dict
    syslog: SyslogView

    def logged(self, source, text):
        """True when "<source>:<line> <text>" was logged at LOG_ERR."""
        line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
        return any(line.fullmatch(m) for m in self.syslog.messages(LOG_ERR))

    def logged_with(self, fragment):
        return [m for m in self.syslog.messages(LOG_ERR) if fragment in m]


def install_probe(app):
    src = os.path.join(build_dir(), "tests", "analyse_probe")
    if not os.path.isfile(src):
        raise FileNotFoundError(f"{src} is missing: build the tests first (or set UPDATER_BUILD_DIR)")
    os.makedirs(os.path.dirname(app.path(PROBE)), exist_ok=True)
    shutil.copy(src, app.path(PROBE))


def probe(app, op, arg):
    mark = app.syslog_mark()
    res = app.run([PROBE, op, str(arg)], check=True)
    values = parse_kv(res.stdout)
    return Answer(int(values["result"]), values, app.syslog(mark))


def root_left_mounted(app):
    return [m for m in app.mounts() if m.device in ("/dev/sda1", "/dev/md0") or m.point.startswith("/tmpRoot")]


def clear_reports(app):
    for path in ("/tmp/update.message", "/var/log/velaupdate.log"):
        app.remove(path)


@pytest.fixture
def probe_app(make_appliance):
    """Factory: an appliance with the probe program and a patch VERSION (overrides `patch`)."""

    def make(patch=None, **options):
        app = make_appliance(**options)
        install_probe(app)
        app.mkdir(PATCH_DIR)
        app.write(PATCH_DIR + "/VERSION", patch_version(patch))
        return app

    return make


@pytest.fixture(scope="module")
def shared():
    """One plain appliance for the cases that only change the partition table."""
    with Appliance(name="analyse") as app:
        install_probe(app)
        yield app


@pytest.fixture
def plain(shared):
    clear_reports(shared)
    shared.set_partitions("sda", ROOMY)
    return shared


def table(p1_sectors, p3_start, p3=True):
    t = {1: Partition(2048, p1_sectors), 2: Partition(2048 + p1_sectors, 4194304)}
    if p3:
        t[3] = Partition(p3_start, 100000000)
    return t


NOT_RESIZEABLE = "System Partition is not resizeable. (1333331)"


class TestSystemPartitionBySectors:
    """Without RAID the partition table decides: half the sectors of partition 1, or 361431 KiB
    for an old layout that can be grown."""

    @pytest.mark.parametrize("p1, p3, required, answer, capacity", [
        # Plain sizes: capacity is sectors / 2 (rounded down) against required + 10240.
        (620000, 9437184, 300000, 0, 310000),
        (620478, 9437184, 300000, 0, 310239),
        (620479, 9437184, 300000, 0, 310239),
        (620480, 9437184, 300000, 1, 310240),
        (620481, 9437184, 300000, 1, 310240),
        # The old sizes count as 361431 KiB when partition 3 starts after sector 1333331.
        (530082, 1333332, 351191, 1, 361431),
        (530082, 1333332, 351192, 0, 361431),
        (273042, 1333332, 351191, 1, 361431),
        (273042, 1333332, 351192, 0, 361431),
        # ... and as what they are when it starts at 1333331 or earlier.
        (530082, 1333331, 254801, 1, 265041),
        (530082, 1333331, 254802, 0, 265041),
        (273042, 1333331, 126281, 1, 136521),
        (273042, 1333331, 126282, 0, 136521),
        (530082, 2048, 254802, 0, 265041),
        # Only those two sizes exactly.
        (530081, 1333332, 254801, 0, 265040),
        (530083, 1333332, 254801, 1, 265041),
        (530083, 1333332, 254802, 0, 265041),
        (273043, 1333332, 126282, 0, 136521),
        (273041, 1333332, 126281, 0, 136520),
    ])
    def test_capacity(self, plain, p1, p3, required, answer, capacity):
        plain.set_partitions("sda", table(p1, p3))
        got = probe(plain, "sys-capacity", required)
        assert got.result == answer
        short = f"System Partition is not sufficient. ({capacity} < {required + 10240})"
        assert got.logged("capacity.cpp", short) == (answer == 0), got.syslog.messages()
        assert got.logged("capacity.cpp", NOT_RESIZEABLE) == (p3 == 1333331)
        # Partition 1, then partition 3 of /dev/sda.
        assert [c[1:] for c in plain.standin_calls("sfdisk")[-2:]] == [
            ["-l", "-uS", "-N1", "/dev/sda"], ["-l", "-uS", "-N3", "/dev/sda"]]

    @pytest.mark.parametrize("sectors, p3, answer", [
        (530082, 1333332, 1), (273042, 1333332, 1), (530082, 1333331, 0), (273042, 1333331, 0),
        (530082, 9437184, 1), (530081, 9437184, 0), (273043, 9437184, 0), (4980480, 9437184, 0),
    ])
    def test_resizable(self, plain, sectors, p3, answer):
        plain.set_partitions("sda", table(4980480, p3))
        got = probe(plain, "resizable", sectors)
        assert got.result == answer
        assert got.logged("capacity.cpp", NOT_RESIZEABLE) == (p3 == 1333331)

    @pytest.mark.parametrize("part, line", [
        (1, None), (1, "/dev/sda1 2048 4982527 4980480 fd"), (1, "/dev/sda1 2048 4982527 lots fd Linux"),
    ])
    def test_partition_1_unreadable(self, plain, part, line):
        t = dict(ROOMY)
        if line is None:
            del t[part]
        else:
            t[part] = Partition(0, 0, line=line)
        plain.set_partitions("sda", t)
        got = probe(plain, "sys-capacity", 0)
        assert got.result == 0
        assert got.logged("capacity.cpp", "RCPartitionConfigs(/dev/sda1) failed")

    @pytest.mark.parametrize("required, answer", [(254801, 1), (254802, 0)])
    def test_partition_3_unreadable_counts_the_old_size_as_it_is(self, plain, required, answer):
        plain.set_partitions("sda", table(530082, 0, p3=False))
        got = probe(plain, "sys-capacity", required)
        assert got.result == answer
        assert got.logged("capacity.cpp", "RCPartitionConfigs(/dev/sda3) failed")
        got = probe(plain, "resizable", 530082)
        assert got.result == 0


@pytest.mark.parametrize("op, size, answer", [
    ("sys-capacity", -1, 0), ("sys-capacity", -20000, 0), ("sys-capacity", 2 ** 63 - 1, 0),
    ("package", -1, -1), ("package", 2 ** 63 - 1, -1), ("package", -(2 ** 63), -1),
])
def test_nonsense_sizes_never_fit(plain, op, size, answer):
    assert probe(plain, op, size).result == answer


class TestSystemPartitionRaid:
    """With RAID support /dev/md0's size decides and the partition table is never asked."""

    @pytest.mark.parametrize("required, answer", [(300000, 1), (300001, 0)])
    def test_md0_size(self, probe_app, required, answer):
        app = probe_app(raid=True, root_size_kib=310240, partitions={"sda": {}})
        got = probe(app, "sys-capacity", required)
        assert got.result == answer
        assert got.logged("capacity.cpp",
                          f"System Partition is not sufficient. (310240 < {required + 10240})") == (answer == 0)
        assert app.standin_calls("sfdisk") == []

    def test_md0_missing(self, probe_app):
        app = probe_app(raid=True)
        app.remove("/dev/md0")
        got = probe(app, "sys-capacity", 0)
        assert got.result == 0
        assert got.logged("capacity.cpp", "Failed to open [/dev/md0]")
        assert app.standin_calls("sfdisk") == []

    def test_md0_not_a_block_device(self, probe_app):
        app = probe_app(raid=True)
        app.remove("/dev/md0")
        app.write("/dev/md0", b"\0" * (1 << 20))
        got = probe(app, "sys-capacity", 0)
        assert got.result == 0
        assert got.logged("capacity.cpp", "Failed to ioctl get size [BLKGETSIZE64]")


class TestVolumeSpace:
    """CheckPackageSize: some internal volume must have more than twice the package size free."""

    @pytest.mark.parametrize("package, passes", [(99998, True), (99999, True), (100000, False), (100001, False)])
    def test_boundary_to_the_kib(self, probe_app, package, passes):
        app = probe_app(volumes=[Volume("/volume1", free_kib=200000)])
        got = probe(app, "package", package)
        assert got.result == (0 if passes else -1)
        assert got.logged("analyse.cpp", "[CheckPackageSize] Find [1] internal volume, external volume "
                                                 "count= [0]")
        assert got.logged("analyse.cpp", f"CheckPackageSize, err={0 if passes else -1}")
        message = app.read_message()
        if passes:
            assert message is None
        else:
            need_mb = (2 * package >> 10) + 1
            assert message == {"extramsg": "Insufficient capacity for update. Please make sure the volume has "
                                           f"at least {need_mb}.00 MB available."}

    def test_sentence_names_need_in_mb(self, probe_app):
        app = probe_app()
        got = probe(app, "package", 1048576)
        assert got.result == -1
        assert app.read_message()["extramsg"] == ("Insufficient capacity for update. Please make sure the volume "
                                                  "has at least 2049.00 MB available.")

    def test_message_file_keeps_other_keys(self, probe_app):
        app = probe_app()
        app.write("/tmp/update.message", 'other="kept"\n')
        assert probe(app, "package", 1048576).result == -1
        assert app.read_message() == {"other": "kept", "extramsg": (
            "Insufficient capacity for update. Please make sure the volume has at least 2049.00 MB available.")}

    @pytest.mark.parametrize("volumes, result, find", [
        pytest.param([Volume("/volume1", free_kib=1000), Volume("/volume2", free_kib=200000)], 0,
                     "Find [2] internal volume, external volume count= [0]", id="second-internal"),
        pytest.param([Volume("/volumeUSB1/usbshare", free_kib=200000), Volume("/volume1", free_kib=1000),
                      Volume("/volume2", free_kib=200000)], 0,
                     "Find [3] internal volume, external volume count= [1]", id="external-first"),
        pytest.param([Volume("/volume1", free_kib=1000), Volume("/volumeUSB1/usbshare", free_kib=200000),
                      Volume("/volumeSATA1/satashare", free_kib=200000)], -1,
                     "Find [3] internal volume, external volume count= [2]", id="externals-do-not-count"),
        pytest.param([Volume("/volumeX1", free_kib=200000), Volume("/volume1", free_kib=1000)], -1,
                     "Find [2] internal volume, external volume count= [1]", id="x-volume-is-external"),
        pytest.param([Volume("/volumeUSB1/usbshare", free_kib=1000)], 0, None, id="only-external"),
        pytest.param([], 0, None, id="no-volumes"),
        # A read-only volume is not listed at all.
        pytest.param([Volume("/volume1", free_kib=1000, readonly=True)], 0, None, id="read-only-internal"),
        pytest.param([Volume("/volume1", free_kib=1000, readonly=True), Volume("/volume2", free_kib=1000)], -1,
                     "Find [1] internal volume, external volume count= [0]", id="read-only-not-counted"),
    ])
    def test_volume_layouts(self, probe_app, volumes, result, find):
        app = probe_app(volumes=volumes)
        got = probe(app, "package", 50000)
        assert got.result == result
        finds = [re.sub(r":\d+ ", ":N ", m, count=1) for m in got.logged_with("Find [")]
        assert finds == ([] if find is None else [f"analyse.cpp:N [CheckPackageSize] {find}"])
        assert (app.read_message() is None) == (result == 0)


class TestAnalyse:
    def test_passes_and_fills_the_patch_record(self, probe_app):
        app = probe_app({"extractsize": 300000, "packageextractsize": 1048576})
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == 0
        assert {k: got.values[k] for k in ("unique", "buildnumber", "extractsize", "packageextractsize")} == {
            "unique": "vela_x86_64_hx920+", "buildnumber": "7500", "extractsize": "300000",
            "packageextractsize": "1048576"}
        assert [m for _, m in app.read_update_log()] == ["Upgrade from version 6.2.7400 to version 6.2.7500"]
        # Build 7400 skips the volume check; outside network install the root partition is
        # left alone.
        assert got.logged_with("CheckPackageSize") == []
        assert not app.exists("/tmpRoot")
        assert app.read_message() is None

    @pytest.mark.parametrize("options, patch, result", [
        pytest.param({}, {"buildnumber": None}, 7, id="patch-record"),
        pytest.param({}, {"unique": None}, 9, id="patch-unique"),
        pytest.param({"version": {"buildnumber": None}}, {}, 6, id="system-record"),
        pytest.param({"velainfo": {"unique": None}}, {}, 8, id="system-unique"),
        pytest.param({}, {"buildnumber": 7400}, 10, id="not-newer"),
        pytest.param({"version": {"majorversion": "1"}}, {}, 13, id="major-1"),
        pytest.param({"version": {"buildnumber": "7320"}}, {}, 20, id="too-old"),
        pytest.param({}, {"unique": "vela_x86_64_hx210+"}, 12, id="other-model"),
    ])
    def test_refusal_numbers(self, probe_app, options, patch, result):
        app = probe_app(patch, **options)
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == result, got.syslog.messages()
        # The gate comes before the model identity: only a refusal after it leaves the
        # upgrade line.
        gate_passed = ["Upgrade from version 6.2.7400 to version 6.2.7500"] if result == 12 else []
        assert [m for _, m in app.read_update_log() or []] == gate_passed
        if result == 12:
            assert got.logged("analyse.cpp",
                              "Org Unique = [vela_x86_64_hx920+], New Unique=[vela_x86_64_hx210+]")
        if result == 20:
            assert app.read_message() == {"extramsg": "Please upgrade to KOS 6.0-7321 first."}

    def test_unreadable_patch_stops_before_the_partition_is_asked(self, probe_app):
        app = probe_app({"majorversion": None})
        assert probe(app, "analyse", PATCH_DIR).result == 7
        assert app.standin_calls("sfdisk") == []

    @pytest.mark.parametrize("raid", [False, True])
    def test_system_partition_too_small(self, probe_app, raid):
        # Too old a system as well: the capacity refusal comes first.
        options = dict(root_size_kib=310240) if raid else dict(partitions={"sda": table(620000, 9437184)})
        app = probe_app({"extractsize": 300001 if raid else 300000}, raid=raid, version={"buildnumber": "7000"},
                        **options)
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == 16
        assert app.read_message() == {"extramsg": SYS_SENTENCE}
        assert got.logged_with("orgBuildNumber") == [] and got.logged_with("orgKOSVersion") == []

    @pytest.mark.parametrize("build, network_install, result", [
        ("7277", True, 16),
        ("7278", True, 0),
        # Outside network install such an old system is stopped by the gate first.
        ("7277", False, 20),
    ])
    def test_volume_check_only_up_to_build_7277(self, probe_app, build, network_install, result):
        app = probe_app({"packageextractsize": 100000}, network_install=network_install,
                        version={"buildnumber": build}, volumes=[Volume("/volume1", free_kib=200000)])
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == result, got.syslog.messages()
        assert len(got.logged_with("CheckPackageSize, err=")) == (1 if result == 16 else 0)
        if result == 16:
            assert app.read_message()["extramsg"].endswith("at least 196.00 MB available.")
        assert root_left_mounted(app) == []


class TestNetworkInstall:
    """In network-install mode the system on the root partition is checked too, with a reinstall
    allowed, and the partition is unmounted on every way out."""

    @pytest.mark.parametrize("raid", [False, True])
    def test_readable_system_on_disk(self, probe_app, raid):
        app = probe_app(network_install=True, raid=raid, installed={"version": {"buildnumber": "7450"}})
        got = probe(app, "analyse", PATCH_DIR)
        assert got.values["network_install"] == "1"
        assert got.result == 0
        # Running system, then the system on the disk.
        assert [m for _, m in app.read_update_log()] == ["Upgrade from version 6.2.7400 to version 6.2.7500",
                                                         "Upgrade from version 6.2.7450 to version 6.2.7500"]
        assert root_left_mounted(app) == []

    @pytest.mark.parametrize("installed_build, result", [("7500", 0), ("7501", 10)])
    def test_system_on_disk_decides_too(self, probe_app, installed_build, result):
        app = probe_app(network_install=True, installed={"version": {"buildnumber": installed_build}})
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == result
        assert got.logged("gate.cpp", f"orgBuildNumber = {installed_build}, newBuildNumber=7500")
        assert root_left_mounted(app) == []

    @pytest.mark.parametrize("installed", [None, {"velainfo": {"unique": None}}, {"version": {"buildnumber": "0"}}])
    def test_unreadable_system_on_disk_passes(self, probe_app, installed):
        app = probe_app(network_install=True, installed=installed)
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == 0
        assert root_left_mounted(app) == []

    @pytest.mark.parametrize("how", ["no-device", "mount-point-is-a-file"])
    def test_root_partition_that_does_not_mount(self, probe_app, how):
        app = probe_app(network_install=True)
        if how == "no-device":
            app.remove("/dev/sda1")
        else:
            app.write("/tmpRoot", "not a directory\n")
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == 5
        assert got.logged("analyse.cpp", "fail to mount root partition at /tmpRoot")
        assert root_left_mounted(app) == []

    @pytest.mark.parametrize("patch, result", [({"unique": "vela_x86_64_hx210+"}, 12), ({"buildnumber": None}, 7),
                                               ({"extractsize": 10 ** 9}, 16)])
    def test_early_refusal_still_unmounts(self, probe_app, patch, result):
        app = probe_app(patch, network_install=True)
        app.run(["/bin/mkdir", "/tmpRoot"], check=True)
        app.run(["/bin/mount", "/dev/sda1", "/tmpRoot"], check=True)
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == result
        assert root_left_mounted(app) == []

    def test_root_partition_already_mounted(self, probe_app):
        app = probe_app(network_install=True, installed={"version": {"buildnumber": "7600"}})
        app.run(["/bin/mkdir", "/tmpRoot"], check=True)
        app.run(["/bin/mount", "/dev/sda1", "/tmpRoot"], check=True)
        got = probe(app, "analyse", PATCH_DIR)
        assert got.result == 10
        assert got.logged("root_mount.cpp", "already mounted. dev=/dev/sda1, path=/tmpRoot")
        assert root_left_mounted(app) == []


class TestRootMount:
    def test_mount_twice_mounts_once(self, plain):
        try:
            first = probe(plain, "mount", "/dev/sda1")
            second = probe(plain, "mount", "/dev/sda1")
            assert (first.result, second.result) == (0, 0)
            assert not first.logged_with("already mounted")
            assert second.logged("root_mount.cpp", "already mounted. dev=/dev/sda1, path=/tmpRoot")
            assert [m.device for m in plain.mounts() if m.point == "/tmpRoot"] == ["/dev/sda1"]
            assert plain.exists("/tmpRoot/etc.defaults/VERSION")
        finally:
            plain.run(["/bin/umount", "-R", "/tmpRoot"])

    @pytest.mark.parametrize("op, arg", [
        ("mount", "/dev/sda1;touch /tmp/injected"),
        ("mount", "$(touch /tmp/injected)"),
        ("umount", "/tmpRoot;touch /tmp/injected"),
        ("umount", "`touch /tmp/injected`"),
    ])
    def test_values_are_never_shell_text(self, plain, op, arg):
        got = probe(plain, op, arg)
        assert got.result != 0
        assert not plain.exists("/tmp/injected")
        if op == "mount":
            assert got.logged("root_mount.cpp",
                              f"mount root partition failed. devPath={arg}, path=/tmpRoot")

    @pytest.mark.parametrize("network_install, status", [(False, 1), (True, 32)])
    def test_umount_reports_the_exit_status(self, probe_app, network_install, status):
        # umount's own status for "not mounted" (-R and -f differ).
        app = probe_app(network_install=network_install)
        app.mkdir("/tmpRoot")
        assert probe(app, "umount", "/tmpRoot").result == status

    @pytest.mark.parametrize("network_install, gone", [(False, True), (True, False)])
    def test_umount_is_recursive_on_a_running_system_and_forced_in_network_install(
            self, probe_app, network_install, gone):
        app = probe_app(network_install=network_install)
        app.run(["/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && mkdir -p /tmpRoot/mnt && "
                                  "mount -t tmpfs inner /tmpRoot/mnt"], check=True)
        got = probe(app, "umount", "/tmpRoot")
        assert (got.result == 0) == gone
        assert (root_left_mounted(app) == []) == gone
