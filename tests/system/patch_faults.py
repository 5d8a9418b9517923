"""A corpus of single-fault patches for updater-patch: each starts from a good patch of the
suite's builder and breaks one thing a patch builder can get wrong.

The system test keeps the rule "try fails => check reported an error or warning" for it. Run
by hand (as root, after a build) to try every fault and print the table of docs/patch-builders.md:

    UPDATER_BUILD_DIR=$PWD/build /usr/bin/python3 tests/system/patch_faults.py [NAME...]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "simulator"))

from appliance import MODELS, build_dir, build_patch, write_manifest  # noqa: E402

XZ = "/usr/bin/xz"
# The models the corpus is tried on unless a fault names its own: the default model (the one
# its good patch is for); faults about the old models' boot loader are made on a patch for one.
DEFAULT_MODELS = ("HX920+",)


def tool_path() -> str:
    return os.path.join(build_dir(), "updater-patch")


def run_tool(*args: str, env: dict | None = None, timeout: float = 1800) -> subprocess.CompletedProcess:
    return subprocess.run([tool_path(), *args], capture_output=True, text=True, env=env, timeout=timeout)


def xz_of(data: bytes) -> bytes:
    return subprocess.run([XZ, "-c", "-0"], input=data, capture_output=True, check=True).stdout


def listed_files(path: str) -> list[str]:
    return sorted(n for n in os.listdir(path)
                  if n != "checksum.vela" and os.path.isfile(os.path.join(path, n)))


def relist(path: str) -> None:
    """A fresh manifest of the patch as it now is, by the suite's own checksum code (so that
    only the fault itself is wrong)."""
    write_manifest(path, listed_files(path), seed=11)


def set_version(path: str, key: str, value: str | None) -> None:
    name = os.path.join(path, "VERSION")
    lines = [line for line in open(name).read().splitlines() if not line.startswith(key + "=")]
    if value is not None:
        lines.append(f'{key}="{value}"')
    open(name, "w").write("\n".join(lines) + "\n")


def write(path: str, name: str, data: bytes | str) -> None:
    full = os.path.join(path, name)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def remove(path: str, name: str) -> None:
    full = os.path.join(path, name)
    if os.path.isdir(full):
        import shutil
        shutil.rmtree(full)
    else:
        os.remove(full)


def strings_without(key: str) -> str:
    from appliance.patch import DEFAULT_STRINGS
    return "[updater]\n" + "".join(f'{k}="{v}"\n' for k, v in DEFAULT_STRINGS.items() if k != key)


def flip_byte(path: str, name: str, offset: int = 100) -> None:
    with open(os.path.join(path, name), "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0xFF]))


def cut_system_archive(path: str) -> None:
    """hda1.tgz recompressed from its own tar cut short 100 bytes before the last member's data
    ends, then the manifest and the extract size made to fit: only the cut is wrong."""
    name = os.path.join(path, "hda1.tgz")
    tar = subprocess.run([XZ, "-dc", name], capture_output=True, check=True).stdout
    write(path, "hda1.tgz", xz_of(tar[:len(tar.rstrip(b"\0")) - 100]))
    size = int(subprocess.run([XZ, "--robot", "--list", name], capture_output=True, text=True,
                              check=True).stdout.splitlines()[-1].split("\t")[4])
    set_version(path, "extractsize", str(max(1, (size + 1023) // 1024)))
    relist(path)


@dataclass
class Fault:
    name: str
    how: str  # for the table of docs/patch-builders.md
    expect: tuple[str, str]  # (severity, code) that check must report
    make: Callable[[str], None]  # breaks the good patch at this path
    models: tuple[str, ...] = DEFAULT_MODELS  # the models it is for: check --model and try take them
    ci: bool = False  # tried in CI (the rest is checked there and tried by hand)
    options: dict = field(default_factory=dict)  # build_patch options of the good patch


FAULTS = [
    Fault("system-archive-not-tar", "hda1.tgz = xz of the text \"hello\"; manifest rebuilt", ("error", "archive-not-tar"),
          lambda p: (write(p, "hda1.tgz", xz_of(b"hello")), relist(p)), ci=True),
    Fault("index-archive-not-tar", "indexdb.txz = xz of 4 KiB of zeros; manifest rebuilt", ("error", "archive-not-tar"),
          lambda p: (write(p, "indexdb.txz", xz_of(bytes(4096))), relist(p))),
    Fault("system-archive-gzip", "hda1.tgz = gzip data; manifest rebuilt", ("error", "archive-not-xz"),
          lambda p: (write(p, "hda1.tgz", subprocess.run(["/usr/bin/gzip", "-c"], input=b"x" * 1000,
                                                           capture_output=True, check=True).stdout),
                     relist(p)), ci=True),
    Fault("no-texts", "texts/ removed", ("error", "texts-missing"), lambda p: remove(p, "texts"), ci=True),
    Fault("language-without-strings", "texts/ger/ without its strings file", ("error", "texts-missing"),
          lambda p: os.makedirs(os.path.join(p, "texts", "ger"))),
    Fault("texts-key-missing", "full_volume_desc removed from texts/enu/strings", ("warning", "texts-key-missing"),
          lambda p: write(p, "texts/enu/strings", strings_without("full_volume_desc"))),
    Fault("texts-template", "not_enough_version holds \"%s %d\"", ("warning", "texts-template"),
          lambda p: write(p, "texts/enu/strings",
                          strings_without("not_enough_version") + 'not_enough_version="Install %s %d first."\n')),
    Fault("no-productversion", "productversion removed from VERSION; manifest rebuilt", ("warning", "version-key-missing"),
          lambda p: (set_version(p, "productversion", None), relist(p)), ci=True),
    Fault("no-unique", "unique removed from VERSION; manifest rebuilt", ("error", "version-key-missing"),
          lambda p: (set_version(p, "unique", None), relist(p))),
    Fault("extract-size-small", "extractsize=\"1\" in VERSION; manifest rebuilt", ("error", "extract-size"),
          lambda p: (set_version(p, "extractsize", "1"), relist(p))),
    Fault("grub-oldmodel-missing", "a patch for HX210+: grub.oldmodel removed; manifest rebuilt",
          ("error", "grub-oldmodel-missing"), lambda p: (remove(p, "grub.oldmodel"), relist(p)), models=("HX210+",),
          ci=True, options=dict(version={"unique": MODELS["HX210+"].unique})),
    Fault("stage2-missing", "stage2 removed; manifest rebuilt", ("warning", "stage2-missing"),
          lambda p: (remove(p, "stage2"), relist(p))),
    Fault("stage2-missing-old-model", "a patch for HX210+: stage2 removed; manifest rebuilt",
          ("warning", "stage2-missing"), lambda p: (remove(p, "stage2"), relist(p)), models=("HX210+",),
          options=dict(version={"unique": MODELS["HX210+"].unique})),
    # The identity: the appliance of the model tried refuses a patch for another (result 12).
    Fault("unique-typo", "unique=\"vela_x86_64_hx92O+\" in VERSION; manifest rebuilt", ("error", "model-unknown"),
          lambda p: (set_version(p, "unique", "vela_x86_64_hx92O+"), relist(p)), ci=True),
    Fault("patch-for-another-model", "a patch for HX210+ (its unique), tried as HX920+", ("error", "model-mismatch"),
          lambda p: None, options=dict(version={"unique": MODELS["HX210+"].unique})),
    # The updater program.
    Fault("updater-another-program", "updater = /bin/true; manifest rebuilt", ("error", "updater-not-updater"),
          lambda p: (write(p, "updater", open("/bin/true", "rb").read()), os.chmod(os.path.join(p, "updater"), 0o755),
                     relist(p))),
    Fault("updater-not-executable", "updater without its exec bits (mode 0644)", ("error", "updater-not-executable"),
          lambda p: os.chmod(os.path.join(p, "updater"), 0o644)),
    Fault("no-updater", "updater removed; manifest rebuilt (build refuses such a patch)", ("error", "updater-missing"),
          lambda p: (remove(p, "updater"), relist(p))),
    # Boot images against the appliance.
    Fault("boot-image-too-large", "zImage of 17 MiB (the boot partition holds 16 MiB); manifest rebuilt",
          ("error", "boot-partition-full"), lambda p: (write(p, "zImage", os.urandom(17 << 20)), relist(p))),
    Fault("boot-image-empty", "zImage of 0 bytes; manifest rebuilt", ("error", "boot-image-empty"),
          lambda p: (write(p, "zImage", b""), relist(p))),
    # The whole system archive.
    Fault("system-archive-truncated", "hda1.tgz = a valid xz of its tar cut inside the last member; manifest and "
          "extract size rebuilt", ("error", "archive-truncated"), lambda p: cut_system_archive(p), ci=True),
    Fault("grub-ver-missing", "GRUB_VER removed; manifest rebuilt", ("warning", "grub-ver-missing"),
          lambda p: (remove(p, "GRUB_VER"), relist(p))),
    Fault("grub-ver-out-of-range", "GRUB_VERSION=\"100\"; manifest rebuilt", ("warning", "grub-ver-invalid"),
          lambda p: (write(p, "GRUB_VER", 'GRUB_VERSION="100"\n'), relist(p))),
    Fault("boot-image-changed", "one byte of zImage flipped after the build", ("error", "manifest-mismatch"),
          lambda p: flip_byte(p, "zImage"), ci=True),
    Fault("boot-image-truncated", "rd.gz cut to 1000 bytes after the build", ("error", "manifest-mismatch"),
          lambda p: os.truncate(os.path.join(p, "rd.gz"), 1000)),
    Fault("boot-image-missing", "rd.gz removed; manifest rebuilt", ("error", "boot-image-missing"),
          lambda p: (remove(p, "rd.gz"), relist(p))),
    Fault("name-caught-by-a-search", "Stage2.notes added; manifest rebuilt", ("error", "manifest-search-ambiguous"),
          lambda p: (write(p, "Stage2.notes", "x"), relist(p))),
    Fault("unlisted-file", "notes.txt added after the build", ("error", "manifest-unlisted"),
          lambda p: write(p, "notes.txt", "x")),
]


def good_patch(dest: str, **options) -> str:
    """A patch every check passes on every model: both boot loader files, built by the tool."""
    build_patch(dest, manifest=False, grub="both", **options)
    res = run_tool("build", dest)
    if res.returncode != 0:
        raise RuntimeError(f"updater-patch build {dest}: {res.stderr}")
    return dest


def make_fault(fault: Fault, dest: str) -> str:
    good_patch(dest, **fault.options)
    fault.make(dest)
    return dest


def check(path: str, models: tuple[str, ...] = ()) -> dict:
    res = run_tool("check", "--json", *(["--model", ",".join(models)] if models else []), path)
    doc = json.loads(res.stdout)
    assert doc["exit"] == res.returncode
    return doc


def try_patch(path: str, models: tuple[str, ...], workdir: str) -> dict:
    env = dict(os.environ, UPDATER_PATCH_WORKDIR=workdir)
    res = run_tool("try", path, "--model", ",".join(models), "--jobs", "2", "--json", env=env)
    if not res.stdout:
        raise RuntimeError(f"updater-patch try {path}: exit {res.returncode}: {res.stderr}")
    doc = json.loads(res.stdout)
    doc["exit"] = res.returncode
    return doc


def verdict(doc: dict) -> str:
    found = [f for f in doc["findings"] if f["severity"] in ("error", "warning")]
    return ", ".join(f"{f['severity']} {f['code']}" for f in found) or "clean"


def try_summary(doc: dict) -> str:
    if not doc["runs"] and doc.get("error"):
        return f"refused (exit {doc['exit']}): {doc['error']}"
    parts = []
    for run in doc["runs"]:
        model = run["model"] or "default"
        if "failure" in run:
            parts.append(f"{model}: appliance failed")
            continue
        pre = run["precheck"]
        pre_text = "" if pre is None or pre["exit"] == 0 else f", -p exit {pre['exit']}" + (
            ", no verdict" if pre["verdict"] is None else "")
        parts.append(f"{model}: result {run['exit']} {run['letter'] or '-'}{pre_text}")
    return "; ".join(parts)


def main(names: list[str]) -> int:
    import tempfile
    base = os.path.join(build_dir(), "tmp")
    os.makedirs(base, exist_ok=True)
    print("| fault | how made | check | try (installed build 7400) |")
    print("|---|---|---|---|")
    status = 0
    for fault in FAULTS:
        if names and fault.name not in names:
            continue
        with tempfile.TemporaryDirectory(dir=base) as scratch:
            patch = make_fault(fault, os.path.join(scratch, "p"))
            found = check(patch, fault.models)
            workdir = os.path.join(scratch, "w")
            tried = try_patch(patch, fault.models, workdir)
            print(f"| {fault.name} | {fault.how} | {verdict(found)} | {try_summary(tried)} |", flush=True)
            failed_runs = any(not run.get("run_passed") for run in tried["runs"])
            if failed_runs and found["exit"] == 0:
                status = 1
                print(f"check missed a fault that try finds: {fault.name}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
