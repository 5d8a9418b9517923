"""The fault table of scripts/mutants stays usable while the code changes under it: every row's
pattern is found exactly once in its file, its tests exist, and the table keeps its size. The
campaign itself runs by hand (it builds and tests once per fault)."""

import os
import subprocess

from script_module import load_script

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "mutants")


def load():
    return load_script("mutants_script", SCRIPT)


def test_every_row_matches_exactly_once():
    mutants = load()
    assert mutants.row_problems(ROOT) == []
    assert len(mutants.MUTANTS) >= 40


def test_a_row_that_no_longer_matches_is_refused_before_any_work(tmp_path):
    mutants = load()
    row = mutants.MUTANTS[0]
    copy = tmp_path / "tree"
    for m in mutants.MUTANTS:
        dest = copy / m.file
        dest.parent.mkdir(parents=True, exist_ok=True)
        dest.write_text(open(os.path.join(ROOT, m.file)).read())
    for m in mutants.MUTANTS:
        for selector in m.tests + mutants.AREAS[m.area].tests:
            test_file = selector.split("::")[0]
            dest = copy / test_file
            dest.parent.mkdir(parents=True, exist_ok=True)
            dest.write_text(open(os.path.join(ROOT, test_file)).read())
    assert mutants.row_problems(str(copy)) == []
    # The code changed under the row: once gone, once twice.
    target = copy / row.file
    text = target.read_text()
    target.write_text(text.replace(row.pattern, row.replacement))
    assert mutants.row_problems(str(copy)) == [
        f"row {row.id}: the pattern is found 0 times in {row.file}, not exactly once"]
    target.write_text(text + "\n" + row.pattern + "\n")
    assert mutants.row_problems(str(copy)) == [
        f"row {row.id}: the pattern is found 2 times in {row.file}, not exactly once"]


def test_the_script_refuses_loudly_and_checks_options():
    run = subprocess.run([SCRIPT, "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().endswith("each pattern found exactly once")
    run = subprocess.run([SCRIPT, "no-such-row"], capture_output=True, text=True)
    assert run.returncode == 2
    assert "ID: no row no-such-row" in run.stderr
    run = subprocess.run([SCRIPT, "--copy", ROOT], capture_output=True, text=True)
    assert run.returncode == 2
    assert "--copy:" in run.stderr and "overlaps the tree" in run.stderr
