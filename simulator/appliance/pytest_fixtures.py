"""pytest fixtures for tests that use simulated appliances and patches.

A conftest.py takes them with `from appliance.pytest_fixtures import *`.

Every appliance is torn down at the end of its test, also when the test fails or the run is
interrupted (SIGINT, SIGTERM and SIGHUP end the session through KeyboardInterrupt, and pytest
then finalises the fixtures).
"""

import os
import tempfile

import pytest

from . import Appliance, build_dir, build_patch, install_signal_handlers

__all__ = ["pytest_configure", "make_appliance", "appliance", "make_patch"]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    install_signal_handlers()
    # Scratch files belong in the build tree, never in the host's /tmp. Pointing the process's
    # temporary directory there (rather than fixing --basetemp) keeps pytest's numbered, locked
    # directories, so concurrent sessions on one build tree do not clear each other's files.
    scratch = os.path.join(build_dir(), "tmp")
    os.makedirs(scratch, exist_ok=True)
    tempfile.tempdir = scratch
    os.environ["TMPDIR"] = scratch
    config.addinivalue_line("markers", "appliance(**kwargs): options of the `appliance` fixture")


@pytest.fixture
def make_appliance():
    """Factory: make_appliance(**options) starts an appliance that ends with the test."""
    started = []

    def make(**options):
        app = Appliance(**options)
        started.append(app)
        return app.start()

    yield make
    errors = []
    for app in reversed(started):
        try:
            app.stop()
        except Exception as e:  # every appliance must be stopped, report the first failure
            errors.append(e)
    if errors:
        raise errors[0]


@pytest.fixture
def appliance(request, make_appliance):
    """A started appliance; options come from @pytest.mark.appliance(...)."""
    marker = request.node.get_closest_marker("appliance")
    return make_appliance(**(marker.kwargs if marker else {}))


@pytest.fixture
def make_patch(tmp_path):
    """Factory: make_patch(**options) builds a patch directory under the test's scratch dir."""
    counter = [0]

    def make(**options):
        counter[0] += 1
        return build_patch(str(tmp_path / f"patch{counter[0]}"), **options)

    return make
