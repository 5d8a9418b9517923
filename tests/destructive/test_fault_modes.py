"""One failed call in each mode of the update (group, small, -s, -x, network install, eMMC
boot, RAID, an older generation of the appliance's tools) and from each starting state (fresh,
after a cut in each phase, the patch installed already, stale backup, stale staged files).
The campaign over all of them: fault_anywhere.py --modes all --states all, by hand."""

import dataclasses

import pytest

import fault_anywhere as fa

# --- modes and starting states -------------------------------------------------------------------
# One case per line; together they cover every mode and every starting state. A case names
# the path whose first file call fails (whatever call the updater makes there), or picks a
# child from the mode's reference run.
BACKUP = "/volume1/velab@ckup"
MARKER = f"{fa.PATCH_DIR}/.update_velaboot1"
SETTING_CASES = [
    ("default", "cut-backup", "first copy into the backup"),
    ("default", "cut-install", ("path", BACKUP, 1, "EIO")),
    ("default", "cut-factory", ("path", "/volume1/VelaUpgrade.tar", 1, "EIO")),
    ("default", "cut-staging", ("path", f"{fa.PATCH_DIR}/hda1.tgz", 1, "EIO")),
    ("default", "installed", ("path", BACKUP, 1, "EIO")),
    ("default", "stale-backup", "first copy into the backup"),
    ("default", "stale-staged", ("path", "/volume1/VelaUpgradePackages", 1, "EIO")),
    ("group", "fresh", ("path", MARKER, 1, "EIO")),
    ("group-special", "cut-install", ("path", MARKER, 1, "EIO")),
    ("small", "fresh", ("path", f"{fa.PATCH_DIR}/VERSION", 1, "EIO")),
    ("finish-s", "fresh", ("path", "/initrd", 1, "EIO")),
    ("unpack-always", "fresh", ("path", "/volume1/VelaUpgrade.tar", 1, "EIO")),
    ("network-install", "fresh", ("path", "/initrd", 1, "EIO")),
    ("emmc-boot", "fresh", "first copy into the backup"),
    ("raid", "fresh", ("path", "/tmpRoot", 1, "EIO")),
    ("legacy-tools", "fresh", "the question to xz"),  # fails: the plain decode
]
CHILD_CASES = {
    "first copy into the backup": lambda ref: ("child", fa.child_number(ref, "cp", "velab@ckup"), "before"),
    "the question to xz": lambda ref: ("child", fa.child_number(ref, "xz", "--version"), "before"),
}


@pytest.fixture(scope="module")
def mode_references(tmp_path_factory):
    made = {}

    def get(mode):
        if mode not in made:
            patch = fa.make_patch(str(tmp_path_factory.mktemp(f"fault-{mode}") / "patch"), mode)
            made[mode] = fa.make_reference(patch, mode)
        return made[mode]
    return get


@pytest.mark.parametrize("mode, state, case", SETTING_CASES, ids=[f"{m}/{s}" for m, s, _ in SETTING_CASES])
def test_one_fault_in_each_mode_and_starting_state(mode_references, mode, state, case):
    ref = dataclasses.replace(mode_references(mode), state=state)
    if isinstance(case, str):
        case = CHILD_CASES[case](ref)
    out = fa.check_case(ref, case)
    assert out.klass in fa.GOOD, (mode, state, fa.describe(case, ref), out.first, out.klass, out.problems)


def test_settings_cover_every_mode_and_state():
    assert {m for m, _, _ in SETTING_CASES} == set(fa.MODES)
    assert {s for _, s, _ in SETTING_CASES} == set(fa.STATES)
