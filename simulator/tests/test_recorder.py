"""The recording device: every write and flush of a recorded device reaches the log, in order,
and the log rebuilds the device; devices not asked for stay plain images."""

import os
import shutil
import textwrap

import pytest

from appliance import ApplianceError, bound_loops
from appliance.crash import copy_sparse
from appliance.recorder import FLUSH, WRITE

# Writes a file with a recognisable content and syncs it (file data, then metadata).
WRITE_AND_FSYNC = """
    import os
    fd = os.open("/volume1/marker", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"recorded-" * 4096)
    os.fsync(fd)
    os.close(fd)
"""


def dio(number):
    with open(f"/sys/block/loop{number}/loop/dio", encoding="ascii") as f:
        return f.read().strip()


@pytest.mark.appliance(record=("volume1",))
def test_a_write_and_its_fsync_are_recorded_in_order(appliance, tmp_path):
    mark = appliance.recording_mark()
    appliance.run(["/usr/bin/python3", "-c", textwrap.dedent(WRITE_AND_FSYNC)], check=True)
    rec = appliance.recording()
    entries = rec.entries[mark:]
    assert {e.device for e in entries} == {"volume1"}
    # The file's data went out in writes that a flush followed.
    data_writes = [e for e in entries if e.kind == WRITE and b"recorded-recorded-" in rec.data(e)]
    assert sum(e.length for e in data_writes) >= len(b"recorded-") * 4096
    last_data = max(e.seq for e in data_writes)
    assert any(e.kind == FLUSH and e.seq > last_data for e in entries)
    # The log replays onto the image as it was into the image as it is.
    appliance.run(["/bin/sync"], check=True)
    rebuilt = str(tmp_path / "volume1.img")
    copy_sparse(appliance.recorder.base("volume1"), rebuilt)
    rec = appliance.recording()
    rec.apply(rebuilt, rec.entries)
    with open(rebuilt, "rb") as a, open(appliance.device("volume1").image, "rb") as b:
        assert a.read() == b.read()


@pytest.mark.appliance(record=("velaboot2",))
def test_recorded_devices_go_through_the_recorder_with_direct_io(appliance):
    loops = {dev.name: dev.loop for dev in appliance.devices.values()}
    assert dio(loops["velaboot2"].number) == "1"
    assert loops["velaboot2"].image.startswith(f"/proc/{appliance.recorder.proc.pid}/root/")
    assert all(dio(loop.number) == "0" and loop.image == appliance.device(name).image
               for name, loop in loops.items() if name != "velaboot2")
    # Each entry carries the progress record and log message of its moment.
    appliance.write("/tmp/update.progress", "P:40:     \n")
    mark = appliance.recording_mark()
    with appliance.mounted_device("velaboot2", writable=True) as top:
        with open(os.path.join(top, "zImage"), "r+b") as f:
            f.write(b"new")
    rec = appliance.recording()
    assert rec.entries[mark:] and all(rec.progress_at(e) == "P:40" for e in rec.entries[mark:])


def test_the_default_appliance_records_nothing(appliance):
    assert appliance.recorder is None
    assert all(dio(dev.loop.number) == "0" for dev in appliance.devices.values())
    with pytest.raises(ApplianceError):
        appliance.recording()


def test_the_recorder_goes_with_its_appliance(make_appliance):
    app = make_appliance(record=True)
    daemon, workdir = app.recorder.proc, app.workdir
    app.stop()
    assert daemon.poll() is not None
    assert not any(b.startswith(workdir + "/") for b in bound_loops().values())
    shutil.rmtree(workdir, ignore_errors=True)
