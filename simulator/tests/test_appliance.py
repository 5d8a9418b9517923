"""Tests of the simulated appliance itself (not of the updater)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from appliance import (GENERATIONS, LOG_ERR, LOG_INFO, MODELS, Appliance, ApplianceError, Partition, Volume,
                       bound_loops, build_dir, model_options)
from appliance.checksum import parse_manifest, posix_cksum, sample_sum

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def py(app, code, **kw):
    """Run Python code inside the appliance (the appliance's /usr/bin/python3)."""
    return app.run(["/usr/bin/python3", "-c", textwrap.dedent(code)], **kw)


def loops_of(workdir):
    return {n: b for n, b in bound_loops().items() if b.startswith(workdir + "/")}


MOUNT_AS_UPDATER = """
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    dev, where = sys.argv[1], "/tmp/bootmnt"
    os.makedirs(where, exist_ok=True)
    # what the updater does: mount(2) with type "ext2" and MS_SILENT only
    if libc.mount(dev.encode(), where.encode(), b"ext2", 0x8000, None) != 0:
        sys.exit("mount failed: errno %d" % ctypes.get_errno())
    for top, dirs, files in os.walk(where):
        for f in files:
            print(os.path.relpath(os.path.join(top, f), where))
    with open("/proc/mounts") as m:
        print("MOUNTED", [l for l in m if " /tmp/bootmnt " in l][0].split()[:3])
    sys.exit(libc.umount2(where.encode(), 0))
"""


class TestBootDevices:
    def test_each_boot_device_mounts_as_ext2_at_bootmnt(self, appliance):
        expected = {
            "/dev/velaboot1": {"boot/grub/stage2", "boot/grub/grub.conf", "boot/grub/checksum.vela", "GRUB_VER",
                               "zImage", "rd.gz", "checksum.vela"},
            "/dev/velaboot2": {"zImage", "rd.gz", "vendor", "grub_cksum.vela", "checksum.vela"},
        }
        for dev, files in expected.items():
            res = appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(MOUNT_AS_UPDATER), dev])
            assert res.returncode == 0, res.stderr
            lines = res.stdout.splitlines()
            assert lines[-1] == f"MOUNTED {[dev, '/tmp/bootmnt', 'ext2']}"
            assert set(lines[:-1]) == files
        # unmounted again, nothing left in the mount table
        assert "/tmp/bootmnt" not in appliance.read_text("/proc/self/mounts")

    def test_device_manifests_agree_with_the_appliance_cksum(self, appliance):
        for dev, manifests in (("velaboot1", ("", "boot/grub")), ("velaboot2", ("",))):
            with appliance.mounted_device(dev) as top:
                for sub in manifests:
                    directory = os.path.join(top, sub)
                    entries = parse_manifest(open(os.path.join(directory, "checksum.vela")).read())
                    assert entries
                    for e in entries:
                        path = os.path.join(directory, e.name)
                        assert (int(e.checksum), e.size) == posix_cksum(path)
                        assert sample_sum(path, e.position).sum == e.sample
        # and the stand-in cksum inside the appliance prints the same checksum and size
        with appliance.mounted_device("velaboot2") as top:
            first = parse_manifest(open(os.path.join(top, "checksum.vela")).read())
        res = appliance.run(["sh", "-c", 'mkdir -p /tmp/b && mount -t ext2 -o ro /dev/velaboot2 /tmp/b && '
                             'cd /tmp/b && /usr/bin/cksum -o 3 "$1"; s=$?; cd /; umount /tmp/b; exit $s',
                             "sh", first[0].name])
        assert res.returncode == 0, res.stderr
        assert res.stdout.split() == [first[0].checksum, str(first[0].size), first[0].name]

    @pytest.mark.appliance(boot2_files={"vendor": None, "hda1.tgz": 3000}, boot1_files={"GRUB_VER": None})
    def test_device_content_follows_the_options(self, appliance):
        boot = appliance.device_files("velaboot2")
        assert "vendor" not in boot and len(boot["hda1.tgz"]) == 3000
        assert {e.name for e in parse_manifest(boot["checksum.vela"].decode())} == {
            "zImage", "rd.gz", "grub_cksum.vela", "hda1.tgz"}
        assert "GRUB_VER" not in appliance.device_files("velaboot1")

    def test_device_written_from_the_host_side_is_seen_inside(self, appliance):
        with appliance.mounted_device("/dev/velaboot1", writable=True) as top:
            with open(os.path.join(top, "GRUB_VER"), "w") as f:
                f.write('GRUB_VERSION="77"\n')
        res = appliance.run(["sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/velaboot1 /tmp/bootmnt && "
                             "cat /tmp/bootmnt/GRUB_VER; umount /tmp/bootmnt"])
        assert res.stdout == 'GRUB_VERSION="77"\n'
        assert appliance.device_files("velaboot1")["GRUB_VER"] == b'GRUB_VERSION="77"\n'


class TestInstallFlag:
    WRITE = """
        import os, sys
        fd = os.open("/proc/sys/kernel/vela_install_flag", os.O_RDWR)
        n = os.write(fd, sys.argv[1].encode())
        os.close(fd)
        print(n)
    """

    def test_one_byte_writes_are_recorded_in_order(self, appliance):
        for byte in "1010":
            res = appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(self.WRITE), byte])
            assert (res.returncode, res.stdout) == (0, "1\n")
        assert appliance.install_flag_writes() == "1010"
        mark = appliance.flag_mark()
        appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(self.WRITE), "1"])
        appliance.run(["sh", "-c", "printf 0 > /proc/sys/kernel/vela_install_flag"])
        assert appliance.install_flag_writes(mark) == "10"
        assert appliance.install_flag_writes() == "101010"

    def test_writes_of_a_process_still_running_are_collected(self, appliance):
        # A writer that keeps the file open: what it wrote is there once sync returns.
        code = """
            import os, sys, time
            fd = os.open("/proc/sys/kernel/vela_install_flag", os.O_RDWR)
            os.write(fd, b"1"); sys.stdout.write("w\\n"); sys.stdout.flush()
            time.sleep(30)
        """
        proc = subprocess.Popen(appliance.command(["/usr/bin/python3", "-c", textwrap.dedent(code)]),
                                stdout=subprocess.PIPE, text=True, env=appliance.environment())
        try:
            assert proc.stdout.readline() == "w\n"
            assert appliance.install_flag_writes() == "1"
        finally:
            proc.kill()
            proc.wait()


class TestProgressRecorder:
    BURST = "/usr/local/bin/progress_burst"
    LETTERS = "APCRS"

    @pytest.fixture
    def app(self, appliance):
        src = os.path.join(build_dir(), "tests", "progress_burst")
        if not os.path.isfile(src):
            pytest.fail(f"{src} is missing: build the progress_burst target first")
        os.makedirs(os.path.dirname(appliance.path(self.BURST)), exist_ok=True)
        shutil.copy(src, appliance.path(self.BURST))
        appliance.mkdir("/volume1/upd@te")
        shutil.copy(os.path.join(build_dir(), "updater"), appliance.path("/volume1/upd@te/updater"))
        return appliance

    def expected(self, count):
        return [f"{self.LETTERS[i % 5]}:{min(i % 211 - 105, 100)}" for i in range(count)]

    def test_every_record_of_a_fast_writer_is_kept_in_order(self, app):
        # The real writer, back to back: many records fall within one millisecond.
        mark = app.progress_mark()
        res = app.run([self.BURST, "3000"], check=True)
        assert res.stdout == "dropped=0\n"
        records = app.progress_records(mark)
        assert len(records) == 3000
        assert records == self.expected(3000)
        assert app.read_text("/tmp/update.progress").startswith(records[-1] + ":")
        times = [t for t, _ in app.progress_timeline(mark)]
        assert [r for _, r in app.progress_timeline(mark)] == records
        assert times == sorted(times) and len(times) == 3000
        # A later mark sees only later records, each with the time it was written.
        mark = app.progress_mark()
        t0 = time.time()
        app.run([self.BURST, "2"], check=True)
        timeline = app.progress_timeline(mark)
        assert [r for _, r in timeline] == ["A:-105", "P:-104"]
        assert t0 <= timeline[0][0] <= timeline[1][0] <= time.time()

    def test_run_updater_lists_the_records_of_its_own_run(self, app):
        first = app.run_updater("-k", "bad", track_changes=False)
        assert first.returncode == 255
        assert first.progress_records == ["A:-21"]
        second = app.run_updater("-h", track_changes=False)
        assert second.progress_records == []
        assert app.progress_records() == ["A:-21"]

    def test_file_content_after_each_record_and_records_from_the_host(self, app):
        mark = app.progress_mark()
        app.write("/tmp/update.progress", "C:100:" + " " * 20)  # a write from outside is a record too
        run = app.run_updater("-k", "bad", track_changes=False)
        # The shorter record leaves the older tail; the record is taken up to its second colon.
        assert run.progress_writes == ["A:-21:" + " " * 20]
        assert run.progress_records == ["A:-21"]
        assert app.progress_records(mark) == ["C:100", "A:-21"]
        app.write("/tmp/update.progress", "no record")
        assert app.progress_records(mark)[2:] == ["no record"]

    def test_a_record_the_writer_could_not_lock_is_not_recorded(self, app):
        app.write("/tmp/update.progress", "P:60:      ")
        holder = subprocess.Popen(app.command(["/usr/bin/python3", "-c", textwrap.dedent("""
            import fcntl, sys
            f = open("/tmp/update.progress", "r+")
            fcntl.flock(f, fcntl.LOCK_EX)
            print("locked", flush=True)
            sys.stdin.read()
        """)]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=app.environment(), text=True)
        mark = app.progress_mark()
        try:
            assert holder.stdout.readline() == "locked\n"
            res = app.run([self.BURST, "3"], check=True)
            # Opened for writing and closed again without a write: nothing to record.
            assert res.stdout == "dropped=3\n"
            assert app.progress_records(mark) == []
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        for _ in range(20):  # readers add nothing either
            assert app.read_text("/tmp/update.progress") == "P:60:      "
        app.run([self.BURST, "1"], check=True)
        assert app.progress_records(mark) == ["A:-105"]

    def test_other_files_in_tmp_are_not_recorded(self, app):
        mark = app.progress_mark()
        app.run(["sh", "-c", "echo x > /tmp/update.message; mkfifo /tmp/fifo; echo y > /tmp/other"], check=True)
        app.run(["sh", "-c", "cat /tmp/other; : < /tmp/update.message"], check=True)
        assert app.progress_records(mark) == []


class TestPlatformFiles:
    @pytest.mark.parametrize("model", ["HX210+-j\n", "HX420rx+\n", "HX920+"])
    def test_hw_version_reads_back_as_set(self, appliance, model):
        appliance.set_model(model)
        assert appliance.run(["cat", "/proc/sys/kernel/vela_hw_version"]).stdout == model

    @pytest.mark.appliance(model="HX210+-j\n")
    def test_hw_version_from_the_options(self, appliance):
        assert appliance.run(["cat", "/proc/sys/kernel/vela_hw_version"]).stdout == "HX210+-j\n"

    def test_a_known_model_as_a_whole(self, make_appliance):
        # Hardware version, identity and boot partition sizes from the table of known models.
        model = MODELS["HX420rx+"]
        app = make_appliance(**model_options("HX420rx+-j"))
        assert app.read_text("/proc/sys/kernel/vela_hw_version") == "HX420rx+-j\n"
        assert 'unique="vela_x86_64_hx420rx+"' in app.read_text("/etc.defaults/velainfo.conf").splitlines()
        for name, kib in (("velaboot1", model.factory_kib), ("velaboot2", model.boot_kib)):
            assert os.path.getsize(app.device(name).image) == kib * 1024
        with pytest.raises(KeyError, match=r"unknown model 'HX9200' \(known models: HX920\+, HX210\+, HX420rx\+\)"):
            model_options("HX9200")

    def test_other_kernel_entries_still_readable(self, appliance):
        res = appliance.run(["cat", "/proc/sys/kernel/ostype", "/proc/sys/kernel/random/boot_id"])
        assert res.returncode == 0 and res.stdout.startswith("Linux\n")

    @pytest.mark.parametrize("size", [0, 1, 3, 4, 5, 4097, 70001])
    def test_cksum_o3_prints_the_posix_crc_size_and_name(self, appliance, size):
        appliance.write("/tmp/data.bin", os.urandom(size))
        res = appliance.run(["/usr/bin/cksum", "-o", "3", "data.bin"], cwd="/tmp")
        crc, n = posix_cksum(appliance.path("/tmp/data.bin"))
        assert (res.returncode, res.stdout) == (0, f"{crc} {n} data.bin\n")
        gnu = appliance.run(["/usr/lib/appliance/gnu-cksum", "data.bin"], cwd="/tmp")
        assert gnu.stdout == res.stdout
        assert appliance.standin_calls("cksum")[-1] == ["cksum", "-o", "3", "data.bin"]

    @pytest.mark.parametrize("args", [["-o", "1", "/etc/hostname"], ["-o"], ["-o", "3", "/no/such/file"]])
    def test_cksum_refuses_other_algorithms_and_missing_files(self, appliance, args):
        res = appliance.run(["/usr/bin/cksum", *args])
        assert res.returncode != 0 and res.stdout == ""

    def test_sfdisk_reports_the_partition_the_test_set(self, appliance):
        appliance.set_partitions("sda", {1: Partition(2048, 530082, 0x83), 3: Partition(1333332, 8000000, 0xFD),
                                         4: Partition(0, 0, 0, line="/dev/sda4 1 2 3")})
        cases = [
            (["-l", "-uS", "-N1", "/dev/sda"], 0, ["/dev/sda1", "2048", "532129", "530082", "83", "Linux"]),
            (["-l", "-uS", "-N3", "/dev/sda"], 0,
             ["/dev/sda3", "1333332", "9333331", "8000000", "fd", "Linux", "raid", "autodetect"]),
            (["-l", "-uS", "-N4", "/dev/sda"], 0, ["/dev/sda4", "1", "2", "3"]),
            (["-l", "-uS", "-N2", "/dev/sda"], 1, []),
            (["-l", "-uS", "-N1", "/dev/sdb"], 1, []),
            (["-l", "-N1", "/dev/sda"], 1, []),
            (["-l", "-uS", "-N1", "sda"], 1, []),
        ]
        for args, status, words in cases:
            res = appliance.run(["/sbin/sfdisk", *args])
            assert (res.returncode, res.stdout.split()) == (status, words), args
            if status == 0:
                assert res.stdout.count("\n") == 1
        assert appliance.standin_calls("sfdisk")[0] == ["sfdisk", "-l", "-uS", "-N1", "/dev/sda"]


class TestSyslog:
    def test_messages_are_recorded_with_priority_ident_and_exact_text(self, appliance):
        mark = appliance.syslog_mark()
        code = r"""
            import ctypes, syslog
            ctypes.CDLL(None).syslog(3, b"%s", b"no openlog: ident is the program name")
            syslog.openlog("updater", syslog.LOG_PID)
            syslog.syslog(syslog.LOG_ERR, "updater.c:123 fail to mount root partition at /tmpRoot")
            syslog.syslog(syslog.LOG_INFO, "updater.c:9 failed to update factory partition, retry 2")
            syslog.syslog(syslog.LOG_ERR, "VELABootSemGet fail\n")
            syslog.syslog(syslog.LOG_DEBUG, "100% " + "x" * 3000)
        """
        res = py(appliance, code)
        assert res.returncode == 0, res.stderr
        records = appliance.syslog(mark)
        assert [(r.severity, r.message) for r in records] == [
            (LOG_ERR, "no openlog: ident is the program name"),
            (LOG_ERR, "updater.c:123 fail to mount root partition at /tmpRoot"),
            (LOG_INFO, "updater.c:9 failed to update factory partition, retry 2"),
            (LOG_ERR, "VELABootSemGet fail\n"),
            (7, "100% " + "x" * 3000),
        ]
        assert records[0].ident == "python3" and records[0].pid is None
        assert {r.ident for r in records[1:]} == {"updater"} and records[1].pid > 0
        assert records[1].facility == 1  # LOG_USER, glibc's default
        assert records.errors()[1] == "updater.c:123 fail to mount root partition at /tmpRoot"

    def test_two_appliances_have_separate_logs(self, make_appliance):
        a, b = make_appliance(), make_appliance()
        py(a, 'import syslog; syslog.syslog(syslog.LOG_ERR, "only in a")')
        assert a.syslog().messages() == ["only in a"]
        assert b.syslog().messages() == []


class TestVolumes:
    @pytest.mark.appliance(volumes=[Volume("/volume1", size_mib=300), Volume("/volume2", size_mib=32),
                                    Volume("/volumeUSB1/usbshare", size_mib=16, fstype="tmpfs")])
    @pytest.mark.parametrize("mount,kib", [("/volume1", 1), ("/volume1", 10239), ("/volume1", 10240),
                                           ("/volume1", 123457), ("/volume1", 250001), ("/volume2", 20000),
                                           ("/volume1", 0), ("/volumeUSB1/usbshare", 4096),
                                           ("/volumeUSB1/usbshare", 12)])
    def test_free_space_is_exact_to_the_kib(self, appliance, mount, kib):
        appliance.set_free_space(mount, kib)
        code = """
            import os, sys
            s = os.statvfs(sys.argv[1])
            print(s.f_bavail * s.f_bsize >> 10)
        """
        res = appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(code), mount])
        assert res.stdout == f"{kib}\n"
        # and it can move both ways
        for other in (kib + 3 * 4, max(kib - 4, 0)):
            appliance.set_free_space(mount, other)
            assert appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(code), mount]).stdout == f"{other}\n"

    @pytest.mark.appliance(volumes=[Volume("/volume1", size_mib=64, free_kib=40000),
                                    Volume("/volumeSATA1/satashare", size_mib=16, free_kib=777)])
    def test_free_space_from_the_options_and_mount_table(self, appliance):
        assert appliance.free_kib("/volume1") == 40000
        assert appliance.free_kib("/volumeSATA1/satashare") == 777
        mounts = appliance.run(["cat", "/proc/mounts"]).stdout
        assert re.search(r"^/dev/md2 /volume1 ext4 rw[, ]", mounts, re.M)
        assert re.search(r"^/dev/sata1p1 /volumeSATA1/satashare ext4 rw[, ]", mounts, re.M)

    def test_free_space_beyond_capacity_is_refused(self, appliance):
        with pytest.raises(ApplianceError):
            appliance.set_free_space("/volume1", 10 * 1024 * 1024)

    def test_tmpfs_free_space_must_be_whole_pages(self, make_appliance):
        app = make_appliance(volumes=[Volume("/volumeUSB1/usbshare", size_mib=8, fstype="tmpfs")])
        with pytest.raises(ApplianceError):
            app.set_free_space("/volumeUSB1/usbshare", 4097)

    @pytest.mark.appliance(volumes=[Volume("/volume1"), Volume("/volume2", size_mib=32, readonly=True)])
    def test_read_only_volume(self, appliance):
        mounts = appliance.run(["cat", "/proc/mounts"]).stdout
        assert re.search(r"^/dev/md3 /volume2 ext4 ro[, ]", mounts, re.M)
        assert re.search(r"^/dev/md2 /volume1 ext4 rw[, ]", mounts, re.M)
        res = appliance.run(["sh", "-c", "echo x > /volume2/f"])
        assert res.returncode != 0 and "Read-only file system" in res.stderr
        assert appliance.run(["sh", "-c", "echo x > /volume1/f"]).returncode == 0
        appliance.remount("/volume2", readonly=False)
        assert appliance.run(["sh", "-c", "echo x > /volume2/f"]).returncode == 0
        appliance.remount("/volume1", readonly=True)
        assert appliance.run(["sh", "-c", "echo y > /volume1/f"]).returncode != 0

    def test_volume_added_later_is_mounted_and_sized(self, appliance):
        appliance.add_volume(Volume("/volume3", size_mib=16, free_kib=5000))
        assert appliance.free_kib("/volume3") == 5000
        assert " /volume3 ext4 " in appliance.run(["cat", "/proc/mounts"]).stdout


class TestRootPartition:
    @pytest.mark.appliance(installed={"version": {"buildnumber": "7001", "majorversion": "5"}})
    def test_root_partition_holds_the_installed_system(self, appliance):
        assert not appliance.exists("/dev/md0")
        res = appliance.run(["sh", "-c", "mkdir -p /tmpRoot && /bin/mount /dev/sda1 /tmpRoot && "
                             "cat /tmpRoot/etc.defaults/VERSION /tmpRoot/etc.defaults/velainfo.conf && "
                             "/bin/umount -R /tmpRoot"])
        assert res.returncode == 0, res.stderr
        assert 'buildnumber="7001"' in res.stdout and 'majorversion="5"' in res.stdout
        assert 'unique="vela_x86_64_hx920+"' in res.stdout
        # the running system keeps its own version
        assert 'buildnumber="7400"' in appliance.read_text("/etc.defaults/VERSION")

    @pytest.mark.appliance(raid=True, root_size_kib=1234567, installed=None)
    def test_raid_model_root_device_size_and_empty_system(self, appliance):
        code = """
            import fcntl, os, struct
            fd = os.open("/dev/md0", os.O_RDONLY)
            print(struct.unpack("Q", fcntl.ioctl(fd, 0x80081272, bytes(8)))[0])  # BLKGETSIZE64
        """
        assert py(appliance, code).stdout == f"{1234567 * 1024}\n"
        assert not appliance.exists("/dev/sda1")
        assert 'supportraid="yes"' in appliance.read_text("/etc.defaults/velainfo.conf")
        res = appliance.run(["sh", "-c", "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && ls -A /tmpRoot; "
                             "umount /tmpRoot"])
        assert res.stdout.split() == ["lost+found"]


class TestSystemSetup:
    @pytest.mark.parametrize("network_install", [False, True])
    def test_initrd_chooses_the_mode(self, make_appliance, network_install):
        app = make_appliance(network_install=network_install)
        assert app.run(["test", "-e", "/initrd"]).returncode == (1 if network_install else 0)

    def test_setup_helpers_write_the_system_files(self, appliance):
        appliance.write_version({"majorversion": "5", "buildnumber": "5565"})
        appliance.write_velainfo(raw="unique=vela_x86_64_hx210+\nsupport_ha=yes\n")
        appliance.write_local_velainfo({"runha": "yes"})
        appliance.write_service_cfg("pgsql", {"name": "pgsql", "custom": ["kos-upgrade"]}, layer="override")
        appliance.enable_package("AudioStation")
        appliance.set_ha(running=False, active=True)
        appliance.set_dual_head(True)
        res = appliance.run(["sh", "-c", "cat /etc.defaults/VERSION /etc.defaults/velainfo.conf /etc/velainfo.conf;"
                             "ls /var/packages/AudioStation /tmp; "
                             "cat /usr/vela/etc/velaservice.override/pgsql.cfg"])
        out = res.stdout
        assert out.startswith('majorversion="5"\nbuildnumber="5565"\nunique=vela_x86_64_hx210+\nsupport_ha=yes\n'
                              'runha="yes"\n')
        assert set(appliance.listdir("/tmp")) >= {".ha.not.running", "ha_role_active", ".dualhead"}
        assert json.loads(appliance.read_text("/usr/vela/etc/velaservice.override/pgsql.cfg"))["custom"] == [
            "kos-upgrade"]
        assert appliance.exists("/var/packages/AudioStation/enabled")


class TestGenerations:
    def test_unknown_generation_is_refused_before_anything_is_made(self):
        with pytest.raises(ApplianceError, match="unknown appliance generation 'ancient'"):
            Appliance(generation="ancient")

    def test_every_generation_is_described(self):
        assert "current" in GENERATIONS and "legacy" in GENERATIONS
        assert all(isinstance(d, str) and d for d in GENERATIONS.values())

    def test_legacy_xz_refuses_the_threaded_memory_option_and_decodes_without_it(self, make_appliance):
        app = make_appliance(generation="legacy")
        packed = subprocess.run(["/usr/bin/xz", "-c"], input=b"old tools\n", capture_output=True, check=True).stdout
        app.write("/tmp/a.xz", packed)
        refused = app.run(["/usr/bin/xz", "-cd", "-T0", "--memlimit-mt-decompress=33554432", "--", "/tmp/a.xz"])
        assert (refused.returncode, refused.stdout) == (1, "")
        assert refused.stderr == ("/usr/bin/xz: unrecognized option '--memlimit-mt-decompress=33554432'\n"
                                  "/usr/bin/xz: Try `/usr/bin/xz --help' for more information.\n")
        plain = app.run(["/usr/bin/xz", "-cd", "-T0", "--", "/tmp/a.xz"])
        assert (plain.returncode, plain.stdout) == (0, "old tools\n")
        assert app.run(["/usr/bin/xz", "--version"]).stdout.startswith("xz (XZ Utils) 5.2.")
        assert [c[-1] for c in app.standin_calls("xz")] == ["/tmp/a.xz", "/tmp/a.xz", "--version"]

    def test_current_xz_is_the_hosts(self, appliance):
        host = subprocess.run(["/usr/bin/xz", "--version"], capture_output=True, text=True, check=True).stdout
        assert appliance.run(["/usr/bin/xz", "--version"]).stdout == host
        assert appliance.standin_calls("xz") == []


class TestIsolation:
    def test_writes_stay_inside_the_appliance(self, make_appliance):
        name = f"appliance-probe-{os.getpid()}-{time.monotonic_ns()}"
        app = make_appliance()
        res = app.run(["sh", "-c", f"echo inside > /etc/{name} && echo t > /tmp/{name} && echo v > /var/{name} && "
                       f"rm /etc/hostname && cat /etc/{name}"])
        assert (res.returncode, res.stdout) == (0, "inside\n")
        for d in ("/etc", "/tmp", "/var"):
            assert not os.path.exists(f"{d}/{name}")
        assert os.path.exists("/etc/hostname")
        changes = app.changes({})
        assert f"/etc/{name}" in changes.added and "/etc/hostname" in changes.removed
        app.stop()
        for d in ("/etc", "/tmp", "/var"):
            assert not os.path.exists(f"{d}/{name}")

    def test_fresh_tmp_run_and_a_private_dev(self, appliance):
        assert appliance.listdir("/tmp") == []
        assert set(appliance.listdir("/run")) <= {"appliance", "mount"}  # stand-in logs, mount(8)'s utab
        assert set(appliance.listdir("/dev")) == {
            "fd", "full", "log", "null", "ptmx", "pts", "random", "shm", "stderr", "stdin", "stdout", "tty",
            "urandom", "zero", "velaboot1", "velaboot2", "sda1", "md2"}
        assert appliance.run(["ls", "/dev/vda"]).returncode != 0  # the host's disk is not there

    @pytest.mark.parametrize("key", [0x9335808, 466528270])
    def test_boot_lock_semaphore_is_private(self, make_appliance, key):
        def host_has():
            with open("/proc/sysvipc/sem") as f:
                return any(line.split()[0] == str(key) for line in f.readlines()[1:])

        before = host_has()
        a, b = make_appliance(), make_appliance()
        code = f"""
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            print(libc.semget({key}, 1, 0o1000 | 0o2000 | 0o666) >= 0)  # IPC_CREAT | IPC_EXCL
        """
        assert py(a, code).stdout == "True\n"
        assert f"0x{key:08x}" in a.run(["ipcs", "-s"]).stdout
        assert f"0x{key:08x}" not in b.run(["ipcs", "-s"]).stdout
        assert py(b, code).stdout == "True\n"  # b can create its own
        assert host_has() == before


class TestMountsAndProc:
    """What is mounted, and /proc, as the appliance's own processes see them: read from the host
    path, procfs would describe the harness process instead."""

    def test_mounts_lists_the_appliance_mount_table(self, appliance):
        mounts = appliance.mounts()
        by_point = {m.point: m for m in mounts}
        assert by_point["/volume1"].device == "/dev/md2" and by_point["/volume1"].fstype == "ext4"
        assert "rw" in by_point["/volume1"].options
        assert by_point["/"].fstype == "overlay" and by_point["/proc"].fstype == "proc"
        assert not any(m.point.startswith(appliance.root) for m in mounts)  # the chroot's view, not init's
        assert appliance.is_mounted("/volume1") and appliance.is_mounted("/volume1/")
        assert not appliance.is_mounted("/tmp/bootmnt") and not appliance.is_mounted("/volume")

    def test_a_mount_made_inside_shows_until_it_is_undone(self, appliance):
        res = appliance.run(["sh", "-c", 'mkdir -p "/tmp/boot mnt" && mount -t ext2 /dev/velaboot2 "/tmp/boot mnt"'])
        assert res.returncode == 0, res.stderr
        assert appliance.is_mounted("/tmp/boot mnt")  # the kernel writes the blank as \040
        entry = [m for m in appliance.mounts() if m.point == "/tmp/boot mnt"]
        assert [(m.device, m.fstype) for m in entry] == [("/dev/velaboot2", "ext2")]
        appliance.umount("/tmp/boot mnt")
        assert not appliance.is_mounted("/tmp/boot mnt")

    @pytest.mark.parametrize("path", ["/proc/mounts", "/proc/self/mounts", "/proc/self/mountinfo"])
    def test_proc_files_are_read_inside(self, appliance, path):
        text = appliance.read_text(path)
        assert " /volume1 " in text  # the host has no /volume1 in its table
        assert appliance.read_bytes(path) == appliance.run(["cat", path]).stdout.encode()
        assert appliance.exists(path)

    def test_proc_names_exist_as_inside(self, appliance):
        assert appliance.exists("/proc/sys/kernel/vela_hw_version")  # the appliance's own tmpfs
        assert appliance.read_text("/proc/sys/kernel/vela_hw_version") == appliance.model
        assert not appliance.exists("/proc/no-such-entry")
        with pytest.raises(FileNotFoundError):
            appliance.read_text("/proc/no-such-entry")

    def test_meminfo_of_a_small_machine_only_inside(self, appliance):
        def inside():
            return appliance.run(["cat", "/proc/meminfo"], check=True).stdout

        def bound_here(mountinfo):
            return [line for line in mountinfo.splitlines() if line.split()[4] == "/proc/meminfo"]

        kernel = inside()
        assert re.search(r"^MemAvailable: +\d+ kB$", kernel, re.M)
        appliance.set_meminfo(available_kib=262144, total_kib=1048576)
        text = inside()
        assert re.search(r"^MemTotal: +1048576 kB$", text, re.M), text
        assert re.findall(r"^MemAvailable:.*$", text, re.M) == ["MemAvailable:     262144 kB"]
        assert re.fullmatch(r"(\S+: +\d+( kB)?\n)+", text), text  # the kernel's layout, line by line
        with open("/proc/self/mountinfo") as f:
            assert not bound_here(f.read())  # the host's /proc is untouched
        # Each change replaces the previous file: one mount, never a stack of them.
        appliance.set_meminfo(available_kib=None, total_kib=1048576)
        text = inside()
        assert "MemTotal:" in text and "MemAvailable" not in text
        appliance.set_meminfo(raw="")
        assert inside() == ""
        assert len(bound_here(appliance.read_text("/proc/self/mountinfo"))) == 1
        appliance.restore_meminfo()
        assert not bound_here(appliance.read_text("/proc/self/mountinfo"))
        assert "MemAvailable:" in inside() and "VmallocTotal:" in inside()

    def test_links_resolve_inside_the_appliance_root(self, appliance):
        appliance.write("/etc.defaults/VERSION", 'buildnumber="4242"\n')
        os.symlink("/etc.defaults/VERSION", appliance.path("/etc/version-link"))
        os.symlink("../proc/self/mounts", appliance.path("/etc/mtab-link"))
        os.symlink("/proc/1/root", appliance.path("/etc/host-root"))
        assert appliance.read_text("/etc/version-link") == 'buildnumber="4242"\n'  # not the host's file
        assert " /volume1 " in appliance.read_text("/etc/mtab-link")
        with pytest.raises(ApplianceError, match="cannot be resolved inside the appliance"):
            appliance.read_text("/etc/host-root/etc/hostname")
        assert appliance.exists("/etc/host-root")  # the link itself is there
        # read_optional takes only a regular file, resolved in the appliance as well
        os.mkfifo(appliance.path("/etc/fifo"))
        os.symlink("/etc.defaults", appliance.path("/etc/defaults-link"))
        assert appliance.read_optional("/etc/defaults-link/VERSION") == 'buildnumber="4242"\n'
        assert [appliance.read_optional(p) for p in ("/etc/fifo", "/etc/version-link", "/etc/missing")] == [
            None, None, None]
        assert " /volume1 " in appliance.read_optional("/proc/self/mounts")


def test_processes_are_those_of_this_appliance_only(make_appliance):
    app = make_appliance()
    outside = subprocess.Popen(["sleep", "300"])
    inside = subprocess.Popen(app.command(["sh", "-c", "echo started; exec sleep 300"]),
                              stdout=subprocess.PIPE, env=app.environment(), text=True)
    try:
        assert inside.stdout.readline() == "started\n"
        # The shell may still be replacing itself with sleep: wait for the name, bounded.
        deadline = time.monotonic() + 30
        while not (found := app.processes("sleep")) and time.monotonic() < deadline:
            time.sleep(0.05)
        # The host's sleep of the same name is not this appliance's.
        assert len(found) == 1 and outside.pid not in found
        assert app.processes("no-such-program") == []
    finally:
        for proc in (inside, outside):
            proc.kill()
            proc.wait(10)
        inside.stdout.close()


class TestTeardown:
    def test_nothing_left_behind_after_a_busy_appliance(self, make_appliance):
        app = make_appliance()
        workdir = app.workdir
        assert len(loops_of(workdir)) == 4
        # Leave a boot device mounted and a process with its working directory on a volume.
        app.run(["sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/velaboot2 /tmp/bootmnt"], check=True)
        sleeper = subprocess.Popen(app.command(["sh", "-c", "pwd; exec sleep 300"], cwd="/volume1"),
                                   stdout=subprocess.PIPE, env=app.environment(), text=True)
        try:
            # Stop only once it is inside, with its working directory on the volume.
            assert sleeper.stdout.readline() == "/volume1\n"
            app.stop()
        finally:
            sleeper.kill()
            sleeper.stdout.close()
        assert sleeper.wait(10) == -signal.SIGKILL
        assert loops_of(workdir) == {}
        assert not os.path.exists(workdir)
        assert not os.path.exists(f"/proc/{app.pid}")

    def test_exception_inside_the_with_block_tears_down(self):
        with pytest.raises(RuntimeError, match="boom"):
            with Appliance() as app:
                workdir = app.workdir
                assert loops_of(workdir)
                raise RuntimeError("boom")
        assert loops_of(workdir) == {} and not os.path.exists(workdir)

    def test_failed_start_tears_down(self):
        app = Appliance(volumes=[Volume("/volume1", size_mib=8, free_kib=10 ** 9)])
        with pytest.raises(ApplianceError):
            app.start()
        assert loops_of(app.workdir) == {} and not os.path.exists(app.workdir)

    HARNESS = """
        import sys, time
        sys.path.insert(0, {here!r})
        from appliance import Appliance
        app = Appliance(name="victim").start()
        app.run(["sh", "-c", "mkdir -p /tmp/bootmnt && mount /dev/velaboot1 /tmp/bootmnt"], check=True)
        print(app.workdir, app.pid, flush=True)
        time.sleep(300)
    """

    @pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
    def test_signalled_harness_leaves_nothing(self, sig):
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(self.HARNESS.format(here=os.path.dirname(HERE)))],
                                stdout=subprocess.PIPE, text=True, env={**os.environ, "PATH": "/usr/bin:/bin"})
        try:
            workdir, pid = proc.stdout.readline().split()
            assert loops_of(workdir)
            proc.send_signal(sig)
            # The harness's exit may have to tear down mounts with dirty data behind them: on a
            # loaded machine that takes a while. The limit only stops a real hang.
            proc.wait(600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        deadline = time.monotonic() + 300
        while (loops_of(workdir) or os.path.exists(f"/proc/{pid}")) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert loops_of(workdir) == {}
        assert not os.path.exists(f"/proc/{pid}")
        if sig != signal.SIGKILL:
            assert not os.path.exists(workdir)
        else:  # nobody could remove the images: the next appliance sweeps them
            with Appliance():
                pass
            assert not os.path.exists(workdir)

    def test_work_files_live_in_the_build_tree(self, appliance):
        assert appliance.workdir.startswith(os.path.join(build_dir(), "appliances") + "/")
        images = os.listdir(os.path.join(appliance.workdir, "images"))
        assert {"velaboot1.img", "velaboot2.img", "root.img"} <= set(images)


UPDATER_STANDIN = r"""#!/usr/bin/python3
# Stands in for the updater to exercise run_updater: touches every kind of output.
import ctypes, os, sys, syslog
print("stdout line", os.getcwd(), sys.argv[1:])
print("stderr line", file=sys.stderr)
syslog.openlog("updater", syslog.LOG_PID)
syslog.syslog(syslog.LOG_ERR, "updater.c:1 Start of the updater...")
with open("/tmp/update.progress", "w") as f:
    f.write("C:35:      ")
with open("/tmp/update.message", "w") as f:
    f.write('extramsg="Please upgrade to KOS 6.0-7321 first."\n')
with open("/var/log/velaupdate.log", "a") as f:
    f.write("2017/04/05 13:07:09\tStart of the update...\n")
for b in (b"1", b"0"):
    fd = os.open("/proc/sys/kernel/vela_install_flag", os.O_RDWR)
    os.write(fd, b)
    os.close(fd)
libc = ctypes.CDLL(None, use_errno=True)
os.makedirs("/tmp/bootmnt", exist_ok=True)
assert libc.mount(b"/dev/velaboot2", b"/tmp/bootmnt", b"ext2", 0x8000, None) == 0
with open("/tmp/bootmnt/zImage", "ab") as f:
    f.write(b"more")
os.unlink("/tmp/bootmnt/vendor")
libc.umount2(b"/tmp/bootmnt", 0)
with open("/volume1/VelaUpgrade.tar", "wb") as f:
    f.write(b"x" * 5000)
os.unlink("/etc/velainfo.conf")
sys.exit(7)
"""


def test_run_updater_collects_every_output(appliance):
    appliance.mkdir("/volume1/upd@te")
    appliance.write("/volume1/upd@te/updater", UPDATER_STANDIN, mode=0o755)
    run = appliance.run_updater("-v", "/volume1")
    assert run.returncode == 7, run.stderr
    assert run.stdout == "stdout line / ['-v', '/volume1']\n" and run.stderr == "stderr line\n"
    assert run.argv == ["/volume1/upd@te/updater", "-v", "/volume1"]
    assert run.log == ["updater.c:1 Start of the updater..."]
    assert run.install_flag == "10"
    assert run.progress == ("C", 35)
    assert run.message == {"extramsg": "Please upgrade to KOS 6.0-7321 first."}
    assert run.update_log == [("2017/04/05 13:07:09", "Start of the update...")]
    assert run.customized_reason is None
    assert sorted(run.changes.added) == ["/tmp/bootmnt", "/tmp/update.message", "/tmp/update.progress",
                                         "/var/log/velaupdate.log", "/volume1/VelaUpgrade.tar"]
    assert run.changes.removed == ["/dev/velaboot2:/vendor", "/etc/velainfo.conf"]
    assert run.changes.modified == ["/dev/velaboot2:/zImage"]
    # a second run only reports its own messages and writes
    again = appliance.run_updater()
    assert again.log == ["updater.c:1 Start of the updater..."] and again.install_flag == "10"

