"""A seeded sample of the crash states of a disk that keeps only what it was told to flush,
from one recorded full update and one recorded failed update with its rollback. Every state
of both: run replay.py by hand."""

import pytest

import replay as rp

SAMPLE = 20
SEED = 1


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    runs, ref = rp.prepare(str(tmp_path_factory.mktemp("replay")))
    states = rp.stratified(rp.distinct(runs, rp.all_states(runs, seed=SEED)), SAMPLE, SEED)
    return runs, ref, states


def test_the_recordings_hold_the_flushes_of_every_device(recorded):
    runs, _, states = recorded
    for run in runs.values():
        entries = run.recording.entries[run.mark:]
        for device in rp.DEVICES:
            kinds = {e.kind for e in entries if e.device == device}
            assert kinds >= {rp.FLUSH, b"W"}, (run.kind, device, kinds)
        assert run.recording.progress_at(entries[-1]).startswith(("R:", "C:-")), run.kind
    # The sample holds every kind of state of both runs.
    assert len(states) == SAMPLE
    assert {s.run for s in states} == {"full", "rollback"}
    assert {s.kind for s in states} == set(rp.KINDS)


@pytest.mark.parametrize("index", range(SAMPLE))
def test_a_crash_state_keeps_old_or_new_boot_files_and_a_rerun_completes(recorded, index):
    runs, ref, states = recorded
    state = states[index]
    out = rp.check(runs, ref, state)
    assert out.ok, (rp.describe(state), out.at, out.fsck, out.boot, out.problems)
