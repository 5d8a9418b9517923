"""The man pages updater(8) and updater-patch(1) against the programs' own help: every option
that `updater -h` and `updater-patch [VERB] --help` name is described in the page's OPTIONS,
`man -l` renders both pages, and `cmake --install` puts them where `man -M` finds them.

The updater and man run inside a simulated appliance (the updater's start-up writes the
update log and the system log; man reads its configuration); updater-patch --help and
cmake --install run on the host and write only under the build tree."""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

from appliance import Appliance, build_dir

PAGES = os.path.join(build_dir(), "docs", "man")
TOOL = os.path.join(build_dir(), "updater-patch")
VERBS = ["build", "check", "try", "report"]
MAN_ENV = {"MANWIDTH": "100", "LC_ALL": "C.UTF-8"}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"]

# An option: one or two dashes and a name, not inside a word ("updater-patch", "-T0" aside).
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")
# Font and spacing escapes of the roff source; "\-" is a plain dash.
ROFF_ESCAPE = re.compile(r"\\f[BIRPC]|\\&|\\\(..|\\e")


def help_options(text: str) -> set[str]:
    """The options a help text offers: those of its usage lines and of its option list.

    The usage block starts at the line that starts with "usage:" (or with the program's name)
    and runs to the first blank line; an option list entry is a line indented by at most two
    blanks that starts with a dash, and its options end where two blanks or ": " start the
    description. Descriptions are not read: they name options of other programs ("updater -g
    -v VOL", "the check job (-p)")."""
    options: set[str] = set()
    in_usage = False
    for line in text.splitlines():
        if re.match(r"(usage: |updater \[)", line):
            in_usage = True
        elif not line.strip():
            in_usage = False
        if in_usage:
            options.update(OPTION.findall(line))
        elif re.match(r" {0,2}-", line):
            entry = re.split(r" {2,}|: ", line.strip(), maxsplit=1)[0]
            options.update(OPTION.findall(entry))
    return options


def page_options_section(roff: str) -> str:
    """The OPTIONS section of a man page's roff source, escapes removed."""
    match = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", roff, re.MULTILINE | re.DOTALL)
    assert match, "the page has no OPTIONS section"
    return ROFF_ESCAPE.sub("", match.group(1)).replace("\\-", "-")


def missing(options: set[str], section: str) -> list[str]:
    found = set(OPTION.findall(section))
    return sorted(options - found)


def read_page(name: str) -> str:
    with open(os.path.join(PAGES, name), encoding="utf-8") as f:
        return f.read()


def tool_help(*args: str) -> str:
    run = subprocess.run([TOOL, *args, "--help"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.fixture(scope="module")
def app():
    with Appliance(name="manpages") as appliance:
        yield appliance


def test_reading_help_and_pages_finds_what_is_there_and_what_is_not():
    usage = ("usage: tool run [--alpha] [-b N] DIR\n"
             "       tool other [--gamma-ray]\n"
             "\n"
             "  --delta       does delta; unlike updater -q, which is another program's\n"
             "                option, as is --not-ours\n"
             " -e: an option of the updater's form\n")
    assert help_options(usage) == {"--alpha", "-b", "--gamma-ray", "--delta", "-e"}
    roff = (".SH OPTIONS\n.TP\n\\fB--alpha\\fP\nx\n.TP\n\\fB\\-b\\fP \\fIN\\fP\ny\n"
            ".SH EXIT STATUS\n--delta\n")
    # --delta is outside OPTIONS, -e nowhere: both are reported.
    assert missing(help_options(usage), page_options_section(roff)) == ["--delta", "--gamma-ray", "-e"]


def test_updater_page_describes_every_option_of_its_usage(app):
    with open(os.path.join(build_dir(), "updater"), "rb") as f:
        app.write("/volume1/upd@te/updater", f.read(), mode=0o755)
    run = app.run_updater("-h", track_changes=False)
    assert run.returncode == 0, run.stderr
    options = help_options(run.stdout)
    assert {"-h", "-g", "-v", "-x", "-d", "-a", "-k", "-f", "-b"} <= options, run.stdout
    assert missing(options, page_options_section(read_page("updater.8"))) == []


@pytest.mark.parametrize("verb", [None, *VERBS])
def test_updater_patch_page_describes_every_option_of_its_help(verb):
    text = tool_help(*([verb] if verb else []))
    options = help_options(text)
    assert "--json" in options, text
    assert missing(options, page_options_section(read_page("updater-patch.1"))) == []


@pytest.mark.parametrize("page, title", [("updater.8", "UPDATER(8)"), ("updater-patch.1", "UPDATER-PATCH(1)")])
def test_man_renders_the_page_with_every_section(app, page, title):
    inside = f"/root/pages/{page}"
    app.write(inside, read_page(page))
    run = app.run(["/usr/bin/man", "-l", "-P", "cat", inside], env=MAN_ENV)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    assert lines[0].startswith(title) and lines[0].endswith(title), lines[0]
    headings = [line for line in lines if re.fullmatch(r"[A-Z][A-Z ]*", line)]
    assert [h for h in headings if h in SECTIONS] == SECTIONS, headings


def test_cmake_install_puts_both_pages_where_man_finds_them(app):
    prefix = tempfile.mkdtemp(prefix="man-install-", dir=build_dir())
    try:
        run = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        # The installed man tree as it is, so that a page put elsewhere is not found.
        mandir = os.path.join(prefix, "share", "man")
        for top, _, files in os.walk(mandir):
            for name in files:
                with open(os.path.join(top, name), "rb") as f:
                    app.write("/opt/updater/share/man/" + os.path.relpath(os.path.join(top, name), mandir), f.read())
    finally:
        shutil.rmtree(prefix)
    for args, found in [(["updater-patch"], "man1/updater-patch.1"), (["8", "updater"], "man8/updater.8")]:
        where = app.run(["/usr/bin/man", "-M", "/opt/updater/share/man", "-w", *args], env=MAN_ENV)
        assert where.returncode == 0, where.stderr
        assert where.stdout == f"/opt/updater/share/man/{found}\n"
    shown = app.run(["/usr/bin/man", "-M", "/opt/updater/share/man", "-P", "cat", "updater-patch"], env=MAN_ENV)
    assert shown.returncode == 0, shown.stderr
    assert "updater-patch - build, check and try a patch directory" in shown.stdout
