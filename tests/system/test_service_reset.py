"""The package-service reset at the end of a failed update run, through the real updater: on
build 7135 the "kos-upgrade" reason leaves the `custom` item of every package service's run
layer; other services, other entries and other builds are left alone, and so is a run that
succeeds."""

import json
import os
import re

import pytest

from appliance import build_patch

PATCH_DIR = "/volume1/upd@te"
RUN_DIR = "/run/velaservice/service"
BASE_DIR = "/usr/vela/etc/velaservice.d"


def base(is_package):
    cfg = {"service_name": "svc", "auto_start": "yes", "init_job_map": {"upstart": ["job"]}}
    if is_package is not None:
        cfg["is_package"] = is_package
    return cfg


# name -> (base file, run-layer file or None)
SERVICES = {
    "pkg-upgrading": (base("yes"), {"pause": "yes", "custom": ["other", "kos-upgrade", "more"], "z": 1}),
    "pkg-idle": (base("yes"), {"custom": ["other"]}),
    "pkg-no-run-layer": (base("yes"), None),
    "not-package": (base("no"), {"custom": ["kos-upgrade"]}),
    "capital-yes": (base("Yes"), {"custom": ["kos-upgrade"]}),
}


def set_up(app):
    """Writes the services and returns the content of every file written."""
    files = {}
    for name, (base_cfg, run_cfg) in SERVICES.items():
        files[app.write_service_cfg(name, base_cfg)] = None
        if run_cfg is not None:
            files[app.write_service_cfg(name, run_cfg, layer="run")] = None
    return {path: app.read_bytes(path) for path in files}


def service_paths(changes):
    return [k for k in changes.paths if k.startswith(("/run/velaservice", "/usr/vela"))]


def logged_at(run, source, text):
    """Index of the first LOG_ERR line "<source>:<line> <text>", or None."""
    line = re.compile(re.escape(source) + r":\d+ " + re.escape(text))
    return next((i for i, m in enumerate(run.syslog.errors()) if line.fullmatch(m)), None)


# (id, updater options, patch options, result): ways for a run to fail on an old build.
FAILURES = [
    # Build 7135 is below every direct upgrade path: the analysis refuses it.
    ("analysis", (), {}, 20),
    # A group update skips the analysis and fails at the boot partition instead.
    ("boot-media", ("-g",), {"boot_files": {"rd.gz": None}}, 19),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failed_run_on_7135_removes_upgrade_reason_of_package_services(make_appliance, case):
    _, args, patch_options, result = case
    app = make_appliance(version={"buildnumber": "7135"})
    build_patch(app.path(PATCH_DIR), **patch_options)
    before = set_up(app)
    run = app.run_updater(*args)
    assert run.returncode == result, run.log

    upgrading = f"{RUN_DIR}/pkg-upgrading.cfg"
    # Only that run layer is rewritten: the entry gone, the others and other keys kept.
    assert service_paths(run.changes) == [upgrading]
    text = app.read_text(upgrading)
    assert json.loads(text) == {"pause": "yes", "z": 1, "custom": ["other", "more"]}
    assert "\n  " in text  # pretty-printed
    assert os.stat(app.path(upgrading)).st_mode & 0o7777 == 0o644
    for path, content in before.items():
        if path != upgrading:
            assert app.read_bytes(path) == content, path

    # Reset first, then the failure report.
    start = logged_at(run, "service_reset.cpp", "Start reset reason for v.7135 ")
    report = logged_at(run, "log.cpp", f"Failed to accomplish the update! (errno = {result})")
    assert start is not None and report is not None and start < report, run.log
    assert not [m for m in run.syslog.errors() if "Failed to reset" in m or "Failed to get info" in m]


def test_failed_run_on_another_build_changes_no_service(make_appliance):
    app = make_appliance(version={"buildnumber": "7136"})
    build_patch(app.path(PATCH_DIR))
    before = set_up(app)
    run = app.run_updater()
    assert run.returncode == 20, run.log
    assert service_paths(run.changes) == []
    assert all(app.read_bytes(p) == c for p, c in before.items())
    assert logged_at(run, "service_reset.cpp", "No need to reset reason for v.7136 ") is not None
    assert not any("Start reset reason" in m for m in run.syslog.errors())


def test_successful_run_on_7135_changes_no_service(make_appliance):
    app = make_appliance(version={"buildnumber": "7135"})
    build_patch(app.path(PATCH_DIR))
    before = set_up(app)
    run = app.run_updater("-g")
    assert run.returncode == 0, run.log
    assert service_paths(run.changes) == []
    assert all(app.read_bytes(p) == c for p, c in before.items())
    assert not any("reset reason" in m for m in run.syslog.errors())


def test_invalid_base_file_is_moved_aside_and_others_still_reset(make_appliance):
    app = make_appliance(version={"buildnumber": "7135"})
    build_patch(app.path(PATCH_DIR))
    set_up(app)
    broken = app.write_service_cfg("broken", {"auto_start": "yes", "is_package": "yes"})
    app.write_service_cfg("broken", {"custom": ["kos-upgrade"]}, layer="run")
    run = app.run_updater()
    assert run.returncode == 20, run.log
    assert not app.exists(broken) and app.exists(f"{BASE_DIR}/error/broken.cfg")
    assert json.loads(app.read_text(f"{RUN_DIR}/broken.cfg")) == {"custom": ["kos-upgrade"]}
    assert json.loads(app.read_text(f"{RUN_DIR}/pkg-upgrading.cfg"))["custom"] == ["other", "more"]
