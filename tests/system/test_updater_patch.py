"""updater-patch, the patch builders' tool: build, check and try, run as the built program.

Patches come from the test suite's builder (appliance.build_patch) without their manifest, so
that the tool writes it; the builder's independent checksum code then cross-checks the tool.
"""

import gzip
import hashlib
import json
import math
import os
import pty
import re
import signal
import stat
import shutil
import subprocess
import tarfile
import tempfile
import time

import pytest

import patch_faults
from appliance import MODELS, build_dir, bound_loops, parse_kv
from appliance.checksum import parse_manifest, posix_cksum, sample_sum

TOOL = os.path.join(build_dir(), "updater-patch")
XZ = "/usr/bin/xz"


def tool(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=600)


def build(path, *options):
    res = tool("build", *options, str(path))
    assert res.returncode == 0, res.stderr
    return res


def check(path, *options):
    """(exit status, findings other than info as (severity, code, file, text))."""
    res = tool("check", "--json", *options, str(path))
    doc = json.loads(res.stdout)
    assert doc["exit"] == res.returncode
    return res.returncode, [(f["severity"], f["code"], f["file"], f["text"]) for f in doc["findings"]
                            if f["severity"] != "info"]


def codes(path, *options):
    """(exit status, sorted (severity, code, file) of the findings other than info)."""
    code, found = check(path, *options)
    return code, sorted(f[:3] for f in found)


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


def xz_block_sizes(path):
    """Uncompressed bytes of each block of an xz file."""
    out = subprocess.run([XZ, "--robot", "-v", "--list", path], capture_output=True, text=True, check=True).stdout
    return [int(line.split("\t")[7]) for line in out.splitlines() if line.startswith("block\t")]


def xz_digest(path):
    data = subprocess.run([XZ, "-cd", path], capture_output=True, check=True).stdout
    return hashlib.sha256(data).hexdigest()


def tar_xz_of_exact_size(path, size):
    """An xz archive holding a valid tar of exactly `size` bytes (one member, then the end
    blocks and, for sizes off the 512-byte grid, trailing bytes a tar reader ignores)."""
    info = tarfile.TarInfo("usr/lib/system.img")
    payload = (size - 512 - 1024) // 512 * 512
    info.size = payload
    data = info.tobuf(format=tarfile.GNU_FORMAT) + bytes(payload) + bytes(1024)
    data += bytes(size - len(data))
    assert len(data) == size
    with open(path, "wb") as f:
        subprocess.run([XZ, "-c", "-0", "-T1"], input=data, stdout=f, check=True)


def good(make_patch, **options):
    """A patch built by the tool that every check passes on every model."""
    patch = make_patch(manifest=False, grub="both", **options)
    build(patch.path)
    return patch


class TestBuild:
    def test_build_then_check_is_clean_and_keeps_the_other_version_lines(self, make_patch):
        raw = ('# release 6.2\nunique="vela_x86_64_hx920+"\nproductversion="6.2"\nmajorversion=6\n'
               'minorversion="2"\nbuildphase="GM"\nbuildnumber="7500"\nextractsize="3"\n'
               'extractsize="9"\nbuilddate="2017/05/02"\n')
        patch = make_patch(manifest=False, version_raw=raw, boot_files={"vender": 3000}, grub="both")
        out = build(patch.path).stdout
        assert "checksum.vela: 13 files listed" in out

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

    def test_same_content_gives_the_same_manifest_byte_for_byte(self, make_patch, tmp_path):
        patch = make_patch(manifest=False, extra_files={f"f{n}": n for n in (1, 2, 3, 4, 5, 4097)})
        os.symlink("rd.gz", patch.file("link"))
        build(patch.path)
        first = open(patch.file("checksum.vela"), "rb").read()
        build(patch.path)
        assert open(patch.file("checksum.vela"), "rb").read() == first
        # Elsewhere, with other times and inode numbers: the same bytes again.
        copy = str(tmp_path / "copy")
        shutil.copytree(patch.path, copy, symlinks=True)
        os.remove(os.path.join(copy, "checksum.vela"))
        build(copy)
        assert open(os.path.join(copy, "checksum.vela"), "rb").read() == first
        # A changed file changes its own line only.
        self_lines = first.decode().splitlines()
        with open(patch.file("f4097"), "r+b") as f:
            f.write(b"\x00\x01")
        build(patch.path)
        changed = [a for a, b in zip(self_lines, open(patch.file("checksum.vela")).read().splitlines()) if a != b]
        assert [line.split()[2] for line in changed] == ["f4097"]

    def test_json(self, make_patch):
        patch = make_patch(manifest=False, grub="both")
        res = tool("build", "--json", patch.path)
        assert res.returncode == 0, res.stderr
        doc = json.loads(res.stdout)
        assert doc["exit"] == 0 and doc["refusals"] == [] and doc["listed"] == 12
        assert doc["extract_sizes_kib"]["extractsize"] == kib(patch.sizes["hda1.tgz"])
        os.remove(patch.file("zImage"))
        res = tool("build", "--json", patch.path)
        assert res.returncode == 2 and res.stderr == ""
        assert json.loads(res.stdout)["refusals"] == [
            {"code": "boot-image-missing", "severity": "error", "file": "zImage",
             "text": "missing; the updater needs it for the boot partition"}]

    @pytest.mark.parametrize("fault, options, refusal", [
        ("long name", {"extra_files": {"n" * 64: 10}}, "n" * 64 + ": the name is 64 bytes; the updater's name slot holds 63"),
        ("link as zImage", {}, "zImage: a symbolic link where a boot image must be"),
        ("fifo as rd.gz", {}, "rd.gz: not a regular file where a boot image must be"),
        ("missing boot image", {"boot_files": {"grub_cksum.vela": None}}, "grub_cksum.vela: missing"),
        ("missing key", {"version": {"buildnumber": None}}, 'VERSION: key "buildnumber" is missing'),
        ("malformed key", {"version": {"majorversion": "6a"}}, 'VERSION: key "majorversion" is not a decimal number'),
        ("invalid version", {"version": {"majorversion": "0", "minorversion": "99"}},
         "VERSION: the updater refuses this VERSION with error 7"),
        ("no updater", {"updater": None}, "updater: missing: the patch's own updater program is what installs it"),
        ("another program as updater", {"updater": "/bin/true"},
         "updater: an x86-64 program without the updater's usage text"),
        ("empty zImage", {"boot_files": {"zImage": b""}}, "zImage: 0 bytes"),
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
        assert res.stderr.splitlines()[0].startswith(f"updater-patch: refused: {refusal}")
        assert len(res.stderr.splitlines()) == 1
        if fault != "invalid version":  # judged once the sizes are in
            assert state(patch.path) == before
        assert not os.path.exists(patch.file("checksum.vela"))

    @pytest.mark.parametrize("options", [[], ["--split-blocks"], ["--json"]])
    def test_build_splits_a_single_block_system_archive_into_16_mib_blocks(self, make_patch, options):
        patch = make_patch(manifest=False, hda1_size=(16 << 20) + (64 << 10), hda1_content="zeros", grub="both")
        [total] = xz_block_sizes(patch.file("hda1.tgz"))
        content = xz_digest(patch.file("hda1.tgz"))

        res = build(patch.path, *options)
        if "--json" in options:
            doc = json.loads(res.stdout)
            notes, extractsize = doc["notes"], doc["extract_sizes_kib"]["extractsize"]
        else:
            notes = res.stdout.splitlines()
            extractsize = int(re.search(r"extractsize=(\d+)", res.stdout).group(1))
        assert notes[0].startswith("hda1.tgz: 1 block -> 2 blocks of 16 MiB;") and re.search(r"s, \d+\.\dx (faster|slower); ", notes[1]), notes
        # The long step is announced before it starts; no progress line where standard error
        # is not a terminal.
        assert res.stderr == ("updater-patch: hda1.tgz: recompressing 16 MiB into blocks of 16 MiB on every core, "
                              "then timing its decoding (--single-block skips this)\n")
        assert xz_block_sizes(patch.file("hda1.tgz")) == [16 << 20, total - (16 << 20)]
        assert xz_digest(patch.file("hda1.tgz")) == content
        # VERSION and the manifest describe the new archive (judged by the builder's own code).
        version = open(patch.file("VERSION")).read()
        assert extractsize == kib(total) == int(re.search(r'^extractsize="(\d+)"', version, re.M).group(1))
        line = next(e for e in parse_manifest(open(patch.file("checksum.vela")).read()) if e.name == "hda1.tgz")
        assert (line.checksum, line.size) == (str(posix_cksum(patch.file("hda1.tgz"))[0]),
                                              os.path.getsize(patch.file("hda1.tgz")))
        assert check(patch.path) == (0, [])
        assert not [n for n in os.listdir(patch.path) if n.startswith(".")]  # no scratch left

        # Already in blocks: left alone, and said so.
        before = state(patch.path)[patch.file("hda1.tgz")]
        out = build(patch.path, *[o for o in options if o != "--json"]).stdout
        assert "hda1.tgz: already 2 blocks; left as it is" in out
        assert state(patch.path)[patch.file("hda1.tgz")] == before

    def test_build_shows_its_progress_on_a_terminal(self, make_patch):
        patch = make_patch(manifest=False, hda1_size=(16 << 20) + (64 << 10), hda1_content="zeros", grub="both")
        master, slave = pty.openpty()
        proc = subprocess.Popen([TOOL, "build", patch.path], stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        shown = b""
        try:
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:  # EIO: the tool ended and closed the terminal
                    break
                if not data:
                    break
                shown += data
            out = proc.stdout.read()
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
        assert proc.returncode == 0
        assert out.startswith("hda1.tgz: 1 block -> 2 blocks of 16 MiB;") and "\r" not in out
        announced, text = shown.decode().split("\r\n", 1)  # the terminal ends lines with CR LF
        assert announced.startswith("updater-patch: hda1.tgz: recompressing 16 MiB into blocks")
        # Each step names itself at least once, whatever its speed: the checksums file by file.
        assert "\r\x1b[Kupdater-patch build: checksum.vela: hda1.tgz; 0:" in text
        assert text.endswith("\r\x1b[K")  # cleared before the report
        assert "\n" not in text  # one line, rewritten in place

    @pytest.mark.parametrize("case, options, note", [
        ("single block of 16 MiB", [], f"hda1.tgz: {16 << 20} bytes uncompressed, not more than one block of 16 MiB; "
                                       "left as it is"),
        ("single block over 16 MiB", ["--single-block"], "hda1.tgz: not recompressed (--single-block)"),
        ("no system archive", [], "hda1.tgz: none in the patch; nothing to recompress"),
    ])
    def test_build_leaves_the_system_archive_byte_for_byte(self, make_patch, case, options, note):
        patch = make_patch(manifest=False, grub="both", hda1_size=None if case == "no system archive" else 1024)
        if case == "single block of 16 MiB":
            tar_xz_of_exact_size(patch.file("hda1.tgz"), 16 << 20)
        if case == "single block over 16 MiB":
            tar_xz_of_exact_size(patch.file("hda1.tgz"), (16 << 20) + 1)
        before = state(patch.path).get(patch.file("hda1.tgz"))
        out = build(patch.path, *options).stdout
        assert out.splitlines()[0] == note
        assert state(patch.path).get(patch.file("hda1.tgz")) == before  # same bytes, not even rewritten
        if case == "single block over 16 MiB":
            assert check(patch.path) == (1, [("warning", "archive-single-block", "hda1.tgz",
                                              "a single compressed block: staging cannot use more than one core "
                                              "(updater-patch build recompresses it by default)")])
        else:
            assert check(patch.path) == (0, [])

    def test_a_read_only_patch_directory_is_named_with_what_to_do(self, make_patch):
        patch = make_patch(manifest=False, grub="both")
        before = state(patch.path)
        # A read-only bind mount of the patch over itself, in a mount namespace of its own.
        res = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              'mount --bind -o ro "$1" "$1" && exec "$2" build --json "$1"', "sh", patch.path, TOOL],
                             capture_output=True, text=True, timeout=600)
        assert res.returncode == 2, res.stderr
        (refusal,) = json.loads(res.stdout)["refusals"]
        assert refusal == {"code": "patch-not-writable", "severity": "error", "file": patch.path,
                           "text": "cannot write in the patch directory (Read-only file system): build writes VERSION "
                                   "and checksum.vela there; make it writable, or build a writable copy (cp -a DIR "
                                   "COPY, then updater-patch build COPY)"}
        assert state(patch.path) == before

    def test_a_refused_patch_keeps_its_system_archive(self, make_patch):
        # VERSION is judged once the sizes are in, which is after the archives were read.
        patch = make_patch(manifest=False, grub="both", version={"majorversion": "0", "minorversion": "99"})
        tar_xz_of_exact_size(patch.file("hda1.tgz"), (16 << 20) + 1)
        before = state(patch.path)[patch.file("hda1.tgz")]
        res = tool("build", patch.path)
        assert res.returncode == 2 and "the updater refuses this VERSION" in res.stderr, res.stderr
        assert state(patch.path)[patch.file("hda1.tgz")] == before
        assert not [n for n in os.listdir(patch.path) if n.startswith(".")]


class TestCheck:
    @pytest.fixture
    def built(self, make_patch):
        return good(make_patch)

    def flip(self, path, offset=100):
        with open(path, "r+b") as f:
            f.seek(offset)
            b = f.read(1)
            f.seek(offset)
            f.write(bytes([b[0] ^ 0xFF]))

    @pytest.mark.parametrize("fault, expected", [
        ("flipped byte", ("error", "manifest-mismatch", "zImage",
                          re.compile(r'checksum\.vela line 12: the line of "zImage" does not verify: checksum differs: '
                                     r'listed \d+, the file gives \d+: the file changed since the manifest was built: '
                                     r'run updater-patch build'))),
        ("truncated file", ("error", "manifest-mismatch", "zImage",
                            "size differs: listed 307200 bytes, the file has 1000: the file changed since the "
                            "manifest was built: run updater-patch build")),
        ("sample sum", ("error", "manifest-mismatch", "zImage", "sample sum differs: listed")),
        ("malformed line", ("error", "manifest-mismatch", "zImage", "the line is malformed")),
        ("missing file", ("error", "manifest-file-missing", "stage2",
                          "the line of \"stage2\" does not verify: 0x2700 the listed file does not exist")),
        ("unlisted file", ("error", "manifest-unlisted", "notes.txt",
                           "not in checksum.vela: the recovery patch backup fails")),
        ("wrong extract size", ("error", "extract-size", "hda1.tgz", "extractsize is 1 KiB in VERSION but hda1.tgz "
                                                                     "takes 70 KiB")),
        ("long name", ("error", "name-too-long", "n" * 64, "the name is 64 bytes; the updater's name slot holds 63")),
        ("link as zImage", ("error", "boot-image-type", "zImage", "a symbolic link where a boot image must be")),
        ("missing key", ("error", "version-key-missing", "VERSION", 'key "unique" is missing')),
        ("no productversion", ("warning", "version-key-missing", "VERSION",
                               'key "productversion" is missing or empty: the update log reads')),
        ("malformed key", ("error", "version-key-not-number", "VERSION",
                           'key "buildnumber" is not a decimal number: "75x0" (the updater reads it as 75)')),
        ("unlisted boot image", ("error", "manifest-unlisted", "rd.gz", 'not in checksum.vela under "rd.gz"')),
        ("system archive not xz", ("error", "archive-not-xz", "hda1.tgz", "not an xz archive")),
        ("system archive not tar", ("error", "archive-not-tar", "hda1.tgz",
                                    "not a tar: it decodes to 5 bytes, less than one tar header")),
        ("hd-pack archive not tar", ("error", "archive-not-tar", "velahdpack_img.txz",
                                     "not a tar (no header checksum")),
        ("system archive an empty tar", ("error", "archive-not-tar", "hda1.tgz", "an empty tar")),
        ("no texts", ("error", "texts-missing", "texts/enu/strings",
                      "the check job (updater -p) exits 62 and writes no verdict")),
        ("language without strings", ("error", "texts-missing", "texts/ger/strings", "(updater -p -l ger)")),
        ("text key missing", ("warning", "texts-key-missing", "texts/enu/strings", 'key "ldap_with_sha_desc" is missing')),
        ("text too long", ("warning", "texts-key-too-long", "texts/enu/strings",
                           'key "incompatible_desc" is longer than 511 characters')),
        ("template", ("warning", "texts-template", "texts/enu/strings",
                      'key "not_enough_version" must hold exactly one "%s"')),
        ("name caught by a search", ("error", "manifest-search-ambiguous", "zImage.old",
                                     'its checksum.vela line also matches the updater\'s search for "zImage" '
                                     '(grep -i): it goes onto the boot partition with that file')),
        # "." of "rd.gz" is grep's any character: the line of rd_gz.txt goes with rd.gz.
        ("name caught through the wildcard", ("error", "manifest-search-ambiguous", "rd_gz.txt",
                                              'its checksum.vela line also matches the updater\'s search for '
                                              '"rd.gz" (grep -i)')),
        ("template without conversion", ("warning", "texts-template", "texts/enu/strings",
                                         "no other conversion; it has 0 conversion(s)")),
        ("no updater", ("error", "updater-missing", "updater", "missing: the patch's own updater program")),
        ("VERSION with a byte-order mark", ("error", "version-bom", "VERSION",
                                            'starts with a UTF-8 byte-order mark (EF BB BF): the updater reads it as '
                                            'part of the first key\'s name, so "unique" is not found')),
        ("manifest with CRLF line ends", ("error", "manifest-mismatch", "zImage",
                                          "the line ends with a carriage return (CRLF line ends")),
        ("malformed key, manifest stale", ("error", "manifest-mismatch", "VERSION",
                                           "mend what updater-patch build refuses first (VERSION: "
                                           "version-key-not-number), then run updater-patch build")),
        ("updater not executable", ("error", "updater-not-executable", "updater",
                                    'mode 0644, not executable: the caller cannot run it ("Permission denied", '
                                    "exit 126) and nothing is installed; run chmod 755 on it")),
        ("updater another program", ("error", "updater-not-updater", "updater",
                                     "an x86-64 program without the updater's usage text")),
        ("updater a script", ("error", "updater-not-elf", "updater",
                              "a script, not an x86-64 ELF program: the appliance (x86-64 Linux) cannot run it")),
        ("updater a link", ("error", "updater-type", "updater", "a symbolic link: the caller runs the updater")),
        ("empty zImage", ("error", "boot-image-empty", "zImage",
                          "0 bytes: the update installs it on the boot partition and the appliance no longer boots")),
        ("empty stage2", ("error", "boot-image-empty", "stage2", "0 bytes: the update installs it as the boot loader")),
        ("zImage larger than the boot partition", ("error", "boot-partition-full", "zImage",
                                                   re.compile(r"zImage, rd.gz, grub_cksum.vela take \d+ KiB on the boot "
                                                              r"partition of HX920\+, which holds 16384 KiB .*: the "
                                                              r"install stops there \(result 16, phase P\)"))),
        ("system archive cut short", ("error", "archive-truncated", "hda1.tgz",
                                      re.compile(r'the tar is cut short: \d+ bytes of member "[^"]+" \(with its '
                                                 r"padding\) are missing: the update stages it without complaint"))),
        ("system archive without its end", ("error", "archive-truncated", "hda1.tgz",
                                            "without the end-of-archive block, so members may be missing")),
        ("no GRUB_VER", ("warning", "grub-ver-missing", "GRUB_VER", "missing: the factory update takes")),
        ("GRUB_VERSION 0", ("warning", "grub-ver-invalid", "GRUB_VER", 'GRUB_VERSION is "0", not a number from 1 to 99')),
    ])
    def test_each_fault_is_reported(self, built, fault, expected):
        p = built.file
        if fault == "flipped byte":
            self.flip(p("zImage"))
        elif fault == "truncated file":
            os.truncate(p("zImage"), 1000)
        elif fault in ("sample sum", "malformed line"):
            lines = open(p("checksum.vela")).read().splitlines()
            i = next(n for n, line in enumerate(lines) if line.split()[2] == "zImage")
            f = lines[i].split()
            f[4] = str(int(f[4]) + 1) if fault == "sample sum" else "x"
            lines[i] = " ".join(f)
            open(p("checksum.vela"), "w").write("\n".join(lines) + "\n")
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
            text = "".join(line for line in open(p("VERSION")).readlines() if not line.startswith("unique="))
            open(p("VERSION"), "w").write(text)
        elif fault == "no productversion":
            text = "".join(line for line in open(p("VERSION")).readlines() if not line.startswith("productversion="))
            open(p("VERSION"), "w").write(text)
        elif fault == "malformed key":
            set_key(p("VERSION"), "buildnumber", "75x0")
        elif fault == "system archive not xz":
            with gzip.open(p("hda1.tgz"), "wb") as f:
                f.write(b"a tar made with the wrong compressor")
        elif fault == "system archive not tar":
            open(p("hda1.tgz"), "wb").write(patch_faults.xz_of(b"hello"))
        elif fault == "hd-pack archive not tar":
            open(p("velahdpack_img.txz"), "wb").write(patch_faults.xz_of(os.urandom(4096)))
        elif fault == "system archive an empty tar":
            open(p("hda1.tgz"), "wb").write(patch_faults.xz_of(bytes(10240)))
        elif fault == "no texts":
            shutil.rmtree(p("texts"))
        elif fault == "language without strings":
            os.mkdir(p("texts/ger"))
        elif fault == "text key missing":
            open(p("texts/enu/strings"), "w").write(patch_faults.strings_without("ldap_with_sha_desc"))
        elif fault == "text too long":
            open(p("texts/enu/strings"), "w").write(patch_faults.strings_without("incompatible_desc")
                                                    + 'incompatible_desc="' + "x" * 512 + '"\n')
        elif fault == "template":
            open(p("texts/enu/strings"), "w").write(patch_faults.strings_without("not_enough_version")
                                                    + 'not_enough_version="Install %s, then %d."\n')
        elif fault == "template without conversion":
            open(p("texts/enu/strings"), "w").write(patch_faults.strings_without("not_enough_version")
                                                    + 'not_enough_version="Please upgrade first."\n')
        elif fault == "name caught through the wildcard":
            open(p("rd_gz.txt"), "w").write("notes on the ramdisk\n")
            build(built.path)
        elif fault == "name caught by a search":
            shutil.copyfile(p("zImage"), p("zImage.old"))
            build(built.path)
        elif fault == "no updater":
            os.remove(p("updater"))
        elif fault == "VERSION with a byte-order mark":
            text = open(p("VERSION"), "rb").read()
            open(p("VERSION"), "wb").write(b"\xef\xbb\xbf" + text)
            assert text.startswith(b"unique=")
        elif fault == "manifest with CRLF line ends":
            text = open(p("checksum.vela"), "rb").read()
            open(p("checksum.vela"), "wb").write(text.replace(b"\n", b"\r\n"))
        elif fault == "malformed key, manifest stale":
            set_key(p("VERSION"), "buildnumber", "75x0")
        elif fault == "updater not executable":
            os.chmod(p("updater"), 0o644)
        elif fault == "updater another program":
            shutil.copyfile("/bin/true", p("updater"))
        elif fault == "updater a script":
            open(p("updater"), "w").write("#!/bin/sh\nexit 0\n")
        elif fault == "updater a link":
            os.remove(p("updater"))
            os.symlink(os.path.join(build_dir(), "updater"), p("updater"))
        elif fault in ("empty zImage", "empty stage2"):
            open(p(fault.split()[1]), "w").close()
        elif fault == "zImage larger than the boot partition":
            open(p("zImage"), "wb").write(os.urandom(17 << 20))
        elif fault in ("system archive cut short", "system archive without its end"):
            tar = subprocess.run([XZ, "-dc", p("hda1.tgz")], capture_output=True, check=True).stdout
            # Cut inside the last member's data, or right after it (the end blocks gone).
            cut = len(tar.rstrip(b"\0"))
            cut = cut - 100 if fault == "system archive cut short" else (cut + 511) // 512 * 512
            open(p("hda1.tgz"), "wb").write(patch_faults.xz_of(tar[:cut]))
        elif fault == "no GRUB_VER":
            os.remove(p("GRUB_VER"))
        elif fault == "GRUB_VERSION 0":
            open(p("GRUB_VER"), "w").write('GRUB_VERSION="0"\n')
        elif fault == "unlisted boot image":
            lines = open(p("checksum.vela")).read().splitlines(keepends=True)
            open(p("checksum.vela"), "w").write("".join(l for l in lines if " rd.gz " not in l))
        severity, kind, file, text = expected
        if severity == "warning":
            build(built.path)  # the manifest fits again: the fault is alone
        before = state(built.path)
        code, findings = check(built.path)
        assert state(built.path) == before  # check never changes the patch
        assert code == (2 if severity == "error" else 1)
        matching = [f for f in findings if f[:3] == (severity, kind, file)]
        assert matching, findings
        assert any(text.search(f[3]) if isinstance(text, re.Pattern) else text in f[3] for f in matching), matching

    def test_every_finding_is_listed_not_only_the_first(self, built):
        self.flip(built.file("zImage"))
        os.remove(built.file("stage2"))
        open(built.file("notes.txt"), "w").write("x")
        code, findings = check(built.path)
        assert code == 2
        assert sorted(f[2] for f in findings) == ["notes.txt", "stage2", "stage2", "zImage"]

    @pytest.mark.parametrize("grub, model, models, expected", [
        ("both", "HX920+", None, []),
        ("both", "HX210+", None, []),
        ("stage2", "HX920+", None, []),
        ("stage2", "HX210+", None, [("error", "grub-oldmodel-missing", "grub.oldmodel")]),
        ("stage2", "HX420rx+", "HX420rx+-j", [("error", "grub-oldmodel-missing", "grub.oldmodel")]),
        # Asked for a model the patch is not for: refused there (result 12), and judged there.
        ("stage2", "HX920+", "HX920+-j,HX420rx+", [("error", "grub-oldmodel-missing", "grub.oldmodel"),
                                                   ("error", "model-mismatch", "VERSION")]),
        ("grub.oldmodel", "HX920+", None, [("warning", "stage2-missing", "stage2")]),
        ("grub.oldmodel", "HX210+", None, [("warning", "stage2-missing", "stage2")]),
        (None, "HX920+", None, [("warning", "stage2-missing", "stage2")]),
        (None, "HX210+", None, [("error", "grub-oldmodel-missing", "grub.oldmodel")]),
    ])
    def test_boot_loader_files_per_model_family(self, make_patch, grub, model, models, expected):
        patch = make_patch(manifest=False, grub=grub, version={"unique": MODELS[model].unique})
        build(patch.path)
        options = ("--model", models) if models else ()
        code, found = codes(patch.path, *options)
        assert found == expected
        assert code == (2 if any(f[0] == "error" for f in expected) else 1 if expected else 0)

    @pytest.mark.parametrize("unique, models, expected, checked", [
        # The models its unique names, by default.
        ("vela_x86_64_hx210+", None, [], "checked for HX210+ (the models its unique names; --model names others)"),
        # A typo: no appliance takes it.
        ("vela_x86_64_hx92O+", None, [("error", "model-unknown", "VERSION")],
         "checked for HX920+, HX210+, HX420rx+ (every known model: the patch names none of them)"),
        ("vela_x86_64_hx92O+", "HX920+", [("error", "model-unknown", "VERSION")],
         "checked for HX920+ (named with --model)"),
        # Built for HX210+, meant for HX920+.
        ("vela_x86_64_hx210+", "HX920+", [("error", "model-mismatch", "VERSION")],
         "checked for HX920+ (named with --model)"),
    ])
    def test_identity_against_the_known_models(self, make_patch, unique, models, expected, checked):
        patch = make_patch(manifest=False, grub="both", version={"unique": unique})
        build(patch.path)
        options = ("--model", models) if models else ()
        res = tool("check", *options, patch.path)
        assert codes(patch.path, *options) == (2 if expected else 0, expected)
        assert f"info: {patch.path}: {checked}\n" in res.stdout
        if expected == [("error", "model-mismatch", "VERSION")]:
            assert ('error: VERSION: unique is "vela_x86_64_hx210+", not HX920+\'s "vela_x86_64_hx920+": HX920+ '
                    "refuses the patch (result 12); it is a patch for HX210+: check and try it with --model HX210+, "
                    'or set unique="vela_x86_64_hx920+" in VERSION and run updater-patch build to make it one for '
                    "HX920+\n") in res.stdout
        elif expected:
            assert ('error: VERSION: unique is "vela_x86_64_hx92O+", the identity of no known model (HX920+ '
                    '"vela_x86_64_hx920+", HX210+ "vela_x86_64_hx210+", HX420rx+ "vela_x86_64_hx420rx+"): every '
                    "appliance refuses the patch (result 12); set the unique of the model it is for in VERSION and "
                    "run updater-patch build\n") in res.stdout

    @pytest.mark.parametrize("size, warned", [(16 << 20, False), ((16 << 20) + 1, True)])
    def test_single_block_warning_starts_above_one_block(self, make_patch, size, warned):
        patch = make_patch(manifest=False, grub="both")
        tar_xz_of_exact_size(patch.file("hda1.tgz"), size)
        build(patch.path, "--single-block")
        assert xz_blocks(patch.file("hda1.tgz")) == 1
        expected = [("warning", "archive-single-block", "hda1.tgz")] if warned else []
        assert codes(patch.path) == (1 if warned else 0, expected)

    def test_names_the_upgrade_path_and_the_model(self, built):
        res = tool("check", built.path)
        assert res.returncode == 0
        assert 'info: VERSION: built for the model HX920+ (unique "vela_x86_64_hx920+"), version 6.2 build 7500' in res.stdout
        assert ('info: VERSION: upgrade path: installed 5.0 or later, build 5565 to 7320: refused with result 20; '
                'the user reads "Please upgrade to KOS 6.0-7321 first."') in res.stdout
        assert "info: VERSION: upgrade path: installed build 7321 to 7499: accepted" in res.stdout
        assert res.stdout.endswith("0 error(s), 0 warning(s)\n")

    def test_a_missing_directory_is_named(self, tmp_path):
        missing = str(tmp_path / "nothing")
        res = tool("check", missing)
        assert res.returncode == 2
        assert res.stdout.splitlines()[0] == f"error: {missing}: cannot read the directory: No such file or directory"
        assert codes(missing) == (2, [("error", "patch-unreadable", missing)])

    def test_a_patch_made_by_the_suites_builder_passes_except_for_vender(self, make_patch):
        # The builder lists "vender" under its own name only; the updater looks for "vendor".
        patch = make_patch(boot_files={"vender": 3000}, grub="both")
        assert codes(patch.path) == (2, [("error", "manifest-unlisted", "vender")])

    @pytest.mark.parametrize("fault", patch_faults.FAULTS, ids=lambda f: f.name)
    def test_the_fault_corpus_is_reported(self, tmp_path, fault):
        patch = patch_faults.make_fault(fault, str(tmp_path / "p"))
        doc = patch_faults.check(patch, fault.models)
        found = {(f["severity"], f["code"]) for f in doc["findings"]}
        assert fault.expect in found, doc["findings"]
        assert doc["exit"] == (2 if fault.expect[0] == "error" else 1)


class TestCommandLine:
    """Options, help and exit codes of build and check (try has its own table below)."""

    @pytest.mark.parametrize("args", [["--help"], ["build", "--help"], ["check", "--help"], ["try", "--help"],
                                      ["report", "--help"],
                                      ["--version"], ["check", "--version"]])
    def test_help_and_version_exit_0(self, args):
        res = tool(*args)
        assert res.returncode == 0, res.stderr
        assert res.stderr == ""
        if "--version" in args:
            assert re.fullmatch(r"updater-patch \d+\.\d+\n", res.stdout)
        else:
            assert res.stdout.startswith("usage: updater-patch")

    @pytest.mark.parametrize("args, message", [
        ([], None),
        (["frobnicate", "x"], "updater-patch: unknown command frobnicate"),
        (["build"], "updater-patch: no patch directory"),
        (["build", "--jsonx", "d"], "updater-patch: unknown option --jsonx"),
        (["check", "a", "b"], "updater-patch: one patch directory only"),
        (["check", "--model"], "updater-patch: --model needs a value"),
        (["check", "--model", "", "d"], 'updater-patch: --model: not a model list: ""'),
        (["check", "--model", "HX920+,,HX210+", "d"], "updater-patch: --model: not a model list"),
        (["check", "--model", "HX920+,HX21O+", "d"],
         'updater-patch: --model: unknown model "HX21O+" (known models: HX920+, HX210+, HX420rx+)\n'),
        (["check", "--model", "HX9200", "d"],
         'updater-patch: --model: unknown model "HX9200" (known models: HX920+, HX210+, HX420rx+)\n'),
        (["build", "--model", "HX920+", "d"], "updater-patch: unknown option --model"),
        (["build", "--split-blocks", "--single-block", "d"],
         "updater-patch: --split-blocks and --single-block exclude each other"),
        (["build", "--single-block", "d", "--json", "--split-blocks"],
         "updater-patch: --split-blocks and --single-block exclude each other"),
    ])
    def test_usage_errors_exit_2(self, args, message):
        res = tool(*args)
        assert res.returncode == 2
        assert res.stdout == ""
        if message:
            assert res.stderr.startswith(message)


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(path + "/")]


def loops_under(path):
    return [b for b in bound_loops().values() if b.startswith(path + "/")]


class TestTry:
    @pytest.fixture
    def work(self):
        # Appliance sockets live in here: a short path in the build tree.
        path = tempfile.mkdtemp(prefix="pt", dir=build_dir())
        yield path
        shutil.rmtree(path, ignore_errors=True)

    @pytest.fixture
    def built_patch(self, make_patch):
        return good(make_patch).path

    def try_(self, work, *args):
        return tool("try", *args, env=dict(os.environ, UPDATER_PATCH_WORKDIR=work))

    def test_two_builds_one_refused_by_the_version_gate(self, make_patch, work):
        patch = make_patch(manifest=False)
        build(patch.path)
        res = self.try_(work, patch.path, "--build", "7400,5.2-5565", "--json")
        assert res.returncode == 1, res.stderr  # one run refused
        doc = json.loads(res.stdout)
        assert doc["check"]["exit"] == 0  # the default model needs no grub.oldmodel
        assert (doc["passed"], doc["failed"]) == (1, 1)
        accepted, refused = doc["runs"]

        assert accepted["exit"] == 0 and accepted["passed"]
        assert accepted["progress"][-1] == "R:0"
        assert accepted["precheck"] == {"exit": 0, "verdict": {"can_continue": "yes", "reason": ""}}
        assert "modified /dev/velaboot2:/zImage" in accepted["boot_devices"]
        assert "added /dev/sda1:/.vela/patch/zImage" in accepted["root_partition"]
        assert "added /volume1/VelaUpgrade.tar" in accepted["target_volume"]
        assert "Upgrade from version 6.2.7400 to version 6.2.7500" in accepted["update_log"]

        assert (refused["exit"], refused["letter"]) == (20, "A")
        assert refused["meaning"].startswith("the installed system is too old for a direct update")
        assert refused["failure_line"] == "fail to analyze, error = 20, Success"
        assert refused["progress"][-1] == "A:-20"
        assert refused["message"] == {"extramsg": "Please upgrade to KOS 6.0-7321 first."}
        assert refused["boot_devices"] == refused["root_partition"] == refused["target_volume"] == []
        assert os.listdir(work) == []  # every appliance was torn down

    def test_the_report_starts_with_the_cause(self, make_patch, work):
        # Built for HX210+ but without the old models' boot loader: check says so, and on
        # HX210+ the factory update fails.
        patch = make_patch(manifest=False, version={"unique": MODELS["HX210+"].unique})
        build(patch.path)
        res = self.try_(work, patch.path, "--model", "HX210+")
        assert res.returncode == 1, res.stderr
        lines = res.stdout.splitlines()
        assert lines[0] == "== updater-patch check: exit 2 =="
        assert lines[1].startswith("  error: grub.oldmodel: missing: the factory update of the models HX210+ and "
                                   "HX420rx+ fails (result 21)")
        run = lines[lines.index("== 1/1 installed build 7400, model HX210+, mode default, generation current ==") + 1:]
        assert run[0] == "  cause           result 21, phase P: the factory partition cannot be updated (rollback)"
        assert re.match(r"  (failing|last) command ", run[1])
        assert run[2] == "  failure line    fail to upgrade factory partition"
        assert run[3].startswith("  check (-p)      exit 0, can_continue=yes")
        assert run[4].startswith("  timeline        A:10 P:0 ") and run[4].endswith(" P:-21")
        assert lines[-1] == "0 passed, 1 failed"

    def test_the_appliance_has_the_identity_of_the_model_tried(self, make_patch, work):
        # Built for HX210+, tried as HX920+: refused there as on the appliance, whatever the
        # patch says of itself.
        patch = make_patch(manifest=False, grub="both", version={"unique": MODELS["HX210+"].unique})
        build(patch.path)
        res = self.try_(work, patch.path, "--model", "HX920+", "--json")
        assert res.returncode == 1, res.stderr
        doc = json.loads(res.stdout)
        assert [(f["severity"], f["code"]) for f in doc["check"]["findings"] if f["severity"] != "info"] == [
            ("error", "model-mismatch")]
        (run,) = doc["runs"]
        assert (run["exit"], run["letter"], run["passed"]) == (12, "A", False)
        assert any("Org Unique = [vela_x86_64_hx920+], New Unique=[vela_x86_64_hx210+]" in line
                   for line in run["errors"]), run["errors"]
        assert run["boot_devices"] == run["root_partition"] == run["target_volume"] == []

    def test_a_name_that_is_not_utf8_is_escaped_never_a_traceback(self, built_patch, work):
        name = os.path.join(os.fsencode(built_patch), b"caf\xe9 \\.txt")
        open(name, "w").close()  # added after the build
        res = subprocess.run([TOOL, "check", "--json", built_patch], capture_output=True, timeout=600)
        doc = json.loads(res.stdout.decode("utf-8"))
        assert {"code": "manifest-unlisted", "severity": "error", "file": "caf\\xe9 \\\\.txt", "escaped": True} \
            .items() <= next(f for f in doc["findings"] if f["code"] == "manifest-unlisted").items()
        assert doc["escaped"].startswith('names or texts marked "escaped" held bytes that are not UTF-8')
        res = subprocess.run([TOOL, "try", built_patch, "--json"], capture_output=True, timeout=600,
                             env=dict(os.environ, UPDATER_PATCH_WORKDIR=work))
        assert res.returncode == 1 and res.stderr == b""  # the check error fails the run
        doc = json.loads(res.stdout.decode("utf-8"))
        (run,) = doc["runs"]
        assert run["exit"] == 0 and run["escaped"] is True
        assert "added /dev/sda1:/.vela/patch/caf\\xe9 \\\\.txt" in run["root_partition"]
        assert doc["escaped"] == doc["check"]["escaped"]

    @pytest.mark.parametrize("make, message", [
        (lambda p: os.path.join(p, "nothing"), "no such directory: name the patch directory"),
        (lambda p: os.path.join(p, "VERSION"), "not a directory: name the patch directory"),
        (lambda p: (os.remove(os.path.join(p, "updater")), p)[1],
         "no updater program in the patch: copy the updater built for this release into it"),
    ])
    def test_a_patch_that_is_none_says_what_to_do(self, make_patch, work, make, message):
        patch = make_patch(manifest=False)
        path = make(patch.path)
        res = self.try_(work, path)
        assert res.returncode == 2 and res.stdout == ""
        assert res.stderr == f"updater-patch try: {path}: {message}" + res.stderr.split(message, 1)[1]
        assert len(res.stderr.splitlines()) == 1

    def test_check_errors_fail_try_where_the_update_succeeds(self, tmp_path, work):
        fault = next(f for f in patch_faults.FAULTS if f.name == "system-archive-not-tar")
        patch = patch_faults.make_fault(fault, str(tmp_path / "p"))
        res = self.try_(work, patch, "--json")
        assert res.returncode == 1, res.stderr
        doc = json.loads(res.stdout)
        (run,) = doc["runs"]
        assert run["exit"] == 0 and run["run_passed"] and not run["passed"]
        assert ("error", "archive-not-tar") in {(f["severity"], f["code"]) for f in doc["check"]["findings"]}
        assert (doc["passed"], doc["failed"]) == (0, 1)

    def test_network_install_does_not_run_the_check_job(self, make_patch, work):
        patch = good(make_patch)
        res = self.try_(work, patch.path, "--network-install")
        lines = res.stdout.splitlines()
        assert "  check (-p)      not run: on a network-install appliance -p is an update run of its own" in lines
        assert not any("can_continue" in line for line in lines)
        assert lines[-1] in ("1 passed, 0 failed", "0 passed, 1 failed")
        assert res.returncode == (0 if lines[-1].startswith("1") else 1)

    @pytest.mark.parametrize("args, env_workdir, option", [
        (["--build", ""], None, "--build"),
        (["--build", "7400,,7500"], None, "--build"),
        (["--build", "74a0"], None, "--build"),
        (["--build", "0"], None, "--build"),
        (["--build", " 7400"], None, "--build"),
        (["--model", ""], None, "--model"),
        (["--model", "HX920+,"], None, "--model"),
        (["--model", "HX 920"], None, "--model"),
        (["--model", "HX920+,HX21O+"], None, "--model: unknown model 'HX21O+' (known models: HX920+, HX210+,"),
        (["--model", "HX9200"], None, "--model: unknown model 'HX9200' (known models: HX920+, HX210+, HX420rx+)"),
        (["--jobs", "0"], None, "--jobs"),
        (["--jobs", "-3"], None, "--jobs"),
        (["--jobs", "65"], None, "--jobs"),
        (["--jobs", "two"], None, "--jobs"),
        (["--volume-free", "99999999999999999999999"], None, "--volume-free"),
        (["--volume-free", "-1"], None, "--volume-free"),
        (["--volume-free", "1e6"], None, "--volume-free"),
        ([], "x" * 100, "UPDATER_PATCH_WORKDIR"),
        ([], "with blank", "UPDATER_PATCH_WORKDIR"),
        (["--frobnicate"], None, "--frobnicate"),
    ])
    def test_usage_errors_exit_2_before_any_appliance(self, make_patch, work, args, env_workdir, option):
        patch = make_patch(manifest=False)
        build(patch.path)
        workdir = os.path.join(work, env_workdir) if env_workdir else work
        res = self.try_(workdir, patch.path, *args)
        assert res.returncode == 2
        assert res.stdout == ""
        assert len(res.stderr.splitlines()) == 1, res.stderr
        assert res.stderr.startswith("updater-patch try: ") and option in res.stderr
        assert os.listdir(work) == []  # no appliance was started

    @pytest.mark.parametrize("signum, code, moment", [
        (signal.SIGINT, 130, "being made"), (signal.SIGINT, 130, "devices bound"),
        (signal.SIGTERM, 143, "being made"), (signal.SIGTERM, 143, "devices bound"),
        (signal.SIGHUP, 129, "devices bound"),  # a closed CI terminal
    ])
    def test_a_signal_tears_every_appliance_down(self, make_patch, work, signum, code, moment):
        patch = good(make_patch)
        env = dict(os.environ, UPDATER_PATCH_WORKDIR=work)
        proc = subprocess.Popen([TOOL, "try", patch.path, "--build", "7400,7401,7402", "--jobs", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            # Wait for an appliance that is being made (its work directory has its owner), or
            # one whose disk images are bound to loop devices.
            def reached():
                if moment == "devices bound":
                    return loops_under(work) != []
                return any(os.path.exists(os.path.join(work, d, "owner")) for d in os.listdir(work))

            deadline = time.monotonic() + 120
            while not reached():
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "no appliance came up"
                time.sleep(0.05)
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == code, err
        name = signal.Signals(signum).name
        assert err == f"updater-patch try: interrupted by {name}; every appliance was torn down\n"
        assert os.listdir(work) == []
        assert loops_under(work) == [] and mounts_under(work) == []

    def test_an_installed_tool_tries_a_patch(self, make_patch, work, tmp_path):
        prefix = str(tmp_path / "prefix")
        subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix], check=True, capture_output=True,
                       timeout=300)
        patch = good(make_patch)
        env = dict(os.environ, UPDATER_PATCH_WORKDIR=work)
        env.pop("PYTHONPATH", None)
        res = subprocess.run([os.path.join(prefix, "bin", "updater-patch"), "try", patch.path], capture_output=True,
                             text=True, env=env, timeout=600)
        assert res.returncode == 0, res.stderr
        assert res.stdout.splitlines()[-1] == "1 passed, 0 failed"
        assert os.listdir(work) == []

    def test_the_fault_corpus_keeps_check_ahead_of_try(self, tmp_path, work):
        # CI tries the representative faults; patch_faults.py tries them all by hand.
        full = bool(os.environ.get("UPDATER_PATCH_FULL_CORPUS"))
        missed = []
        for fault in patch_faults.FAULTS:
            if not (fault.ci or full):
                continue
            patch = patch_faults.make_fault(fault, str(tmp_path / fault.name))
            found = patch_faults.check(patch, fault.models)
            tried = patch_faults.try_patch(patch, fault.models, work)
            assert tried["exit"] in (0, 1), tried
            if any(not run["run_passed"] for run in tried["runs"]) and found["exit"] == 0:
                missed.append(fault.name)
            assert os.listdir(work) == []
        assert missed == []
