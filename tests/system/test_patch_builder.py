"""The patch builder and its checksum code, checked against independent references: GNU cksum
for the CRC, the fixed sample values and the sampling rules for the sample sum."""

import lzma
import math
import os
import random
import subprocess
import tarfile

import pytest

from appliance import build_dir
from appliance.checksum import (ERR_OUT_OF_RANGE, ERR_STAT, PosixCrc, SampleError, parse_manifest, posix_cksum,
                                posix_crc_reference, sample_sum, write_manifest)

VERSION_KEYS = {"unique", "productversion", "majorversion", "minorversion", "buildphase", "buildnumber",
                 "extractsize", "packageextractsize", "indexdbextractsize", "velahdpackimgextractsize"}


def gnu_cksum(path):
    out = subprocess.run(["/usr/bin/cksum", path], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


class TestCrc:
    @pytest.mark.parametrize("size", [0, 1, 2, 3, 4, 5, 255, 256, 257, 65535, 65536, 65537, 1 << 20])
    def test_crc_matches_gnu_cksum_and_the_bitwise_reference(self, tmp_path, size):
        data = random.Random(size).randbytes(size)
        path = tmp_path / "f"
        path.write_bytes(data)
        assert posix_cksum(str(path)) == gnu_cksum(str(path))
        if size <= 65537:
            assert posix_cksum(str(path))[0] == posix_crc_reference(data)

    def test_streaming_in_uneven_pieces_gives_the_same_value(self):
        data = random.Random(5).randbytes(10007)
        crc = PosixCrc()
        for i in range(0, len(data), 333):
            crc.update(data[i:i + 333])
        assert (crc.value(), crc.length) == (posix_crc_reference(data), len(data))
        assert crc.value() == crc.value()  # reading the value does not disturb the stream


class TestSampleSum:
    def test_fixed_values_of_special_files(self, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        empty = tmp_path / "empty"
        empty.write_bytes(b"")
        block = next(f"/dev/{n}" for n in sorted(os.listdir("/dev")) if n.startswith("loop") and n[4:].isdigit())
        cases = [(block, (117, 2552, 0)), ("/dev/null", (130, 1814, 0)), (str(fifo), (51, 1824, 0)),
                 (str(empty), (0, 2767, 0))]
        for path, expected in cases:
            for position in (-1, 0, 999999):  # the requested position is ignored
                s = sample_sum(path, position)
                assert (s.offset, s.sum, s.size) == expected, path

    def test_symlink_is_its_target_text(self, tmp_path):
        link = tmp_path / "l"
        os.symlink("some/target", link)  # 11 characters, never read
        s = sample_sum(str(link), 11 + 7)
        assert (s.offset, s.sum, s.size) == (7, 7, 11)

    @pytest.mark.parametrize("content,position,offset,total", [
        (b"\x01", 1, 0, 1),                      # 1 to 3 bytes: the whole file from offset 0
        (b"\x01\x02\x03", 3 + 2, 0, 6),
        (b"\x01\x02\x03\x04\x05", 5 + 2, 1, 14),  # near the end, offset <= 3: size - 4
        (bytes(range(10)), 10 + 9, 5, 5 + 6 + 7 + 8),  # near the end, offset > 3: four back
        (bytes(range(10)), 10 + 6, 6, 6 + 7 + 8 + 9),  # the last four bytes fit
        (bytes(range(10)), 10 + 7, 3, 3 + 4 + 5 + 6),
        (bytes([255] * 8), 8, 0, 1020),
    ])
    def test_offsets_and_sums(self, tmp_path, content, position, offset, total):
        f = tmp_path / "f"
        f.write_bytes(content)
        s = sample_sum(str(f), position)
        assert (s.offset, s.sum, s.size) == (offset, total, len(content))

    def test_errors(self, tmp_path):
        f = tmp_path / "f"
        f.write_bytes(b"abcdef")
        with pytest.raises(SampleError) as e:
            sample_sum(str(f), 5)
        assert e.value.code == ERR_OUT_OF_RANGE
        with pytest.raises(SampleError) as e:
            sample_sum(str(tmp_path / "missing"), 10)
        assert e.value.code == ERR_STAT

    def test_written_position_samples_the_same_bytes_again(self, tmp_path):
        rng = random.Random(3)
        names = []
        for size in (1, 2, 3, 4, 5, 6, 7, 8, 100, 4096):
            name = f"f{size}"
            (tmp_path / name).write_bytes(rng.randbytes(size))
            names.append(name)
        for seed in range(20):
            for e in write_manifest(str(tmp_path), names, seed=seed):
                path = str(tmp_path / e.name)
                assert e.position >= e.size
                again = sample_sum(path, e.position)
                assert again.sum == e.sample
                data = open(path, "rb").read()
                assert e.sample == sum(data[again.offset:again.offset + 4])


class TestPatch:
    def test_default_patch_has_every_part(self, make_patch):
        patch = make_patch()
        assert set(patch.files) == {"updater", "VERSION", "checksum.vela", "zImage", "rd.gz", "grub_cksum.vela",
                                    "stage2", "GRUB_VER", "grub.conf", "hda1.tgz", "indexdb.txz",
                                    "velahdpack_img.txz", "packages", "texts"}
        with open(patch.file("updater"), "rb") as a, open(os.path.join(build_dir(), "updater"), "rb") as b:
            assert a.read() == b.read()
        assert os.access(patch.file("updater"), os.X_OK)
        version = dict(line.split("=", 1) for line in open(patch.file("VERSION")).read().splitlines())
        assert VERSION_KEYS <= set(version)
        assert all(v.startswith('"') and v.endswith('"') for v in version.values())
        strings = open(patch.file("texts/enu/strings")).read()
        for key in ("not_enough_version", "full_volume_desc", "ldap_with_sha_desc", "incompatible_desc",
                    "never_support_desc"):
            assert f'\n{key}="' in strings
        assert open(patch.file("GRUB_VER")).read() == 'GRUB_VERSION="4"\n'
        assert "unit=1" in open(patch.file("grub.conf")).read()

    def test_archives_are_xz_tars_and_sizes_match_version(self, make_patch):
        patch = make_patch(hda1_size=300 * 1024 + 5, indexdb_size=20000, hdpack_size=1, packages={"a.spk": 3000,
                                                                                                    "b.spk": 2000})
        kib = {}
        for name in ("hda1.tgz", "indexdb.txz", "velahdpack_img.txz"):
            raw = lzma.open(patch.file(name)).read()  # what "/usr/bin/xz -cd" gives
            kib[name] = math.ceil(len(raw) / 1024)
            with tarfile.open(patch.file(name), "r:xz") as tar:
                assert tar.getnames()
        with tarfile.open(patch.file("hda1.tgz"), "r:xz") as tar:
            assert tar.getmember("usr/lib/system.img").size == 300 * 1024 + 5
        assert patch.version["extractsize"] == str(kib["hda1.tgz"])
        assert patch.version["indexdbextractsize"] == str(kib["indexdb.txz"])
        assert patch.version["velahdpackimgextractsize"] == str(kib["velahdpack_img.txz"])
        assert patch.version["packageextractsize"] == str(math.ceil(5000 / 1024))
        # xz itself agrees that the file is valid
        assert subprocess.run(["/usr/bin/xz", "-t", patch.file("hda1.tgz")]).returncode == 0

    @pytest.mark.parametrize("xz_options, blocks", [(("-T1", "-0"), 1), (("-T0", "-0", "--block-size=1MiB"), 4)])
    def test_text_system_archive_in_one_or_many_blocks(self, make_patch, xz_options, blocks):
        size = 3 * 1024 * 1024 + 17
        patch = make_patch(hda1_size=size, hda1_content="text", hda1_xz=xz_options)
        with tarfile.open(patch.file("hda1.tgz"), "r:xz") as tar:
            data = tar.extractfile("usr/lib/system.img").read()
        assert len(data) == size
        words = data.split()
        assert len(set(words)) <= 512 and all(w.isalpha() and w.islower() for w in words[:-1])
        # Compresses like a real image, not like zeros or noise.
        assert 2 < size / os.path.getsize(patch.file("hda1.tgz")) < 10
        listing = subprocess.run(["/usr/bin/xz", "--robot", "-l", patch.file("hda1.tgz")], capture_output=True,
                                 text=True, check=True).stdout
        totals = next(line.split("\t") for line in listing.splitlines() if line.startswith("totals"))
        assert int(totals[2]) == blocks
        # Seeded: another layout of the same patch holds the same bytes.
        other = make_patch(hda1_size=size, hda1_content="text", hda1_xz=("-T1", "-1"))
        with tarfile.open(other.file("hda1.tgz"), "r:xz") as again:
            assert again.extractfile("usr/lib/system.img").read() == data

    def test_manifest_lists_every_file_with_cksum_values(self, make_patch):
        patch = make_patch(boot_files={"vender": 777}, markers=("noflashupdate",),
                           scripts={"uboot_do_upd.sh": "#!/bin/sh\nexit 0\n"})
        entries = parse_manifest(open(patch.file("checksum.vela")).read())
        listed = {e.name for e in entries}
        top_files = {n for n in patch.files if os.path.isfile(patch.file(n))} - {"checksum.vela"}
        assert listed == top_files and "vender" in listed and "noflashupdate" in listed
        for e in entries:
            assert (int(e.checksum), e.size) == gnu_cksum(patch.file(e.name))
            assert sample_sum(patch.file(e.name), e.position).sum == e.sample
        assert os.access(patch.file("uboot_do_upd.sh"), os.X_OK)
        assert open(patch.file("checksum.vela")).read().endswith("\n")

    def test_manifest_options(self, make_patch):
        patch = make_patch(grub="grub.oldmodel", boot_files={"vender": 100}, manifest_names={"vender": "vendor"},
                           manifest_exclude=("updater",), manifest_extra_lines=["1 2 ghost 3 4"], trailer=True,
                           updater=None, grub_version=None, hda1_size=None)
        text = open(patch.file("checksum.vela")).read()
        lines = text.splitlines()
        assert lines[-2] == "1 2 ghost 3 4"
        tag, total_size, total_pos, total_sum = lines[-1].split()
        entries = parse_manifest(text)[:-1]  # without the extra line
        assert tag == "#Velacksum"
        assert (int(total_size), int(total_pos), int(total_sum)) == (
            sum(e.size for e in entries), sum(e.position for e in entries), sum(e.sample for e in entries))
        names = {e.name for e in entries}
        assert "vendor" in names and "vender" not in names and "grub.oldmodel" in names
        assert not {"updater", "stage2", "GRUB_VER", "hda1.tgz"} & set(patch.files)

    def test_version_overrides_and_missing_keys(self, make_patch):
        patch = make_patch(version={"buildnumber": 8000, "unique": None, "extractsize": "300000"})
        text = open(patch.file("VERSION")).read()
        assert 'buildnumber="8000"' in text and "unique=" not in text and 'extractsize="300000"' in text
        raw = make_patch(version_raw="majorversion=6\n")
        assert open(raw.file("VERSION")).read() == "majorversion=6\n"

    def test_builds_into_an_appliance_and_verifies_there(self, appliance):
        from appliance import build_patch
        patch = build_patch(appliance.path("/volume1/upd@te"), hda1_size=2 << 20, hda1_content="zeros")
        for e in patch.manifest:
            res = appliance.run(["/usr/bin/cksum", "-o", "3", e.name], cwd="/volume1/upd@te")
            assert res.stdout.split()[:2] == [e.checksum, str(e.size)]
