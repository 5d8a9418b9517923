"""scripts/appliance-shell: options, patches from the build or the host, and signals."""

import os
import signal
import subprocess
import time

import pytest

from appliance import bound_loops, build_dir, build_patch

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "scripts", "appliance-shell")


def shell(*args, **kw):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=600, **kw)


def work_dirs(pid):
    base = os.path.join(build_dir(), "appliances")
    return [n for n in os.listdir(base) if n.startswith(f"shell-{pid}-")] if os.path.isdir(base) else []


def test_options_shape_the_appliance():
    res = shell("--model", "HX210+-j", "--volume", "/volume1:64:3000", "-c",
                "cat /proc/sys/kernel/vela_hw_version; test -d /initrd && echo normal; "
                "df -k --output=avail /volume1 | tail -1; exit 3")
    assert res.returncode == 3, res.stderr
    assert res.stdout.split() == ["HX210+-j", "normal", "3000"]
    res = shell("--network-install", "--patch", "-c", "test -e /initrd || ls /volume1/upd@te")
    assert res.returncode == 0, res.stderr
    assert {"VERSION", "checksum.vela", "updater", "hda1.tgz", "zImage"} <= set(res.stdout.split())


def test_patch_from_the_host_is_copied_as_it_is(tmp_path):
    patch = build_patch(str(tmp_path / "p"), version={"buildnumber": "7512"})
    (tmp_path / "p" / "only-in-this-patch").write_text("x\n")
    res = shell("--patch-from", patch.path, "-c",
                "cd /volume1/upd@te && cat only-in-this-patch && grep -c 'buildnumber=\"7512\"' VERSION && "
                "./updater -h >/dev/null 2>&1; echo $?")
    assert res.returncode == 0, res.stderr
    assert res.stdout.split()[:2] == ["x", "1"]


def test_patch_never_replaces_a_directory_it_did_not_make():
    res = shell("--patch", "/etc", "-c", "echo ran")
    assert res.returncode == 2
    assert res.stderr.splitlines() == ["appliance-shell: --patch: /etc exists in the appliance; it is not "
                                       "replaced (give a new directory)"]
    assert "ran" not in res.stdout


@pytest.fixture(scope="module")
def host_patch_dirs(tmp_path_factory):
    top = tmp_path_factory.mktemp("shell")
    (top / "empty").mkdir()
    (top / "file").write_text("")
    return top


BAD = [
    (["--volume", "/volume1:abc"], "--volume"),
    (["--volume", "/volume1:2"], "--volume"),
    (["--volume", "/volume1:100000"], "--volume"),
    (["--volume", "/volume1:64:65536"], "--volume"),
    (["--volume", "/volume1:64::rx"], "--volume"),
    (["--volume", "/volume1:64:1:ro:x"], "--volume"),
    (["--volume", "data"], "--volume"),
    (["--volume", "/volume1/../etc"], "--volume"),
    (["--volume", "/volume1", "--volume", "/volume1:64"], "--volume"),
    (["--patch", "upd@te"], "--patch"),
    (["--patch", "/volume1/./upd@te"], "--patch"),
    (["--patch-from", "{top}/missing"], "--patch-from"),
    (["--patch-from", "{top}/file"], "--patch-from"),
    (["--patch-from", "{top}/empty"], "--patch-from"),
    (["--volume", "/volume2", "--patch-from", "{build}"], "--patch-from"),
    (["--patch", "--patch-from", "{top}/empty"], "--patch-from"),
    (["--model", ""], "--model"),
    (["--model", "a\tb"], "--model"),
    (["--sizes", "1"], "--sizes"),
    (["-c"], "-c"),
]


@pytest.mark.parametrize("args,option", BAD, ids=[" ".join(a) for a, _ in BAD])
def test_bad_options_are_refused_before_any_work(args, option, host_patch_dirs, make_patch):
    build = make_patch().path if any("{build}" in a for a in args) else ""
    argv = [a.format(top=host_patch_dirs, build=build) for a in args]
    proc = subprocess.Popen([SCRIPT, *argv, "-c", "true"] if "-c" not in argv else [SCRIPT, *argv],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 2
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("appliance-shell: ") and option in lines[0], err
    assert out == "" and work_dirs(proc.pid) == []


def test_a_user_who_is_not_root_gets_one_line():
    res = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SCRIPT, "-c", "true"],
                         capture_output=True, text=True, timeout=600)
    assert (res.returncode, res.stdout) == (2, "")
    assert res.stderr == ("appliance-shell: needs root (the appliance uses namespaces, mounts and loop devices): "
                          "run it with sudo\n")


def test_help():
    res = shell("--help")
    assert res.returncode == 0 and "--patch-from HOST_DIR" in res.stdout and "SIGTERM" in res.stdout


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_tears_the_appliance_down_with_one_line(sig):
    marker = str(900000 + os.getpid() % 90000 + sig)  # a sleep nobody else runs
    proc = subprocess.Popen([SCRIPT, "-c", f"sleep {marker}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        deadline = time.monotonic() + 300
        while not any(_cmdline(p) == ["sleep", marker] for p in os.listdir("/proc") if p.isdigit()):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.05)
        workdir = os.path.join(build_dir(), "appliances", work_dirs(proc.pid)[0])
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + sig
    assert err.splitlines() == [f"appliance-shell: {signal.Signals(sig).name}: appliance torn down"]
    assert not any(_cmdline(p) == ["sleep", marker] for p in os.listdir("/proc") if p.isdigit())
    assert not [b for b in bound_loops().values() if b.startswith(workdir + "/")]
    assert not os.path.exists(workdir)


def _cmdline(pid: str) -> list[str]:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []
