"""The extraction script against real archives built here with tarfile."""

import gzip
import json
import os
import stat
import tarfile

import pytest

from conftest import (D, Entry, F, MiB, TOP, Z, release, run_script, write_archive)

T = TOP + "/"


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# --- happy path ---------------------------------------------------------------

def test_release_extracts_with_normalised_modes_and_one_json_line(ws):
    entries = release(extra=[
        D(T + "private", mode=0o700),
        F(T + "private/tool", b"#!/bin/sh\n", mode=0o700),
        F(T + "setuid", b"x", mode=0o4755),
        F(T + "secret", b"x", mode=0o600),
        F(T + "world", b"x", mode=0o666),
        F(T + "implicit/parents/file.txt", b"deep"),
    ])
    res = ws.extract(entries)
    assert res.rc == 0, res.err
    assert res.err == ""
    root = os.path.join(os.path.realpath(ws.dest), TOP)
    expected = {"root_dir": root, "version": "1.2.3",
                "entry_py": os.path.join(root, "installer", "entry.py")}
    # Key order and the default separators are part of the output format.
    assert res.out == json.dumps(expected) + "\n"
    assert list(json.loads(res.out)) == ["root_dir", "version", "entry_py"]

    assert mode_of(ws.dest) == 0o700
    for rel, mode in [("", 0o755), ("installer", 0o755), ("private", 0o755),
                      ("installer/entry.py", 0o755), ("private/tool", 0o755),
                      ("setuid", 0o755), ("release.json", 0o644), ("secret", 0o644),
                      ("world", 0o644), ("implicit/parents/file.txt", 0o644)]:
        assert mode_of(os.path.join(root, rel)) == mode, rel
    with open(os.path.join(root, "implicit/parents/file.txt"), "rb") as fh:
        assert fh.read() == b"deep"


def test_root_dir_is_under_the_real_path_and_non_ascii_is_unescaped(ws):
    real_parent = os.path.join(ws.outer, "真实")
    os.makedirs(real_parent)
    link = os.path.join(ws.root, "via-link")
    os.symlink(real_parent, link)
    res = run_script([ws.archive(release()), os.path.join(link, "dest")])
    assert res.rc == 0, res.err
    root = json.loads(res.out)["root_dir"]
    assert root == os.path.join(os.path.realpath(real_parent), "dest", TOP)
    assert "真实" in res.out and "\\u" not in res.out


def test_existing_empty_destination_is_used_and_made_private(ws):
    os.makedirs(ws.dest, mode=0o755)
    os.chmod(ws.dest, 0o755)
    res = ws.extract(release())
    assert res.rc == 0, res.err
    assert mode_of(ws.dest) == 0o700


def test_first_member_may_be_a_file_under_the_top_directory(ws):
    entries = release()[1:]  # no explicit top-level directory entry
    res = ws.extract(entries)
    assert res.rc == 0, res.err
    assert mode_of(os.path.join(ws.dest, TOP)) & 0o700 == 0o700


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT])
def test_every_common_tar_format_is_read(ws, fmt):
    res = ws.run([ws.archive(release(), fmt=fmt), ws.dest])
    assert res.rc == 0, res.err


# --- member names ---------------------------------------------------------------

def at_limit(n):
    """A member name of exactly n characters under the top directory."""
    left = n - len(T)
    parts = []
    while left > 0:
        take = min(left, 200)
        if left - take == 1:  # never leave a one-char remainder after a "/"
            take -= 1
        parts.append("n" * take)
        left -= take + 1
    name = T + "/".join(parts)
    assert len(name) == n
    return name


ACCEPTED_NAMES = [
    at_limit(512),
    T + "/".join(["d"] * 31),          # 32 parts in all
    T + "COM0", T + "CONSOLE", T + "LPT10", T + "auxiliary.txt", T + "nul-device",
    T + "a~b", T + "~x", T + "tilde~", T + "v1.2~beta",
    T + "double//slash", T + "é", T + "日本語.txt", T + ".hidden",
]


@pytest.mark.parametrize("name", ACCEPTED_NAMES, ids=range(len(ACCEPTED_NAMES)))
def test_safe_names_are_accepted(ws, name):
    res = ws.extract(release(extra=[F(name, b"ok")]))
    assert res.rc == 0, res.err
    assert os.path.isfile(os.path.join(ws.dest, *name.split("/")))


EMPTY = "Empty or overlong tar member name"
UNSAFE = "Unsafe tar member path: %r"
CONTROL = "Control character in tar member path: %r"
DEPTH = "Invalid path depth: %r"
TRAVERSAL = "Path traversal segment in tar member: %r"
TRAILING = "Trailing space/dot in tar member: %r"
WINCHAR = "Unsafe Windows character in tar member: %r"
RESERVED = "Reserved Windows device name in tar member: %r"
SHORT = "Windows 8.3 short-name pattern in tar member: %r"

REFUSED_NAMES = [
    (at_limit(513), EMPTY),
    ("/etc/passwd", UNSAFE), ("/" + T + "x", UNSAFE), (T + "a\\b", UNSAFE),
    (T + "a\x01b", CONTROL), (T + "tab\tname", CONTROL), (T + "nl\n", CONTROL),
    (T + "del\x7f", CONTROL), (T + "esc\x1b", CONTROL),
    (T + "/".join(["d"] * 32), DEPTH),  # 33 parts
    (T + "x/../y", TRAVERSAL), (T + "./y", TRAVERSAL), (T + "..", TRAVERSAL),
    (T + "x ", TRAILING), (T + "x.", TRAILING), (T + "dir./y", TRAILING), (T + "...", TRAILING), (T + "Nul.", TRAILING),
] + [(T + "a%sb" % ch, WINCHAR) for ch in ':*?"<>|'] + [
    (T + n, RESERVED) for n in [
        "aux.txt", "x/Aux .txt", "CON", "con.tar.gz", "nul", "COM1", "com9.log",
        "lpt1", "LPT9.txt", "COM\u00b9", "lpt\u00b2.md", "COM\u00b3", "CONIN$", "conout$.x",
        "Clock$", "prn.dat"]
] + [
    (T + n, SHORT) for n in ["PROGRA~1", "x/FOO~12.TXT", "a~1.b", "x~0"]
]


@pytest.mark.parametrize("name,message", REFUSED_NAMES, ids=range(len(REFUSED_NAMES)))
def test_unsafe_names_are_refused_on_every_platform(ws, name, message):
    message = message % (name,) if "%r" in message else message
    # The bad member comes after a good file: that one was written, the bad
    # one never is, and nothing lands outside the destination.
    ws.refused(release(extra=[F(T + "before", b"1"), F(name, b"bad")]), message)
    assert "ombrelvmmanager-mailbox-v1.2.3/before" in ws.files()


NOT_UTF8 = "Tar member name is not valid UTF-8: %r"
MACOS = "Tar member name too long for macOS file systems: %r"
LONG_DIR = T + "d" * 120 + "/"  # past the ustar name field: a GNU long name


# Names that APFS or HFS+ refuse: bytes that are not UTF-8 (in each place a
# name can come from), a part over 255 bytes of UTF-8 or over 255 UTF-16
# units once decomposed, a path over 1,023 bytes.
@pytest.mark.parametrize("name,fmt,message", [
    (T + "bad\udcff\udcfe.txt", tarfile.USTAR_FORMAT, NOT_UTF8),
    (T + "bad\udcff\udcfe.txt", tarfile.PAX_FORMAT, NOT_UTF8),   # hdrcharset=BINARY
    (LONG_DIR + "bad\udcff", tarfile.GNU_FORMAT, NOT_UTF8),
    (T + "caf\udce9", tarfile.PAX_FORMAT, NOT_UTF8),                # Latin-1 "é"
    (T + "x" * 256, tarfile.PAX_FORMAT, MACOS),
    (T + "\u00e9" * 128, tarfile.PAX_FORMAT, MACOS),                 # 256 bytes
    (T + "\U0001f600" * 64, tarfile.PAX_FORMAT, MACOS),              # 256 bytes
    (T + "\u0390" * 86, tarfile.PAX_FORMAT, MACOS),                  # 258 units decomposed
    (T + "/".join(["\u4e2d" * 70] * 5), tarfile.PAX_FORMAT, MACOS),  # 1,080 bytes
], ids=["ustar bytes", "pax binary", "gnu long name", "latin-1", "256 ascii", "256 bytes",
        "astral", "decomposed", "whole path"])
def test_names_macos_file_systems_refuse_are_refused(ws, name, fmt, message):
    raw = name.encode("utf-8", "surrogateescape")
    shown = raw if message == NOT_UTF8 else name
    path = ws.archive(release(extra=[F(T + "before", b"1"), F(name, b"bad")]), fmt=fmt)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: %s\n" % (message % (shown,)))


@pytest.mark.parametrize("name", [
    T + "x" * 255, T + "\u00e9" * 127, T + "\u0390" * 85, T + "/".join(["\u4e2d" * 70] * 4),
], ids=["255 ascii", "254 bytes", "255 units decomposed", "whole path"])
def test_names_at_the_macos_limits_are_accepted(ws, name):
    res = ws.extract(release(extra=[F(name, b"ok")]))
    assert res.rc == 0, res.err


def test_empty_member_name_is_refused(ws):
    ws.refused([D(TOP), F("", b"x")], EMPTY)


def test_nul_inside_a_pax_path_is_a_control_character(ws):
    name = T + "a\x00b"
    ws.refused([D(TOP), Entry(T + "placeholder", pax={"path": name})], CONTROL % (name,))


# --- member types ---------------------------------------------------------------

@pytest.mark.parametrize("tartype,flag", [
    (tarfile.SYMTYPE, "2"), (tarfile.LNKTYPE, "1"), (tarfile.CHRTYPE, "3"),
    (tarfile.BLKTYPE, "4"), (tarfile.FIFOTYPE, "6"), (b"V", "V"),
])
def test_links_devices_and_pipes_are_refused(ws, tartype, flag):
    name = T + "thing"
    bad = Entry(name, tartype, linkname="../../../escape")
    ws.refused(release(extra=[bad]), "Disallowed tar member type (%s): %r" % (flag, name))
    assert not os.path.lexists(os.path.join(ws.dest, TOP, "thing"))
    assert not os.path.lexists(os.path.join(ws.root, "escape"))


def test_a_link_as_first_member_writes_nothing(ws):
    ws.refused([Entry(TOP, tarfile.SYMTYPE, linkname="/tmp")],
               "Disallowed tar member type (2): %r" % (TOP,))
    assert ws.files() == []


def test_old_gnu_sparse_member_is_refused(ws):
    path = os.path.join(ws.inbox, "sparse.tar.gz")
    write_archive(path, release(extra=[Entry(T + "sparse", tarfile.GNUTYPE_SPARSE)]),
                  fmt=tarfile.GNU_FORMAT)
    res = ws.run([path, ws.dest])
    assert res.rc == 1
    assert res.err.startswith("ERROR: Disallowed tar member type (S): ")


# --- collisions -----------------------------------------------------------------

@pytest.mark.parametrize("first,second", [
    (T + "Docs/readme", T + "docs/README"),
    (T + "caf\u00e9", T + "cafe\u0301"),          # composed, then decomposed
    (T + "cafe\u0301", T + "CAF\u00c9"),
    (T + "Stra\u00dfe", T + "STRASSE"),           # case folding, not just lower()
    (T + "same", T + "same"),
    (T + "trailing", T + "trailing/"),            # a file, then a dir of that name
    (T + "a//b", T + "a/b"),
])
def test_duplicates_and_colliding_names_are_refused(ws, first, second):
    entries = release(extra=[F(first, b"1"), Entry(second.rstrip("/"), data=b"2")
                             if not second.endswith("/") else D(second)])
    ws.refused(entries, "Duplicate or case-colliding tar member: %r" % (second.rstrip("/"),))


# --- top-level directory ---------------------------------------------------------

@pytest.mark.parametrize("top", [
    "evil", "ombrelvmmanager-mailbox-1.2.3", "Ombrelvmmanager-mailbox-v1.2.3",
    "ombrelvmmanager-mailbox-v1.2", "ombrelvmmanager-mailbox-v1.2.3.4",
    "ombrelvmmanager-mailbox-v1.2.1234567", "ombrelvmmanager-mailbox-v1.2.3-beta",
    "ombrelvmmanager-mailbox-v١.2.3",  # Arabic-Indic digit
])
def test_unexpected_top_level_name_is_refused_on_the_first_member(ws, top):
    ws.refused([D(top), F(top + "/release.json", b"{}")],
               "Unexpected top-level directory name: %r" % (top,))
    assert ws.files() == []


@pytest.mark.parametrize("other", ["other/x", "ombrelvmmanager-mailbox-v1.2.4/x", "loose-file"])
def test_a_second_top_level_entry_is_refused(ws, other):
    ws.refused(release(extra=[F(other, b"x")]), "Multiple top-level directories in archive")
    assert not os.path.lexists(os.path.join(ws.dest, other.split("/")[0]))


# --- caps -------------------------------------------------------------------------

def _many(count):
    """A release of exactly `count` members."""
    base = release()
    return base + [F(T + "f%04d" % i, b"x") for i in range(count - len(base))]


def test_two_thousand_members_pass(ws):
    res = ws.extract(_many(2000))
    assert res.rc == 0, res.err
    assert len(ws.files()) == 2000


def test_the_2001st_member_stops_the_run(ws):
    entries = _many(2001)
    ws.refused(entries, "Too many tar members (> 2000)")
    written = ws.files()
    assert entries[1999].name in written  # streaming: member 2000 was written ...
    assert entries[2000].name not in written  # ... the 2001st never was


def test_single_member_size_cap(ws):
    ok = release(extra=[Z(T + "big", 8 * MiB)])
    assert ws.extract(ok).rc == 0
    assert os.path.getsize(os.path.join(ws.dest, TOP, "big")) == 8 * MiB


def test_single_member_over_the_cap_stops_before_writing(ws):
    name = T + "big"
    ws.refused(release(extra=[Z(name, 8 * MiB + 1)]),
               "Tar member exceeds size limit: %r (%d)" % (name, 8 * MiB + 1))
    assert not os.path.lexists(os.path.join(ws.dest, TOP, "big"))


def _eight_full_files(ninth_size=None):
    """Eight files of exactly 8 MiB: release.json and entry.py padded to the
    cap, and six blobs. Anything more is over the total cap."""
    def padded(text, pad):
        return text + pad * (8 * MiB - len(text))
    entries = [D(TOP), F(T + "release.json", padded(b'{"version": "1.2.3"}', b" ")),
               D(T + "installer"),
               F(T + "installer/entry.py", padded(b"print('core')\n", b"#"), 0o755)]
    entries += [Z(T + "blob%d" % i, 8 * MiB) for i in range(6)]
    if ninth_size is not None:
        entries.append(Z(T + "ninth", ninth_size))
    return entries


@pytest.mark.parametrize("ninth", [None, 0])
def test_total_size_cap_allows_exactly_64_mib(ws, ninth):
    res = ws.extract(_eight_full_files(ninth))
    assert res.rc == 0, res.err


def test_a_ninth_non_empty_file_breaks_the_total_size_cap(ws):
    ws.refused(_eight_full_files(1), "Total extracted size exceeds 67108864 bytes")
    assert "%sninth" % T not in ws.files()
    assert "%sblob5" % T in ws.files()


def test_oversized_extended_headers_are_refused_before_buffering(ws):
    pax = Entry(T + "x", pax={"comment": "c" * (70 * 1024)})
    ws.refused(release(extra=[pax]), "Extended tar header exceeds 65536 bytes")


def test_oversized_gnu_long_name_is_refused(ws):
    path = write_archive(os.path.join(ws.inbox, "gnu.tar.gz"),
                         [D(TOP), F(T + "n" * (70 * 1024))], fmt=tarfile.GNU_FORMAT)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Extended tar header exceeds 65536 bytes\n")


# --- the archive file itself ---------------------------------------------------------

def test_empty_tar_archive(ws):
    ws.refused([], "Empty tar archive")


@pytest.mark.parametrize("content", [b"not gzip at all", gzip.compress(b""),
                                     gzip.compress(b"\x01" * 700)])
def test_garbage_fails_with_an_error_line_and_status_1(ws, content):
    path = os.path.join(ws.inbox, "junk.tar.gz")
    with open(path, "wb") as fh:
        fh.write(content)
    res = ws.run([path, ws.dest])
    assert res.rc == 1 and res.out == ""
    assert res.err.startswith("ERROR: ") and res.err.endswith("\n")
    assert res.err.count("\n") == 1


@pytest.mark.parametrize("size", [0, 20 * MiB + 1])
def test_archive_file_size_bounds(ws, size):
    path = os.path.join(ws.inbox, "sized.tar.gz")
    with open(path, "wb") as fh:
        fh.truncate(size)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Tarball size invalid or exceeds 20971520 bytes\n")
    assert not os.path.lexists(ws.dest)


def test_archive_that_is_not_a_regular_file(ws):
    fifo = os.path.join(ws.inbox, "fifo")
    os.mkfifo(fifo)
    for path in (ws.inbox, fifo):  # the FIFO must not block the open
        res = ws.run([path, ws.dest])
        assert (res.rc, res.err) == (1, "ERROR: Tarball path is not a regular file\n")


def test_archive_behind_a_symlink_is_refused(ws):
    real = ws.archive(release())
    link = os.path.join(ws.inbox, "link.tar.gz")
    os.symlink(real, link)
    res = ws.run([link, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Refusing symlink or reparse point: %r\n" % (link,))


def test_missing_archive(ws):
    path = os.path.join(ws.inbox, "missing.tar.gz")
    res = ws.run([path, ws.dest])
    assert res.rc == 1
    assert res.err == ("ERROR: Cannot safely open tarball: [Errno 2] No such file or "
                       "directory: %r\n" % (path,))


# --- destination ------------------------------------------------------------------

@pytest.mark.parametrize("setup", ["non-empty dir", "file", "symlink to non-empty dir"])
def test_unusable_destination_is_refused_before_any_member_is_read(ws, setup):
    target = os.path.join(ws.outer, "elsewhere")
    if setup == "file":
        open(ws.dest, "w").close()
    else:
        full = ws.dest if setup == "non-empty dir" else target
        os.makedirs(full)
        open(os.path.join(full, "keep"), "w").close()
        if setup != "non-empty dir":
            os.symlink(target, ws.dest)
    # Not even a gzip file: the destination is judged before the archive is read.
    path = os.path.join(ws.inbox, "junk.tar.gz")
    with open(path, "wb") as fh:
        fh.write(b"junk")
    res = run_script([path, ws.dest])
    assert (res.rc, res.out) == (1, "")
    assert res.err == "ERROR: Destination directory already exists and is non-empty\n"


# --- release.json and the entry point ---------------------------------------------------

MISSING_JSON = "Missing release.json inside archive"


@pytest.mark.parametrize("entries,message", [
    ([D(TOP), D(T + "installer"), F(T + "installer/entry.py")], MISSING_JSON),
    ([D(TOP), D(T + "release.json"), F(T + "installer/entry.py")], MISSING_JSON),
    (release(release_json=b"[1, 2]"), "release.json must be a JSON object"),
    (release(release_json=b'"1.2.3"'), "release.json must be a JSON object"),
    (release(release_json=b"{}"), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": null}'), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": false}'), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": 0}'), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": ""}'), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": []}'), "Version must match X.Y.Z: ''"),
    (release(release_json=b'{"version": true}'), "Version must match X.Y.Z: 'True'"),
    (release(release_json=b'{"version": 1.2}'), "Version must match X.Y.Z: '1.2'"),
    (release(release_json=b'{"version": "1.2.3 "}'), "Version must match X.Y.Z: '1.2.3 '"),
    (release(release_json=b'{"version": "1.2.4"}'),
     "release.json version (1.2.4) mismatches top-level directory (1.2.3)"),
    (release(release_json=b'{"version": "1.02.3"}'),
     "release.json version (1.02.3) mismatches top-level directory (1.2.3)"),
    (release(entry=False), "Archive missing required protocol-1 entrypoint installer/entry.py"),
    (release(entry=False, extra=[D(T + "installer/entry.py")]),
     "Archive missing required protocol-1 entrypoint installer/entry.py"),
], ids=range(17))
def test_release_json_and_entry_point_failures(ws, entries, message):
    ws.refused(entries, message)


@pytest.mark.parametrize("body,prefix", [
    (b"{", "Invalid release.json: Expecting property name enclosed in double quotes"),
    (b"\xff\xfe{}", "Invalid release.json: 'utf-8' codec can't decode byte 0xff"),
])
def test_unreadable_release_json(ws, body, prefix):
    res = ws.extract(release(release_json=body))
    assert res.rc == 1 and res.out == ""
    assert res.err.startswith("ERROR: " + prefix)


# --- anti-rollback ---------------------------------------------------------------------

ROLLBACK = ("rollback_rejected: Release version %s is below minimum required version %s "
            "(anti-rollback)")
NEWER = ("already_newer_installed: Release version %s is older than installed version %s "
         "(anti-rollback)")

# (minimum, installed, release, expected message or None for accepted)
ROLLBACK_TABLE = [
    ("1.0.1", None, "1.0.1", None),                          # no inst, v >= min
    ("1.0.1", None, "2.0.0", None),
    ("1.0.1", None, "1.0.0", ROLLBACK % ("1.0.0", "1.0.1")),  # no inst, v < min
    ("1.0.1", "1.0.0", "1.0.1", None),                       # inst <= min, v >= min
    ("1.0.1", "1.0.1", "1.0.1", None),
    ("1.0.1", "1.0.0", "1.0.0", ROLLBACK % ("1.0.0", "1.0.1")),  # inst <= min, v < min
    ("1.0.1", "1.2.0", "1.2.0", None),                       # inst > min, v >= inst
    ("1.0.1", "1.2.0", "1.3.0", None),
    ("1.0.1", "1.2.0", "1.1.0", NEWER % ("1.1.0", "1.2.0")),  # inst > min, min <= v < inst
    ("1.0.1", "1.2.0", "1.0.1", NEWER % ("1.0.1", "1.2.0")),
    ("1.0.1", "1.2.0", "1.0.0", ROLLBACK % ("1.0.0", "1.2.0")),  # inst > min, v < min
    # Texts: the installed version as given, the effective minimum as integers.
    ("1.0.1", "01.02.000", "1.1.0", NEWER % ("1.1.0", "01.02.000")),
    ("1.0.1", "01.02.000", "1.0.0", ROLLBACK % ("1.0.0", "1.2.0")),
    ("001.000.002", None, "1.0.1", ROLLBACK % ("1.0.1", "1.0.2")),
    ("1.0.1", None, "1.10.0", None),                         # numeric, not textual, order
    ("1.0.1", "1.9.0", "1.10.0", None),
]


@pytest.mark.parametrize("minimum,installed,version,message", ROLLBACK_TABLE,
                         ids=range(len(ROLLBACK_TABLE)))
def test_anti_rollback_table(ws, minimum, installed, version, message):
    versions = [minimum] + ([installed] if installed else [])
    entries = release(version)
    if message is None:
        res = ws.extract(entries, *versions)
        assert res.rc == 0, res.err
        assert json.loads(res.out)["version"] == version
    else:
        ws.refused(entries, message, *versions)
        # Decided on the first member: nothing but the empty destination exists.
        assert os.listdir(ws.outer) == ["dest"] and ws.files() == []


def test_release_version_with_leading_zeros_keeps_its_text(ws):
    res = ws.extract(release("1.02.30"))
    assert res.rc == 0, res.err
    assert json.loads(res.out)["version"] == "1.02.30"


@pytest.mark.parametrize("minimum,installed,bad", [
    ("1.2", None, "1.2"), ("1.0.1", "1.2.1234567", "1.2.1234567"),
    ("v1.0.1", None, "v1.0.1"), ("1.0.1", "1.0.0\n", "1.0.0\n"), ("1.0.1", "١.0.0", "١.0.0"),
])
def test_malformed_versions_on_the_command_line(ws, minimum, installed, bad):
    versions = [minimum] + ([installed] if installed else [])
    ws.refused(release(), "Version must match X.Y.Z: %r" % (bad,), *versions)
    assert ws.files() == []


# --- command line ----------------------------------------------------------------------

USAGE = "Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]\n"


@pytest.mark.parametrize("args,err", [
    ([], USAGE),
    (["only-one"], USAGE),
    (["a", "b", "c", "d", "e"], USAGE),
    (["a", "b", "c", "d", "-e"], USAGE),           # a single dash is positional
    (["a", "--min-version", "1.0.1"], USAGE),
    (["a", "b", "--force"], "Unknown option: --force\n"),
    (["--force", "only-one"], "Unknown option: --force\n"),  # left to right
    (["a", "b", "--min-version"], "Unknown option: --min-version\n"),
    (["a", "b", "--installed-version"], "Unknown option: --installed-version\n"),
    (["a", "b", "--"], "Unknown option: --\n"),
    (["a", "b", "--min-version=1.0.1"], "Unknown option: --min-version=1.0.1\n"),
])
def test_command_line_misuse_exits_2(ws, args, err):
    res = ws.run(args)
    assert (res.rc, res.out, res.err) == (2, "", err)
    assert not os.path.lexists(ws.dest)


@pytest.mark.parametrize("args,err", [
    (["--min-version", "1.3.0", "{a}", "{d}"], ROLLBACK % ("1.2.3", "1.3.0")),
    (["{a}", "--min-version", "1.3.0", "{d}"], ROLLBACK % ("1.2.3", "1.3.0")),
    (["{a}", "{d}", "1.0.1", "--min-version", "1.4.0"], ROLLBACK % ("1.2.3", "1.4.0")),
    (["{a}", "{d}", "--min-version", "1.3.0", "--min-version", "1.0.1"], None),  # later wins
    (["{a}", "{d}", "1.3.0", "--min-version", ""], ROLLBACK % ("1.2.3", "1.3.0")),
    (["{a}", "{d}", ""], None),                      # empty positional: the default
    (["{a}", "{d}", "1.0.1", "1.5.0"], NEWER % ("1.2.3", "1.5.0")),
    (["{a}", "{d}", "--installed-version", "1.6.0"], NEWER % ("1.2.3", "1.6.0")),
    (["{a}", "{d}", "1.0.1", "1.9.0", "--installed-version", "1.6.0"],
     NEWER % ("1.2.3", "1.6.0")),
    (["{a}", "{d}", "1.0.1", "1.9.0", "--installed-version", ""], NEWER % ("1.2.3", "1.9.0")),
    # An option takes the next argument whatever it looks like.
    (["{a}", "{d}", "--min-version", "--installed-version"],
     "Version must match X.Y.Z: '--installed-version'"),
], ids=range(11))
def test_options_anywhere_left_to_right(ws, args, err):
    path = ws.archive(release())
    res = ws.run([x.format(a=path, d=ws.dest) for x in args])
    if err is None:
        assert res.rc == 0, res.err
    else:
        assert (res.rc, res.err) == (1, "ERROR: %s\n" % err)


# --- the data filter and the Windows rules (script loaded as a module) --------------------

FAKE_FILTER = """
calls = []
def fake_filter(member, dest):
    calls.append((member.name, dest))
    if member.name.endswith('/reject-me'):
        raise ValueError('not on my watch')
    return member
tarfile.data_filter = fake_filter
"""


def test_data_filter_is_consulted_with_the_real_destination(ws):
    driver = FAKE_FILTER + (
        "import atexit, json as j\n"
        "atexit.register(lambda: sys.stderr.write(j.dumps(calls)))\n")
    res = ws.extract(release(), driver=driver)
    assert res.rc == 0
    calls = json.loads(res.err)
    assert [c[0] for c in calls] == [e.name for e in release()]
    assert {c[1] for c in calls} == {os.path.realpath(ws.dest)}


def test_data_filter_rejection_is_reported(ws):
    name = T + "reject-me"
    ws.refused(release(extra=[F(name)]),
               "tarfile.data_filter rejected %r: not on my watch" % (name,), driver=FAKE_FILTER)
    assert name not in ws.files()


def test_without_data_filter_the_script_still_runs(ws):
    driver = "if hasattr(tarfile, 'data_filter'):\n    del tarfile.data_filter\n"
    assert ws.extract(release(), driver=driver).rc == 0


def _name_for_output_length(dest_real, n):
    """A member name whose output path is exactly n characters long."""
    room = n - len(os.path.join(dest_real, TOP)) - 1
    assert room > 2
    return T + "L" * room if room <= 200 else T + "L" * 100 + "/" + "L" * (room - 101)


@pytest.mark.parametrize("length,refused", [(239, False), (240, True), (260, True)])
def test_windows_output_path_length_cap(ws, length, refused):
    os.makedirs(ws.dest)
    name = _name_for_output_length(os.path.realpath(ws.dest), length)
    out = os.path.join(os.path.realpath(ws.dest), *name.split("/"))
    assert len(out) == length
    driver = "m._IS_WINDOWS = True"
    entries = release(extra=[F(name, b"x")])
    if refused:
        ws.refused(entries, "Extracted path exceeds Windows safe length cap: %r" % (out,),
                   driver=driver)
    else:
        assert ws.extract(entries, driver=driver).rc == 0


# Whatever fails inside, the user reads a sentence of the script's, never the
# interpreter's text (which may be empty, or name the script's internals).
@pytest.mark.parametrize("raised,message", [
    ("RuntimeError('disk on fire')", "Extraction failed unexpectedly: RuntimeError"),
    ("ValueError(\"invalid literal for int() with base 10: b''\")",
     "Extraction failed unexpectedly: ValueError"),
    ("MemoryError()", "Archive refused: the memory bound was reached"),
    ("RecursionError('maximum recursion depth exceeded in comparison')",
     "Archive refused: the interpreter's nesting limit was reached"),
    ("OSError(28, 'No space left on device', '/x/y')",
     "File system error while extracting: No space left on device (/x/y)"),
    ("OSError()", "File system error while extracting: OSError"),
], ids=["runtime", "value", "memory", "recursion", "os", "os without text"])
def test_unexpected_exceptions_end_as_the_scripts_own_sentence(ws, raised, message):
    driver = ("def boom(*a, **k):\n    raise %s\n"
              "m._write_member = boom\n" % raised)
    ws.refused(release(), message, driver=driver)


def test_main_reads_the_process_arguments_by_default(ws):
    res = run_script([ws.archive(release()), ws.dest],
                     driver="sys.exit(m.main())")
    assert res.rc == 0 and json.loads(res.out)["version"] == "1.2.3"
