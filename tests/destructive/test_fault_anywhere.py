"""A subset of the fault-anywhere cases, chosen where a failed call is easy to mishandle: the
boot loader's version record, the archive checks, the boot lock, the unmount, the waits, the
rollback's look at the backup. Every call of every syscall: run fault_anywhere.py by hand."""

import pytest

import fault_anywhere as fa

BOOTMNT_GRUB_VER = '"/tmp/bootmnt/GRUB_VER"'
INSTALLED = '"/tmp/checksum.vela.tmp"'  # the manifest is rebuilt: the boot files are in place


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    patch = fa.make_patch(str(tmp_path_factory.mktemp("fault") / "patch"))
    return fa.make_reference(patch)


def rollback_case(ref):
    """The unpack fails after the boot media were rewritten: the rollback restores them."""
    return ("child", fa.child_number(ref, "xz", "-cd"), "before")


def with_call(ref, base, call, pattern="", after="", err="EIO"):
    """`base` and then the first `call` (matching `pattern`, after `after`) of the run it takes."""
    n = fa.call_number(fa.traced_run(ref, base), call, pattern, after)
    return base + ((call, n, err),)


def sys_case(ref, call, err, pattern="", after="", occurrence=1):
    return ("sys", call, fa.call_number(ref.trace, call, pattern, after, occurrence), err)


CASES = {
    # the factory partition's version record, written last with the boot loader
    "rename GRUB_VER": lambda r: sys_case(r, "rename", "EIO", "GRUB_VER"),
    "stat GRUB_VER": lambda r: sys_case(r, "newfstatat", "EIO", BOOTMNT_GRUB_VER),
    "stat GRUB_VER ENOMEM": lambda r: sys_case(r, "newfstatat", "ENOMEM", BOOTMNT_GRUB_VER),
    "open GRUB_VER": lambda r: sys_case(r, "openat", "EIO", BOOTMNT_GRUB_VER),
    "read GRUB_VER": lambda r: sys_case(r, "read", "EIO", "GRUB_VERSION"),
    "read back GRUB_VER": lambda r: sys_case(r, "read", "EIO", "GRUB_VERSION", "GRUB_VER.", occurrence=2),
    "sync the factory partition": lambda r: sys_case(r, "syncfs", "EIO"),
    "sync the staged archive": lambda r: sys_case(r, "syncfs", "EIO", occurrence=3),
    "sync the moved packages": lambda r: sys_case(r, "syncfs", "EIO", occurrence=4),
    # the archive's presence decides the staging
    "stat hda1.tgz": lambda r: sys_case(r, "newfstatat", "EIO", '"hda1.tgz"'),
    # boot lock and boot devices
    "take the boot lock": lambda r: sys_case(r, "semtimedop", "EINTR", "sem_op=-1"),
    "release the boot lock": lambda r: sys_case(r, "semtimedop", "EIO", "sem_op=1,"),
    "mount the boot partition": lambda r: sys_case(r, "mount", "EBUSY", '"/dev/velaboot2"'),
    "unmount after the install": lambda r: sys_case(r, "umount2", "EIO", ") = 0", INSTALLED),
    "unmount busy": lambda r: sys_case(r, "umount2", "EBUSY", ") = 0", INSTALLED),
    # waiting for children
    "wait for a child": lambda r: sys_case(r, "wait4", "EINTR", "", "/tmp/bootmnt/checksum.vela"),
    "wait for a child EIO": lambda r: sys_case(r, "wait4", "EIO", "", "/tmp/bootmnt/checksum.vela"),
    "poll the unpack": lambda r: sys_case(r, "poll", "EINTR"),
    # staging and the recovery patch: a failed look is not an absence; a failure the design
    # passes over is logged
    "stat hda1.tgz to stage it": lambda r: sys_case(r, "newfstatat", "EIO", '"/volume1/upd@te/hda1.tgz"'),
    "stat packages to move them": lambda r: sys_case(r, "newfstatat", "EIO", '"/volume1/upd@te/packages"',
                                                     occurrence=2),
    "readdir of the patch": lambda r: sys_case(r, "getdents64", "EIO"),
    # the rollback
    "unpack fails": rollback_case,
    "unmount after the restore": lambda r: with_call(r, rollback_case(r), "umount2", ") = 0", "velab@ckup/zImage"),
    "stat the backup of zImage": lambda r: with_call(r, rollback_case(r), "newfstatat", "velab@ckup/zImage"),
    # writes and renames on the boot media
    "rename grub.conf": lambda r: sys_case(r, "rename", "EIO", "grub.conf"),
    "sync grub.conf": lambda r: sys_case(r, "fsync", "EIO", "", "grub.conf."),
}


@pytest.mark.parametrize("name", list(CASES))
def test_one_fault_has_an_honest_outcome(reference, name):
    case = CASES[name](reference)
    out = fa.check_case(reference, case)
    assert out.klass in fa.GOOD, (fa.describe(case, reference), out.first, out.klass, out.problems)

