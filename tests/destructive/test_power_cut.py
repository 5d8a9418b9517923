"""A handful of power cuts and hand-built torn states. Every instant: run power_cut.py by hand."""

import pytest

import power_cut as pc

INSTALLED = '"/tmp/checksum.vela.tmp"'  # the boot partition's manifest is being rebuilt


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    return pc.make_reference(pc.fa.make_patch(str(tmp_path_factory.mktemp("cut") / "patch")))


POINTS = {
    # the run is over: what it wrote must be on the disks, not only in the page cache
    "right after success": lambda r: ("done",),
    "boot files being copied": lambda r: ("progress", "P:40"),
    "after the install's unmount": lambda r: ("call", "umount2",
                                               pc.fa.call_number(r.trace, "umount2", ") = 0", INSTALLED)),
    "after the first sync": lambda r: ("child", pc.fa.child_number(r, "sync")),
    "new manifest, old boot files": lambda r: ("torn", "manifest"),
    "new GRUB_VER, old loader": lambda r: ("torn", "grub_ver"),
}


@pytest.mark.parametrize("name", list(POINTS))
def test_a_cut_leaves_old_or_new_files_and_a_rerun_completes(reference, name):
    point = POINTS[name](reference)
    cut = pc.check_point(reference, point)
    assert "not reached" not in cut.at
    assert (cut.torn, cut.rerun, cut.problems) == ([], 0, []), (pc.describe(point, reference), cut.at, cut.boot)
