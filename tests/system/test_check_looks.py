"""scripts/check_looks: every existence look of the updater, boot and lib code goes through
VLIBCFileLook, or is marked as deciding nothing on existence."""

import os
import subprocess

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_looks")


def check(*args):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60)


def test_the_tree_is_clean():
    res = check()
    assert (res.returncode, res.stdout) == (0, "")


def test_unmarked_calls_are_found_and_marked_ones_comments_and_strings_are_not(tmp_path):
    (tmp_path / "a.cpp").write_text(
        'bool A() { return ::access("/initrd", F_OK) != 0; }\n'         # 1: found
        "bool B(const char *p) {\n"
        "    struct stat st {};\n"
        "    // look-ok: a failure fails the step whatever it is\n"
        "    return lstat(p, &st) == 0;\n"                               # 5: marked
        "}\n"
        '/* stat(p) in a comment */ const char *k = "lstat(";\n'        # 7: neither
        "int C(int d, const char *n, struct stat *s) { return fstatat(d, n, s, 0) == 0; }\n"  # 8: found
        "int D(const char *p, struct stat *s) { return ::stat(p, s); }  // look-ok: size only\n")  # 9
    res = check(str(tmp_path))
    assert res.returncode == 1
    assert [line.split(": ")[0].rsplit(":", 1)[1] for line in res.stdout.splitlines()] == ["1", "8"]


def test_bad_option_is_refused_before_any_work():
    res = check("--strict")
    assert res.returncode == 2 and res.stderr == "check_looks: unknown option --strict\n"
