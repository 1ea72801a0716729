"""Extended headers: GNU sparse members in every form are refused at their
header, before any map is read; the budgets of extended headers hold for one
member and for the whole archive, counted on the blocks read and the keys
kept and applied; chains of headers stay short. The hostile archives run
under an address-space bound of 64 MiB and must end with the script's own
sentence."""

import io
import os
import resource
import shutil
import subprocess
import tarfile
import time

import pytest

from conftest import F, MiB, PYTHON, SCRIPT, TOP, release
from rawtar import (BLOCK, END, SPARSE_1_0, T, directory, extended, header, hidden_sparse_header,
                    member, pax, padded, record, release_start, sparse_map, write_gz)
from rawtar import release as raw_release

AS_BOUND = 64 * MiB


def run_bounded(args):
    """Runs the script under AS_BOUND; answers (status, stderr, peak resident
    KiB, seconds)."""
    def bound():
        resource.setrlimit(resource.RLIMIT_AS, (AS_BOUND, AS_BOUND))
    start = time.monotonic()
    proc = subprocess.Popen([PYTHON, "-I", SCRIPT] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=bound)
    err = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    return (os.waitstatus_to_exitcode(status), err.decode("utf-8"), usage.ru_maxrss,
            time.monotonic() - start)


def write_raw(path, members):
    """Writes (TarInfo, data) pairs as they are: tarfile's writer adds the
    pax header for `pax_headers` but never looks at what the keys mean."""
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, compresslevel=1) as tf:
        for info, data in members:
            info.size = len(data) if info.isreg() else 0
            tf.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return path


def entries(pax=None, data=b"", top_pax=None):
    """A release whose member `T + "sparse"` carries `pax`."""
    out = []
    for e in release(extra=[F(T + "sparse", data)]):
        info = tarfile.TarInfo(e.name)
        info.type = e.type
        info.mode = e.mode
        if e.name == T + "sparse" and pax:
            info.pax_headers = dict(pax)
        if e.name == TOP and top_pax:
            info.pax_headers = dict(top_pax)
        out.append((info, e.data))
    return out


SPARSE = "GNU sparse tar member refused (extended header at offset %d)"


@pytest.mark.parametrize("map_bytes", [256 * 1024, MiB])
def test_sparse_1_0_member_with_a_large_map_is_refused_at_its_header(ws, map_bytes):
    data = sparse_map(map_bytes // 10)
    assert len(data) >= map_bytes
    path = write_raw(os.path.join(ws.inbox, "sparse10.tar.gz"), entries(dict(SPARSE_1_0), data))
    rc, err, peak_kib, _ = run_bounded([path, ws.dest])
    assert rc == 1
    assert err.startswith("ERROR: GNU sparse tar member refused (extended header at offset "), err
    assert peak_kib < 64 * 1024, "peak %d KiB" % peak_kib
    assert ws.files() == [TOP, TOP + "/release.json"]


@pytest.mark.parametrize("name,pax,top", [
    ("0.0", {"GNU.sparse.size": "1024", "GNU.sparse.numblocks": "1",
             "GNU.sparse.offset": "0", "GNU.sparse.numbytes": "512"}, False),
    ("0.1", {"GNU.sparse.size": "1024", "GNU.sparse.numblocks": "1", "GNU.sparse.map": "0,512"}, False),
    ("1.0", dict(SPARSE_1_0), False),
    ("a keyword alone", {"GNU.sparse.name": "x"}, False),
    ("another spelling", {"gnu.SPARSE.major": "1"}, False),
    ("on the first member", dict(SPARSE_1_0), True),
])
def test_every_pax_sparse_form_is_refused(ws, name, pax, top):
    body = sparse_map(1) + bytes(512)
    members = entries(top_pax=pax) if top else entries(pax, body)
    path = write_raw(os.path.join(ws.inbox, "sparse.tar.gz"), members)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.out) == (1, "")
    assert res.err.startswith("ERROR: GNU sparse tar member refused (extended header at offset "), res.err


def test_a_pax_value_naming_nothing_sparse_is_read(ws):
    path = write_raw(os.path.join(ws.inbox, "pax.tar.gz"),
                     entries({"comment": "GNU.sparse.major=1 is not a key here"}, b"x"))
    res = ws.run([path, ws.dest])
    assert res.rc == 0, res.err
    assert T + "sparse" in ws.files()


def _hidden_sparse(map_pieces, map_size):
    """The entry point as a GNU sparse 1.0 member behind a header that declares
    5 bytes; the member's data is its map and then the data proper."""
    entry = b"print('sparse')\n"
    return [release_start(), hidden_sparse_header(),
            header(T + "placeholder", size=map_size + len(padded(entry)))] + map_pieces + [
            padded(entry), END]


def test_the_hidden_sparse_header_is_what_tarfile_reads_as_sparse(tmp_path):
    # The fixture is the attack: tarfile takes the member for a sparse one
    # under the entry point's name.
    raw = b"".join(_hidden_sparse([sparse_map(3)], len(sparse_map(3))))
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        last = tf.getmembers()[-1]
    assert (last.name, last.sparse is not None) == (T + "installer/entry.py", True)


def _big_map():
    # 128 MiB of "0\n512\n" entries: about 130 KB once compressed.
    entries_ = 128 * MiB // 6
    count = b"%d\n" % entries_
    chunk = b"0\n512\n" * MiB
    pieces = [count] + [chunk] * (entries_ // MiB) + [b"0\n512\n" * (entries_ % MiB)]
    size = len(count) + 6 * entries_
    pieces.append(bytes(-size % BLOCK))
    return pieces, size + (-size % BLOCK)


def _global_before_each(count, many_keys):
    """`count` members, each behind a global header of nearly 64 KiB with
    keys no earlier header had: thousands of them, or one long one."""
    for i in range(count):
        if many_keys:
            records = []
            size = 0
            while size < 64000:
                records.append(record("k%d_%d" % (i, len(records)), ""))
                size += len(records[-1])
            body = b"".join(records)
        else:
            body = record("k%d" % i, "v" * 64000)
        assert 64000 < len(body) <= 64 * 1024 - BLOCK
        yield extended(tarfile.XGLTYPE, body) + member(T + "m%04d" % i, b"x")


def _chain(count, type_):
    body = record("comment", "c") if type_ in (tarfile.XHDTYPE, tarfile.XGLTYPE) else b"name"
    return extended(type_, body) * count


_CHAIN_AT = len(release_start())
HOSTILE = {
    "hidden sparse header, small map": (
        lambda: _hidden_sparse([sparse_map(3)], len(sparse_map(3))),
        SPARSE % _CHAIN_AT),
    "hidden sparse header, 128 MiB map": (
        lambda: _hidden_sparse(*_big_map()), SPARSE % _CHAIN_AT),
    "1,000 near-cap global headers of many new keys": (
        lambda: [release_start(), _global_before_each(1000, True), END],
        "Global tar headers keep more than 256 keys"),
    "1,000 near-cap global headers of one new key": (
        lambda: [release_start(), _global_before_each(1000, False), END],
        "Extended tar headers exceed 4194304 bytes in the archive"),
    "400 chained pax headers": (
        lambda: [release_start(), _chain(400, tarfile.XHDTYPE), member(T + "f"), END],
        "Conflicting extended tar headers at offset %d" % (_CHAIN_AT + 2 * BLOCK)),
    "400 chained global headers": (
        lambda: [release_start(), _chain(400, tarfile.XGLTYPE), member(T + "f"), END],
        "More than 8 extended tar headers in front of one member (offset %d)"
        % (_CHAIN_AT + 16 * BLOCK)),
    "400 chained long names": (
        lambda: [release_start(), _chain(400, tarfile.GNUTYPE_LONGNAME), member(T + "f"), END],
        "Conflicting extended tar headers at offset %d" % (_CHAIN_AT + 2 * BLOCK)),
    "a name that is not UTF-8": (
        lambda: [raw_release(member(T + "bad\udcff\udcfe.txt", b"x"))],
        "Tar member name is not valid UTF-8: %r" % ((T + "bad\xff\xfe.txt").encode("latin-1"),)),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_archives_end_in_a_sentence_of_the_scripts_within_bounds(ws, case):
    build, message = HOSTILE[case]
    path = write_gz(os.path.join(ws.inbox, "hostile.tar.gz"), *build())
    assert os.path.getsize(path) < 20 * MiB
    rc, err, peak_kib, seconds = run_bounded([path, ws.dest])
    assert (rc, err) == (1, "ERROR: %s\n" % message)
    assert peak_kib < 64 * 1024, "peak %d KiB" % peak_kib
    assert seconds < 30, "took %.1f s" % seconds  # a hang, not a benchmark
    assert T + "installer/entry.py" not in ws.files()


def test_keys_applied_to_members_are_counted_for_the_whole_archive(ws):
    # 200 global keys stay under their own budget; applied to each of the
    # members after them they pass the archive's budget of applications.
    keys = b"".join(record("k%d" % j, "") for j in range(200))
    members = b"".join(member(T + "m%04d" % i) for i in range(400))
    path = write_gz(os.path.join(ws.inbox, "applied.tar.gz"),
                    release_start(), extended(tarfile.XGLTYPE, keys), members, END)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (
        1, "ERROR: Extended tar header keys applied to members exceed 65536\n")


def test_a_global_comment_before_every_member_is_read(ws):
    # git archive writes a global header with a comment; tarfile keeps it for
    # every member: well within the budgets for a whole release.
    members = b"".join(member(T + "m%04d" % i, b"x") for i in range(1990))
    path = write_gz(os.path.join(ws.inbox, "comment.tar.gz"),
                    extended(tarfile.XGLTYPE, record("comment", "0" * 40)),
                    raw_release(members))
    res = ws.run([path, ws.dest])
    assert res.rc == 0, res.err
    assert len(ws.files()) == 1994


def test_a_release_written_by_git_archive_extracts(ws):
    git = shutil.which("git") or "/usr/bin/git"
    if not os.access(git, os.X_OK):
        pytest.skip("git is not installed")
    repo = os.path.join(ws.root, "repo")
    os.makedirs(os.path.join(repo, "installer"))
    with open(os.path.join(repo, "release.json"), "w") as fh:
        fh.write('{"version": "1.2.3"}')
    with open(os.path.join(repo, "installer", "entry.py"), "w") as fh:
        fh.write("print('core')\n")
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", HOME=ws.root,
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    for cmd in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "release"]):
        subprocess.run([git, "-C", repo] + cmd, check=True, env=env)
    path = os.path.join(ws.inbox, "git.tar.gz")
    subprocess.run([git, "-C", repo, "archive", "--format=tar.gz", "--prefix=" + T,
                    "-o", path, "HEAD"], check=True, env=env)
    res = ws.run([path, ws.dest])
    assert res.rc == 0, res.err


def write_blocks(path, *blocks):
    return write_gz(path, directory(TOP), *blocks, END)


def test_extended_headers_in_front_of_one_member_share_the_cap(ws):
    # A pax header and a GNU long name of 40 KiB each: either alone is under
    # the cap, the two in front of one member are over it.
    long_member = tarfile.TarInfo(T + "n" * (40 * 1024)).tobuf(format=tarfile.GNU_FORMAT)
    comment = pax(("comment", "c" * (40 * 1024)))
    alone = write_blocks(os.path.join(ws.inbox, "alone.tar.gz"), comment, member(T + "f"),
                         long_member)
    res = ws.run([alone, ws.dest])
    assert "Extended tar header" not in res.err, res.err
    both = write_blocks(os.path.join(ws.inbox, "both.tar.gz"), comment, long_member)
    shutil.rmtree(ws.dest)
    res = ws.run([both, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Extended tar header exceeds 65536 bytes\n")


def test_the_cap_counts_whole_blocks_not_declared_sizes(ws):
    # 127 data blocks and the header block fill 64 KiB exactly; one byte
    # more declared takes a whole block more.
    for declared, refused in [(127 * BLOCK, False), (127 * BLOCK + 1, True)]:
        body = b"%d comment=" % declared
        body += b"c" * (declared - len(body) - 1) + b"\n"
        path = write_blocks(os.path.join(ws.inbox, "cap%d.tar.gz" % declared),
                            extended(tarfile.XHDTYPE, body), member(T + "f"))
        if os.path.lexists(ws.dest):
            shutil.rmtree(ws.dest)
        res = ws.run([path, ws.dest])
        assert ("Extended tar header exceeds 65536 bytes" in res.err) == refused, res.err


# Extended headers that tarfile and GNU tar would read differently.
AT = BLOCK  # the header right after the top directory
ODD_HEADERS = [
    ("records past the declared size",
     extended(tarfile.XHDTYPE, record("a", "") + record("path", T + "elsewhere"), declared=5),
     "Extended tar header holds data past its declared size (offset %d)" % AT),
    ("a long name past its declared size",
     extended(tarfile.GNUTYPE_LONGNAME, (T + "short").encode() + b"\0hidden",
              declared=len(T) + 6),
     "Extended tar header holds data past its declared size (offset %d)" % AT),
    ("a global header after a pax header",
     pax(("comment", "c")) + extended(tarfile.XGLTYPE, record("comment", "c")),
     "Conflicting extended tar headers at offset %d" % (AT + 2 * BLOCK)),
    ("a pax header and a Solaris one", pax(("comment", "c")) + pax(("comment", "d"), type_=b"X"),
     "Conflicting extended tar headers at offset %d" % (AT + 2 * BLOCK)),
    ("a size that is no number", pax(("size", "12abc")), "Invalid tar header at offset %d" % AT),
    ("a global size", extended(tarfile.XGLTYPE, record("size", "1")),
     "Invalid tar header at offset %d" % AT),
    ("a record without its newline", extended(tarfile.XHDTYPE, b"12 comment=c"),
     "Invalid tar header at offset %d" % AT),
    ("a record longer than the header", extended(tarfile.XHDTYPE, b"99 comment=c\n"),
     "Invalid tar header at offset %d" % AT),
    ("a pax header with no member after it", pax(("comment", "c")) + END,
     "Invalid tar header at offset %d" % (AT + 2 * BLOCK)),
]


@pytest.mark.parametrize("blocks,message", [c[1:] for c in ODD_HEADERS],
                         ids=[c[0] for c in ODD_HEADERS])
def test_extended_headers_read_differently_elsewhere_are_refused(ws, blocks, message):
    path = write_blocks(os.path.join(ws.inbox, "odd.tar.gz"), blocks, member(T + "f"))
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: %s\n" % message)
