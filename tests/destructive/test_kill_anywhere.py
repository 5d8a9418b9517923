"""A subset of the kill points, one or more in every phase, for the test suite. All points:
`KILL_ANYWHERE=all` here, or `python3 tests/destructive/kill_anywhere.py` for the table."""

import os

import pytest

import kill_anywhere as ka


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    patch = ka.make_patch(str(tmp_path_factory.mktemp("kill") / "patch"))
    return patch, ka.reference_children(patch)


def first(children, name, after=0):
    return next(n for n, prog in children if prog == name and n > after)


def subset(children):
    install = first(children, "grep")  # the install's first manifest line: boot files follow
    return [
        ("child", first(children, "cksum"), "parent"),  # backup decision: verifying the boot partition
        ("child", install + 1, "parent"),  # copying the first boot file
        ("child", install + 2, "self"),  # a manifest-line extraction dies
        ("child", first(children, "mount"), "parent"),  # root partition for the recovery patch
        ("child", first(children, "xz"), "self"),  # the unpack dies
        ("child", first(children, "xz"), "parent"),  # the unpack goes on without us
        ("child", first(children, "mv"), "parent"),  # moving the archives
        ("progress", "P:60"),
        ("progress", "P:80"),
        ("log", "Decompress hda1.tgz to VelaUpgrade.tar"),
        ("syscall", ka.SEM_CREATED, 1),  # the boot lock's new semaphore set is not ready yet
    ]


def points():
    # Resolved against the reference run inside the test; ids name the rule.
    return ["subset"] if os.environ.get("KILL_ANYWHERE") != "all" else ["all"]


@pytest.mark.parametrize("which", points())
def test_rerun_completes_after_a_kill(reference, which):
    patch, children = reference
    chosen = ka.all_points(children) if which == "all" else subset(children)
    failures = []
    for point in chosen:
        out = ka.check_point(patch, point)
        if not out.ok:
            failures.append((ka.describe(point, dict(children)), out.killed, out.state, out.problems))
    assert failures == []
