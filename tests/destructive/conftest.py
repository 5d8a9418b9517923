"""The destructive tests run the simulated appliance of the system tests."""

import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))

from appliance import build_dir, install_signal_handlers  # noqa: E402


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    install_signal_handlers()
    # Scratch files belong in the build tree, never in the host's /tmp.
    scratch = os.path.join(build_dir(), "tmp")
    os.makedirs(scratch, exist_ok=True)
    tempfile.tempdir = scratch
    os.environ["TMPDIR"] = scratch
