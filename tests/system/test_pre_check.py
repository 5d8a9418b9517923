"""The compatibility check job (-p): the patch's own updater, started as <patch dir>/updater -p
inside the simulated appliance, judges the running system and leaves its verdict in
/tmp/customized_reason."""

import re

import pytest

from appliance import LOG_ERR, Volume, format_kv
from appliance.patch import DEFAULT_STRINGS

PATCH_DIR = "/root/upd@te"  # off the volumes, so that their free space stays as the test set it
REASON = "/tmp/customized_reason"
REPORTED = 62
ROOMY_KIB = 120000
LUN_CEILING_KIB = 102400  # 104857600 bytes
LUN_SECOND = "@iSCSI/LUN/iscsi_lun.conf"
LUN_FIRST = "@iSCSITrg/iscsi_lun.conf"
ONE_LUN = "[iSCSI_LUN1]\nuuid=3f1e\nlocation=/volume1\n"

TEMPLATE = DEFAULT_STRINGS["not_enough_version"]
FULL = DEFAULT_STRINGS["full_volume_desc"]
LDAP = DEFAULT_STRINGS["ldap_with_sha_desc"]
INCOMPATIBLE = DEFAULT_STRINGS["incompatible_desc"]
NEVER = DEFAULT_STRINGS["never_support_desc"]


def item(name):
    return f'<li style="list-style-position: inside;">{name}</li>'


def logged(run, source, text):
    """True when the run logged exactly "<source>:<line> <text>" at LOG_ERR."""
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return any(line.fullmatch(m) for m in run.syslog.messages(LOG_ERR))


def logged_start(run, source, text):
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return any(line.match(m) for m in run.syslog.messages(LOG_ERR))


@pytest.fixture
def checker(make_appliance, make_patch):
    """Factory: an appliance (one roomy /volume1 unless `volumes` is given) with a patch in
    PATCH_DIR; `patch` overrides its VERSION keys, `strings` its texts, `languages` the
    folders that get them, `patch_files` adds or replaces files."""

    def make(patch=None, strings=None, languages=("enu",), patch_files=None, volumes=None, **options):
        if volumes is None:
            volumes = [Volume("/volume1", size_mib=160, free_kib=ROOMY_KIB)]
        app = make_appliance(volumes=volumes, **options)
        built = make_patch(version={"packageextractsize": 16, **(patch or {})}, strings=strings,
                           languages=languages, extra_files=patch_files, hda1_size=None,
                           indexdb_size=None, hdpack_size=None, grub=None, manifest=False)
        app.put_patch(built, PATCH_DIR)
        return app

    return make


def check(app, *args):
    return app.run_updater("-p", *args, patch_dir=PATCH_DIR)


def verdict(can_continue, reason):
    return {"can_continue": can_continue, "reason": reason}


def file_lines(app):
    return app.read_text(REASON).splitlines()


# ---------------------------------------------------------------------------------------
# Nothing to say, and the passive node


def test_nothing_to_report(checker):
    app = checker()
    run = check(app)
    assert run.returncode == 0, run.log
    # Both keys, in this order, in the plain key=value form.
    assert file_lines(app) == ["can_continue=yes", "reason="]
    assert logged(run, "full_volume.cpp",
                  "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]")
    assert logged(run, "full_volume.cpp", "CheckPackageSizeFullVolume, err=0")
    # The checks change nothing on the system but their own file (and the start-up lines).
    assert run.changes.removed == [] and run.changes.modified == []
    assert set(run.changes.added) <= {REASON, "/tmp/.ha.not.running", "/var/log/velaupdate.log"}, run.changes


def test_old_result_replaced(checker):
    app = checker()
    app.write(REASON, "can_continue=no\nreason=old finding\nstale=1\n")
    run = check(app)
    assert run.returncode == 0
    assert file_lines(app) == ["can_continue=yes", "reason="]


@pytest.mark.parametrize("build", ["7400", "5000"])
def test_passive_cluster_node_checks_nothing(checker, build):
    app = checker(version={"buildnumber": build})
    app.set_ha(running=True, active=False)
    old = "can_continue=no\nreason=from an earlier run\n"
    app.write(REASON, old)
    run = check(app)
    assert run.returncode == 0, run.log
    assert app.read_text(REASON) == old
    assert not run.syslog.contains("orgKOSVersion")


# ---------------------------------------------------------------------------------------
# Version (hard)


@pytest.mark.parametrize("version, logged_vn, release", [
    pytest.param({"majorversion": "6", "minorversion": "0", "buildnumber": "7320"}, 600, "6.0-7321", id="600-7320"),
    pytest.param({"majorversion": "5", "minorversion": "2", "buildnumber": "5564"}, 502, "5.2-5565", id="502-5564"),
    pytest.param({"majorversion": "5", "minorversion": "2", "buildnumber": "5565"}, 502, "6.0-7321", id="502-5565"),
    pytest.param({"majorversion": "4", "minorversion": "2", "buildnumber": "7320"}, 402, "4.3", id="402-7320"),
    pytest.param({"majorversion": "4", "minorversion": "2", "buildnumber": "3000"}, 402, "4.3", id="402-3000"),
    pytest.param({"majorversion": "4", "minorversion": "99", "buildnumber": "4000"}, 499, "5.0", id="499"),
    pytest.param({"majorversion": "2", "minorversion": "0", "buildnumber": "1000"}, 200, "2.1", id="200"),
    pytest.param({"majorversion": "4", "minorversion": "3", "buildnumber": "3000"}, 403, "5.0", id="403"),
])
def test_too_old_system_blocked(checker, version, logged_vn, release):
    app = checker(version=version)
    run = check(app)
    assert run.returncode == REPORTED, run.log
    assert run.customized_reason == verdict("no", TEMPLATE.replace("%s", "KOS " + release))
    assert file_lines(app)[0] == "can_continue=no"
    assert logged(run, "pre_check.cpp", f"orgKOSVersion={logged_vn}")
    assert logged(run, "pre_check.cpp", "Version not enough")
    # A hard finding ends the run: no later check speaks.
    assert not run.syslog.contains("CheckPackageSizeFullVolume")


def test_build_7321_passes(checker):
    app = checker(version={"majorversion": "6", "minorversion": "0", "buildnumber": "7321"})
    run = check(app)
    assert run.returncode == 0
    assert run.customized_reason == verdict("yes", "")


def test_release_named_with_the_systems_own_name(checker):
    app = checker(version={"buildnumber": "7000"}, velainfo={"os_name": "VelaOS"})
    run = check(app)
    assert run.returncode == REPORTED
    assert run.customized_reason["reason"] == TEMPLATE.replace("%s", "VelaOS 6.0-7321")


def test_unreadable_system_version(checker):
    app = checker(version={"buildnumber": None})
    run = check(app)
    assert run.returncode == REPORTED
    assert logged(run, "pre_check.cpp", "Failed to get system info, errorNum = 6")
    assert logged(run, "pre_check.cpp", "Failed to parse version to update")
    assert run.customized_reason is None


# The template comes from the patch and is text, never a format.
@pytest.mark.parametrize("template, reason", [
    pytest.param("%n%n%n%s %s %x %p %% 100%", "%n%n%nKOS 6.0-7321 %s %x %p %% 100%", id="conversions"),
    pytest.param("%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", "KOS 6.0-7321" + "%s" * 15, id="many-slots"),
    pytest.param("Update to the previous release first (100%).", "Update to the previous release first (100%).",
                 id="no-slot"),
])
def test_hostile_template(checker, template, reason):
    app = checker(version={"buildnumber": "7000"}, strings={**DEFAULT_STRINGS, "not_enough_version": template})
    run = check(app)
    assert run.returncode == REPORTED, run.stderr
    assert run.customized_reason == verdict("no", reason)


def test_long_template_cut(checker):
    template = "x" * 500 + "%s"
    app = checker(version={"buildnumber": "7000"}, strings={**DEFAULT_STRINGS, "not_enough_version": template})
    run = check(app)
    assert run.returncode == REPORTED
    assert run.customized_reason["reason"] == "x" * 500 + "KOS 6.0-7321"


def test_missing_template_still_blocks(checker):
    strings = {k: v for k, v in DEFAULT_STRINGS.items() if k != "not_enough_version"}
    app = checker(version={"buildnumber": "7320"}, strings=strings)
    run = check(app)
    assert run.returncode == REPORTED, run.log
    # Without the sentence the release alone explains the refusal.
    assert run.customized_reason == verdict("no", "KOS 6.0-7321")
    assert logged_start(run, "pre_check.cpp", "Failed to find key [0x2000 file_get_key_value.cpp:")


# ---------------------------------------------------------------------------------------
# The strings file


def test_missing_strings_file(checker):
    app = checker(languages=())
    app.write(REASON, "can_continue=no\nreason=old\n")
    run = check(app)
    assert run.returncode == REPORTED
    assert logged_start(run, "pre_check.cpp", f"Failed to get strings! {PATCH_DIR}/texts/enu/strings[0x")
    # The old verdict is gone and no new one is written.
    assert not app.exists(REASON)


def test_language_chooses_the_strings(checker):
    fre = {**DEFAULT_STRINGS, "not_enough_version": "Installez d'abord %s."}
    app = checker(version={"buildnumber": "7000"}, patch_files={"texts/fre/strings": format_kv(fre)})
    run = check(app, "-l", "fre")
    assert run.returncode == REPORTED
    assert run.customized_reason == verdict("no", "Installez d'abord KOS 6.0-7321.")
    missing = check(app, "-l", "ger")
    assert missing.returncode == REPORTED
    assert logged_start(missing, "pre_check.cpp", f"Failed to get strings! {PATCH_DIR}/texts/ger/strings[")


def test_started_by_a_relative_path(checker):
    # The patch directory is the program's own directory, also when named relative to the
    # caller's working directory.
    app = checker(version={"buildnumber": "7000"})
    run = app.run_updater("-p", program="./updater", cwd=PATCH_DIR)
    assert run.returncode == REPORTED, run.log
    assert run.customized_reason == verdict("no", TEMPLATE.replace("%s", "KOS 6.0-7321"))


def test_program_path_too_long_for_its_buffer(checker, make_patch):
    # Cut to 1023 characters inside its last directory name, the program path would name the
    # parent directory: its texts must not be taken for the patch's.
    parent = "/root/" + "/".join(c * 200 for c in "cdef")
    patch_dir = parent + "/" + "g" * 250
    assert len(patch_dir + "/updater") > 1023 and len(parent) < 1023 < len(patch_dir)
    app = checker(version={"buildnumber": "7000"})
    app.put_patch(make_patch(hda1_size=None, indexdb_size=None, hdpack_size=None, grub=None, manifest=False),
                  patch_dir)
    app.write(parent + "/texts/enu/strings", format_kv({"not_enough_version": "DECOY %s"}))
    app.write(parent + "/VERSION", app.read_text(patch_dir + "/VERSION"))
    run = app.run_updater("-p", patch_dir=patch_dir)
    assert run.returncode == REPORTED, run.log
    assert logged_start(run, "pre_check.cpp", f"Failed to get strings! {parent}/texts/enu/strings[0x")
    assert run.customized_reason is None


@pytest.mark.parametrize("length, fits", [(1023, True), (1024, False)], ids=["fits", "one-too-long"])
def test_program_path_at_its_buffer_limit(checker, length, fits):
    # "./////.../updater": whatever the cut, the directory stays "." and its texts are found,
    # so only the length decides. 1023 characters fit the buffer; one more is a cut path.
    program = "." + "/" * (length - len("./updater") + 1) + "updater"
    assert len(program) == length
    app = checker(version={"buildnumber": "7000"})
    run = app.run_updater("-p", program=program, cwd=PATCH_DIR)
    assert run.returncode == REPORTED, run.log
    if fits:
        assert run.customized_reason == verdict("no", TEMPLATE.replace("%s", "KOS 6.0-7321"))
    else:
        assert logged_start(run, "pre_check.cpp", "Failed to get strings! ")
        assert run.customized_reason is None


# ---------------------------------------------------------------------------------------
# iSCSI LUN free space (hard)


def lun_app(checker, free_kib, lun_files, volumes=None):
    volumes = volumes or [Volume("/volume1", size_mib=160, free_kib=ROOMY_KIB)]
    app = checker(volumes=volumes)
    for path, text in lun_files.items():
        app.write(path, text)
    for vol in volumes:
        if not vol.readonly:
            app.set_free_space(vol.mount, free_kib.get(vol.mount, ROOMY_KIB))
    return app


@pytest.mark.parametrize("location", [LUN_SECOND, LUN_FIRST])
def test_lun_volume_at_the_ceiling_blocks(checker, location):
    app = lun_app(checker, {"/volume1": LUN_CEILING_KIB}, {f"/volume1/{location}": ONE_LUN})
    run = check(app)
    assert run.returncode == REPORTED, run.log
    assert run.customized_reason == verdict("no", FULL + "<br>[/volume1]")
    assert logged(run, "pre_check.cpp", "Out of free space for iSCSI LUN updater. root path: /volume1")
    assert logged(run, "pre_check.cpp", "Failed to pass free volume space hard check for iSCSI LUN updater.")


@pytest.mark.parametrize("free, luns", [
    pytest.param(LUN_CEILING_KIB + 1, {LUN_SECOND: ONE_LUN, LUN_FIRST: ONE_LUN}, id="one-KiB-more-not-examined"),
    pytest.param(LUN_CEILING_KIB, {LUN_SECOND: "# no LUN yet\nkey=value\n"}, id="no-section"),
    pytest.param(LUN_CEILING_KIB, {LUN_FIRST: "", LUN_SECOND: ""}, id="empty-files"),
    pytest.param(LUN_CEILING_KIB, {"@iSCSI/iscsi_lun.conf": ONE_LUN}, id="other-location"),
    pytest.param(1024, {}, id="no-lun-file"),
])
def test_lun_volume_not_a_finding(checker, free, luns):
    app = lun_app(checker, {"/volume1": free}, {f"/volume1/{p}": t for p, t in luns.items()})
    run = check(app)
    assert run.returncode == 0, run.log
    assert run.customized_reason == verdict("yes", "")


def test_lun_finding_names_the_volume(checker):
    volumes = [Volume("/volume1", size_mib=160), Volume("/volume2", size_mib=160),
               Volume("/volume3", size_mib=64, readonly=True)]
    app = lun_app(checker, {"/volume1": ROOMY_KIB, "/volume2": 50000},
                  {"/volume1/" + LUN_SECOND: ONE_LUN, "/volume2/" + LUN_FIRST: ONE_LUN + "[iSCSI_LUN2]\n"},
                  volumes=volumes)
    run = check(app)
    assert run.returncode == REPORTED
    assert run.customized_reason == verdict("no", FULL + "<br>[/volume2]")


def test_read_only_lun_volume_not_examined(checker):
    volumes = [Volume("/volume1", size_mib=160), Volume("/volume2", size_mib=64)]
    app = lun_app(checker, {"/volume2": 1024}, {"/volume2/" + LUN_SECOND: ONE_LUN}, volumes=volumes)
    app.remount("/volume2", readonly=True)
    run = check(app)
    assert run.returncode == 0, run.log


# ---------------------------------------------------------------------------------------
# LDAP server on a cluster (hard)

LDAP_BASE = {"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}}


@pytest.mark.parametrize("build, ha, config, blocked", [
    pytest.param("15016", (True, True), {**LDAP_BASE, "auto_start": "pause"}, True, id="paused-15016"),
    pytest.param("15016", (True, True), LDAP_BASE, True, id="started-15016"),
    pytest.param("15016", (True, True), {**LDAP_BASE, "pause": "yes"}, True, id="yes-and-pause-15016"),
    pytest.param("15017", (True, True), {**LDAP_BASE, "auto_start": "pause"}, False, id="paused-15017"),
    pytest.param("15016", (True, True), {**LDAP_BASE, "auto_start": "no"}, False, id="disabled"),
    pytest.param("15016", (True, True), None, False, id="no-service"),
    pytest.param("15016", (False, False), LDAP_BASE, False, id="no-cluster"),
])
def test_ldap_server_on_a_cluster(checker, build, ha, config, blocked):
    app = checker(version={"buildnumber": build})
    app.set_ha(running=ha[0], active=ha[1])
    if config is not None:
        app.write_service_cfg("ldap-server", config)
    run = check(app)
    if blocked:
        assert run.returncode == REPORTED, run.log
        assert run.customized_reason == verdict("no", LDAP + "<br>")
        assert logged(run, "pre_check.cpp", "Failed to check ldap server enable state.")
    else:
        assert run.returncode == 0, run.log
        assert run.customized_reason == verdict("yes", "")


# ---------------------------------------------------------------------------------------
# Packages and full volume (soft)


@pytest.mark.parametrize("enabled, reason", [
    pytest.param(["TimeVault", "LegacyDlnaServer"],
                 NEVER + item("Legacy DLNA Server") + item("Time Vault Backup") + "<br>", id="never-support-only"),
    pytest.param(["NoteDesk"], INCOMPATIBLE + item("NoteDesk") + "<br>", id="incompatible-only"),
    pytest.param(["RemoteConsole", "MediaRelay", "PhotoShelf"],
                 INCOMPATIBLE + item("Photo Shelf") + item("Media Relay") + "<br>"
                 + NEVER + item("Remote Console") + "<br>", id="both"),
])
def test_unsupported_packages_listed(checker, enabled, reason):
    app = checker()
    for package in enabled + ["SomeOtherPackage"]:
        app.enable_package(package)
    # Installed but not enabled: not listed.
    app.enable_package("FtpExplorer", enabled=False)
    run = check(app)
    assert run.returncode == REPORTED, run.log
    assert run.customized_reason == verdict("yes", reason)
    assert logged(run, "pre_check.cpp", "Inform user or block update flow")


@pytest.mark.parametrize("free, finding", [
    pytest.param(80000, True, id="exactly-twice"),
    pytest.param(80001, False, id="one-KiB-more"),
])
def test_full_volume_boundary(checker, free, finding):
    app = checker(patch={"packageextractsize": 40000})
    app.set_free_space("/volume1", free)
    run = check(app)
    assert logged(run, "full_volume.cpp",
                  "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]")
    if finding:
        assert run.returncode == REPORTED, run.log
        assert run.customized_reason == verdict("yes", FULL)
        assert logged(run, "full_volume.cpp", "CheckPackageSizeFullVolume, err=-1")
    else:
        assert run.returncode == 0, run.log
        assert run.customized_reason == verdict("yes", "")


def test_packages_and_full_volume_together(checker):
    app = checker(patch={"packageextractsize": 40000})
    app.enable_package("VelaMailbox")
    app.set_free_space("/volume1", 1000)
    run = check(app)
    assert run.returncode == REPORTED
    assert run.customized_reason == verdict("yes", NEVER + item("Vela Mailbox") + "<br>" + FULL)


def test_all_volumes_external_pass(checker):
    volumes = [Volume("/volumeUSB1/usbshare", size_mib=64, free_kib=1000),
               Volume("/volumeSATA1/satashare", size_mib=64, free_kib=1000)]
    app = checker(patch={"packageextractsize": 40000}, volumes=volumes)
    run = check(app)
    assert run.returncode == 0, run.log
    assert run.customized_reason == verdict("yes", "")
    assert logged(run, "full_volume.cpp", "CheckPackageSizeFullVolume, err=0")
    assert not run.syslog.contains("internal volume, external volume count")


def test_external_room_does_not_count(checker):
    volumes = [Volume("/volumeUSB1/usbshare", size_mib=160, free_kib=ROOMY_KIB),
               Volume("/volume1", size_mib=64, free_kib=1000)]
    app = checker(patch={"packageextractsize": 40000}, volumes=volumes)
    run = check(app)
    assert run.returncode == REPORTED
    assert run.customized_reason == verdict("yes", FULL)
    assert logged(run, "full_volume.cpp",
                  "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]")


def test_unreadable_patch_version_fails_the_soft_check(checker):
    app = checker(patch={"packageextractsize": None})
    run = check(app)
    assert run.returncode == REPORTED
    assert logged(run, "full_volume.cpp", "Failed to get patch info, errorNum = 7")
    assert logged(run, "pre_check.cpp", "soft check failed")
    assert run.customized_reason is None


# ---------------------------------------------------------------------------------------
# The fixed name in /tmp


@pytest.mark.parametrize("target", ["/etc/precious.conf", "/etc/made-through-link"])
def test_planted_link_never_followed(checker, target):
    app = checker(version={"buildnumber": "7000"})
    app.write("/etc/precious.conf", "keep=1\n")
    app.run(["/bin/ln", "-s", target, REASON], check=True)
    run = check(app)
    assert run.returncode == REPORTED
    assert app.read_text("/etc/precious.conf") == "keep=1\n"
    assert not app.exists("/etc/made-through-link")
    assert app.run(["/usr/bin/stat", "-c", "%F %U", REASON], check=True).stdout.strip() == "regular file root"
    assert run.customized_reason == verdict("no", TEMPLATE.replace("%s", "KOS 6.0-7321"))
