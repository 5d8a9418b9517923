"""updater-patch, the patch builders' tool: build, check and try, run as the built program.

Patches come from the test suite's builder (appliance.build_patch) without their manifest, so
that the tool writes it; the builder's independent checksum code then cross-checks the tool.
"""

import gzip
import hashlib
import json
import math
import os
import stat
import shutil
import subprocess
import tempfile

import pytest

from appliance import build_dir, parse_kv
from appliance.checksum import parse_manifest, posix_cksum, sample_sum

TOOL = os.path.join(build_dir(), "updater-patch")
XZ = "/usr/bin/xz"


def tool(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=600)


def build(path, *options):
    res = tool("build", *options, str(path))
    assert res.returncode == 0, res.stderr
    return res


def check(path):
    """(exit status, findings other than info as (severity, file, text))."""
    res = tool("check", "--json", str(path))
    doc = json.loads(res.stdout)
    assert doc["exit"] == res.returncode
    return res.returncode, [(f["severity"], f["file"], f["text"]) for f in doc["findings"]
                            if f["severity"] != "info"]


def gnu_cksum(path):
    out = subprocess.run(["/usr/bin/cksum", path], capture_output=True, text=True, check=True).stdout.split()
    return out[0], int(out[1])


def kib(n):
    return max(1, math.ceil(n / 1024))


def state(path):
    """Names, types and contents of a directory tree, to prove nothing changed."""
    out = {}
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(top, name)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    out[p] = ("file", hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns)
            else:
                out[p] = (stat.S_IFMT(st.st_mode), os.readlink(p) if os.path.islink(p) else None)
    return out


def set_key(path, key, value):
    text = open(path).read()
    lines = [f'{key}="{value}"' if line.startswith(key + "=") else line for line in text.splitlines()]
    open(path, "w").write("\n".join(lines) + "\n")


def xz_blocks(path):
    out = subprocess.run([XZ, "--robot", "--list", path], capture_output=True, text=True, check=True).stdout
    return int(next(line for line in out.splitlines() if line.startswith("file\t")).split("\t")[2])


def xz_digest(path):
    data = subprocess.run([XZ, "-cd", path], capture_output=True, check=True).stdout
    return hashlib.sha256(data).hexdigest()


class TestBuild:
    def test_build_then_check_is_clean_and_keeps_the_other_version_lines(self, make_patch):
        raw = ('# release 6.2\nunique="vela_x86_64_hx920+"\nproductversion="6.2"\nmajorversion=6\n'
               'minorversion="2"\nbuildphase="GM"\nbuildnumber="7500"\nextractsize="3"\n'
               'extractsize="9"\nbuilddate="2017/05/02"\n')
        patch = make_patch(manifest=False, version_raw=raw, boot_files={"vender": 3000})
        out = build(patch.path).stdout
        assert "checksum.vela: 12 files listed" in out

        version = open(patch.file("VERSION")).read()
        expected_sizes = {"extractsize": kib(patch.sizes["hda1.tgz"]), "packageextractsize": kib(patch.sizes["packages"]),
                          "indexdbextractsize": kib(patch.sizes["indexdb.txz"]),
                          "velahdpackimgextractsize": kib(patch.sizes["velahdpack_img.txz"])}
        assert version == raw.replace('extractsize="3"', f'extractsize="{expected_sizes["extractsize"]}"') + "".join(
            f'{k}="{v}"\n' for k, v in expected_sizes.items() if k != "extractsize")
        assert check(patch.path) == (0, [])

        # The manifest, judged by the builder's own checksum code (not the tool's).
        entries = parse_manifest(open(patch.file("checksum.vela")).read())
        listed = sorted(e.name for e in entries)
        assert listed == sorted([n for n in patch.files if n not in ("checksum.vela", "packages", "texts")] + ["vendor"])
        for e in entries:
            path = patch.file("vender" if e.name == "vendor" else e.name)
            assert (e.checksum, e.size) == (str(posix_cksum(path)[0]), posix_cksum(path)[1])
            assert sample_sum(path, e.position).sum == e.sample

    def test_checksums_match_gnu_cksum(self, make_patch):
        sizes = [0, 1, 3, 4, 5, 255, 65537, 1 << 20]
        patch = make_patch(manifest=False, extra_files={f"f{n}": n for n in sizes})
        build(patch.path)
        entries = {e.name: e for e in parse_manifest(open(patch.file("checksum.vela")).read())}
        for n in sizes:
            assert (entries[f"f{n}"].checksum, entries[f"f{n}"].size) == gnu_cksum(patch.file(f"f{n}"))

    @pytest.mark.parametrize("fault, options, refusal", [
        ("long name", {"extra_files": {"n" * 64: 10}}, "n" * 64 + ": the name is 64 bytes; the updater's name slot holds 63"),
        ("link as zImage", {}, "zImage: a symbolic link where a boot image must be"),
        ("fifo as rd.gz", {}, "rd.gz: not a regular file where a boot image must be"),
        ("missing boot image", {"boot_files": {"grub_cksum.vela": None}}, "grub_cksum.vela: missing"),
        ("missing key", {"version": {"buildnumber": None}}, 'VERSION: key "buildnumber" is missing'),
        ("malformed key", {"version": {"majorversion": "6a"}}, 'VERSION: key "majorversion" is not a decimal number'),
        ("invalid version", {"version": {"majorversion": "0", "minorversion": "99"}},
         "VERSION: the updater refuses this VERSION with error 7"),
    ])
    def test_refuses_what_the_updater_could_never_install(self, make_patch, fault, options, refusal):
        patch = make_patch(manifest=False, **options)
        if fault == "link as zImage":
            os.remove(patch.file("zImage"))
            os.symlink("rd.gz", patch.file("zImage"))
        if fault == "fifo as rd.gz":
            os.remove(patch.file("rd.gz"))
            os.mkfifo(patch.file("rd.gz"))
        before = state(patch.path)
        res = tool("build", patch.path)
        assert res.returncode == 2
        assert res.stderr.splitlines() == [f"updater-patch: refused: {refusal}"] or \
            res.stderr.splitlines()[0].startswith(f"updater-patch: refused: {refusal}")
        assert len(res.stderr.splitlines()) == 1
        if fault != "invalid version":  # judged once the sizes are in
            assert state(patch.path) == before
        assert not os.path.exists(patch.file("checksum.vela"))

    def test_split_blocks_recompresses_a_single_block_system_archive(self, make_patch):
        patch = make_patch(manifest=False, hda1_size=40 << 20, hda1_content="zeros")
        build(patch.path)
        assert xz_blocks(patch.file("hda1.tgz")) == 1
        code, findings = check(patch.path)
        assert code == 1
        assert findings == [("warning", "hda1.tgz", "a single compressed block: staging cannot use more than one core "
                                                    "(updater-patch build --split-blocks recompresses it)")]
        content = xz_digest(patch.file("hda1.tgz"))

        out = build(patch.path, "--split-blocks").stdout
        assert "1 block -> 3 blocks of 16 MiB" in out and "faster" in out
        assert xz_blocks(patch.file("hda1.tgz")) == 3
        assert xz_digest(patch.file("hda1.tgz")) == content
        assert check(patch.path) == (0, [])
        assert not [n for n in os.listdir(patch.path) if n.startswith(".")]  # no scratch left


class TestCheck:
    @pytest.fixture
    def built(self, make_patch):
        patch = make_patch(manifest=False)
        build(patch.path)
        return patch

    def flip(self, path, offset=100):
        with open(path, "r+b") as f:
            f.seek(offset)
            b = f.read(1)
            f.seek(offset)
            f.write(bytes([b[0] ^ 0xFF]))

    @pytest.mark.parametrize("fault, expected", [
        ("flipped byte", ("error", "zImage", "checksum.vela line 11: the line of \"zImage\" does not verify: "
                                             "0x3800 malformed line or checksum, size or sample sum differ")),
        ("missing file", ("error", "stage2", "checksum.vela line 8: the line of \"stage2\" does not verify: "
                                             "0x2700 the listed file does not exist")),
        ("unlisted file", ("error", "notes.txt", "not in checksum.vela: the recovery patch backup fails (fatal on "
                                                 "dual-head systems) and the file is never verified")),
        ("wrong extract size", ("error", "hda1.tgz", "extractsize is 1 KiB in VERSION but hda1.tgz takes 70 KiB "
                                                     "(the unpack-or-move choice and the capacity checks use it)")),
        ("long name", ("error", "n" * 64, "the name is 64 bytes; the updater's name slot holds 63 "
                                          "(the recovery patch listing fails)")),
        ("link as zImage", ("error", "zImage", "a symbolic link where a boot image must be")),
        ("missing key", ("error", "VERSION", 'key "unique" is missing')),
        ("malformed key", ("error", "VERSION", 'key "buildnumber" is not a decimal number: "75x0" '
                                               '(the updater reads it as 75)')),
        ("unlisted boot image", ("error", "rd.gz", 'not in checksum.vela under "rd.gz": the boot partition '
                                                  'install stops (no checksum line)')),
        ("system archive not xz", ("error", "hda1.tgz", 'not an xz archive (the updater unpacks it with "xz -cd")')),
        ("no updater", ("error", "updater", "missing: the patch's own updater program is what installs it")),
    ])
    def test_each_fault_is_reported(self, built, fault, expected):
        p = built.file
        if fault == "flipped byte":
            self.flip(p("zImage"))
        elif fault == "missing file":
            os.remove(p("stage2"))
        elif fault == "unlisted file":
            open(p("notes.txt"), "w").write("x")
        elif fault == "wrong extract size":
            set_key(p("VERSION"), "extractsize", "1")
        elif fault == "long name":
            open(p("n" * 64), "w").write("x")
        elif fault == "link as zImage":
            os.remove(p("zImage"))
            os.symlink("rd.gz", p("zImage"))
        elif fault == "missing key":
            set_key(p("VERSION"), "unique", "")
            text = open(p("VERSION")).read().replace('unique=""\n', "")
            open(p("VERSION"), "w").write(text)
        elif fault == "malformed key":
            set_key(p("VERSION"), "buildnumber", "75x0")
        elif fault == "system archive not xz":
            with gzip.open(p("hda1.tgz"), "wb") as f:
                f.write(b"a tar made with the wrong compressor")
        elif fault == "no updater":
            os.remove(p("updater"))
        elif fault == "unlisted boot image":
            lines = open(p("checksum.vela")).read().splitlines(keepends=True)
            open(p("checksum.vela"), "w").write("".join(l for l in lines if " rd.gz " not in l))
        before = state(built.path)
        code, findings = check(built.path)
        assert state(built.path) == before  # check never changes the patch
        assert code == 2
        assert expected in findings

    def test_every_finding_is_listed_not_only_the_first(self, built):
        self.flip(built.file("zImage"))
        os.remove(built.file("stage2"))
        open(built.file("notes.txt"), "w").write("x")
        code, findings = check(built.path)
        assert code == 2
        assert sorted(f[1] for f in findings) == ["notes.txt", "stage2", "zImage"]

    def test_names_the_upgrade_path_and_the_model(self, built):
        res = tool("check", built.path)
        assert res.returncode == 0
        assert 'info: VERSION: built for the model "vela_x86_64_hx920+", version 6.2 build 7500' in res.stdout
        assert ('info: VERSION: upgrade path: installed 5.0 or later, build 5565 to 7320: refused with result 20; '
                'the user reads "Please upgrade to KOS 6.0-7321 first."') in res.stdout
        assert "info: VERSION: upgrade path: installed build 7321 to 7499: accepted" in res.stdout
        assert ("info: grub.oldmodel: missing: if the models HX210+ or HX420rx+ take this patch, their factory "
                "update fails (result 21) whenever it must rewrite the boot loader") in res.stdout
        assert res.stdout.endswith("0 error(s), 0 warning(s)\n")

    def test_a_patch_made_by_the_suites_builder_passes_except_for_vender(self, make_patch):
        # The builder lists "vender" under its own name only; the updater looks for "vendor".
        patch = make_patch(boot_files={"vender": 3000})
        assert check(patch.path) == (2, [("error", "vender", 'not in checksum.vela under "vendor": the boot '
                                                            'partition install stops (no checksum line)')])


class TestTry:
    @pytest.fixture
    def work(self):
        # Appliance sockets live in here: a short path in the build tree.
        path = tempfile.mkdtemp(prefix="pt", dir=build_dir())
        yield path
        shutil.rmtree(path, ignore_errors=True)

    def test_two_builds_one_refused_by_the_version_gate(self, make_patch, work):
        patch = make_patch(manifest=False)
        build(patch.path)
        env = dict(os.environ, UPDATER_PATCH_WORKDIR=work)
        res = tool("try", patch.path, "--build", "7400,5.2-5565", "--json", env=env)
        assert res.returncode == 1, res.stderr  # one run refused
        runs = json.loads(res.stdout)["runs"]
        accepted, refused = runs

        assert accepted["exit"] == 0
        assert accepted["progress"][-1] == "R:0"
        assert "modified /dev/velaboot2:/zImage" in accepted["boot_devices"]
        assert "added /dev/sda1:/.vela/patch/zImage" in accepted["root_partition"]
        assert "added /volume1/VelaUpgrade.tar" in accepted["target_volume"]
        assert "Upgrade from version 6.2.7400 to version 6.2.7500" in accepted["update_log"]

        assert refused["exit"] == 20
        assert refused["progress"][-1] == "A:-20"
        assert refused["message"] == {"extramsg": "Please upgrade to KOS 6.0-7321 first."}
        assert refused["boot_devices"] == refused["root_partition"] == refused["target_volume"] == []
        assert os.listdir(work) == []  # every appliance was torn down

    def test_a_table_per_run(self, make_patch, work):
        patch = make_patch(manifest=False)
        build(patch.path)
        env = dict(os.environ, UPDATER_PATCH_WORKDIR=work)
        res = tool("try", patch.path, "--build", "7500", env=env)
        assert res.returncode == 1
        lines = res.stdout.splitlines()
        assert lines[0] == "== installed build 7500, model default =="
        assert lines[1].startswith("  result          exit 10 (failed), progress A:-10")
        assert "  boot devices    (none)" in lines
        assert lines[-1].startswith("1 run(s) in ")
