"""The update on each generation of the appliance's own tools: the updater ships in the
patch, but xz is the installed system's, and an older appliance's xz knows fewer options."""

from __future__ import annotations

import lzma
import re

import pytest

from appliance import build_patch

PATCH_DIR = "/volume1/upd@te"
SOURCE = "xz_threaded_decode.cpp"


def logged(run, source, text):
    return any(re.fullmatch(re.escape(source) + r":\d+ " + re.escape(text), m) for m in run.syslog.errors())


@pytest.mark.parametrize("generation, form", [
    ("legacy", "/usr/bin/xz does not take --memlimit-mt-decompress (exit status 1): plain decode"),
    ("current", "/usr/bin/xz takes --memlimit-mt-decompress: threaded decode"),
])
def test_update_unpacks_with_the_form_the_installed_xz_takes(make_appliance, generation, form):
    app = make_appliance(generation=generation)
    patch = build_patch(app.path(PATCH_DIR))
    with lzma.open(patch.file("hda1.tgz")) as f:
        system = f.read()
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    assert run.progress == ("R", 0)
    assert logged(run, SOURCE, form)
    assert app.read_bytes("/volume1/VelaUpgrade.tar") == system
    assert app.exists("/volume1/checksum.vela")


def test_older_xz_is_asked_once_and_decodes_plainly(make_appliance):
    app = make_appliance(generation="legacy")
    build_patch(app.path(PATCH_DIR))
    run = app.run_updater(track_changes=False)
    assert run.returncode == 0, run.log
    probe, *decodes = app.standin_calls("xz")
    assert probe == ["xz", "--memlimit-mt-decompress=33554432", "--version"]
    assert decodes == [["xz", "-cd", "--", f"{PATCH_DIR}/hda1.tgz"]]
