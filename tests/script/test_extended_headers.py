"""Extended headers: GNU sparse members in every form are refused at their
header, before any map is read, and extended headers in front of one member
stay under their cap together."""

import gzip
import io
import os
import shutil
import subprocess
import tarfile

import pytest

from conftest import D, F, MiB, PYTHON, SCRIPT, TOP, release

T = TOP + "/"


def sparse_map(entries):
    """A GNU sparse 1.0 map: the count, then offset and size per entry, each
    on its own line, padded to whole blocks."""
    text = b"%d\n" % entries + b"".join(b"%d\n%d\n" % (i * 4096, 512) for i in range(entries))
    return text + bytes(-len(text) % tarfile.BLOCKSIZE)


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


def run_measured(args):
    """Runs the script; answers (status, stderr, peak resident KiB)."""
    proc = subprocess.Popen([PYTHON, "-I", SCRIPT] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, err.decode("utf-8"), usage.ru_maxrss


SPARSE_1_0 = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
              "GNU.sparse.name": T + "sparse", "GNU.sparse.realsize": "1073741824"}


@pytest.mark.parametrize("map_bytes", [256 * 1024, MiB])
def test_sparse_1_0_member_with_a_large_map_is_refused_at_its_header(ws, map_bytes):
    data = sparse_map(map_bytes // 10)
    assert len(data) >= map_bytes
    path = write_raw(os.path.join(ws.inbox, "sparse10.tar.gz"), entries(SPARSE_1_0, data))
    rc, err, peak_kib = run_measured([path, ws.dest])
    assert rc == 1
    assert err.startswith("ERROR: GNU sparse tar member refused (extended header at offset "), err
    assert peak_kib < 64 * 1024, "peak %d KiB" % peak_kib
    assert ws.files() == [TOP, TOP + "/release.json"]


@pytest.mark.parametrize("name,pax,top", [
    ("0.0", {"GNU.sparse.size": "1024", "GNU.sparse.numblocks": "1",
             "GNU.sparse.offset": "0", "GNU.sparse.numbytes": "512"}, False),
    ("0.1", {"GNU.sparse.size": "1024", "GNU.sparse.numblocks": "1", "GNU.sparse.map": "0,512"}, False),
    ("1.0", SPARSE_1_0, False),
    ("a keyword alone", {"GNU.sparse.name": "x"}, False),
    ("on the first member", SPARSE_1_0, True),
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
                     entries({"comment": "GNU sparse files are not in here"}, b"x"))
    res = ws.run([path, ws.dest])
    assert res.rc == 0, res.err
    assert T + "sparse" in ws.files()


def pax_block(comment):
    """One pax extended header holding a comment, as raw tar blocks."""
    record = b"%d comment=%s\n"
    length = len(record % (0, comment))
    while len(record % (length, comment)) != length:
        length = len(record % (length, comment))
    data = record % (length, comment)
    info = tarfile.TarInfo("pax")
    info.type = tarfile.XHDTYPE
    info.size = len(data)
    return info.tobuf(format=tarfile.USTAR_FORMAT) + data + bytes(-len(data) % tarfile.BLOCKSIZE)


def write_blocks(path, *blocks):
    top = tarfile.TarInfo(TOP)
    top.type = tarfile.DIRTYPE
    raw = top.tobuf(format=tarfile.USTAR_FORMAT) + b"".join(blocks) + bytes(2 * tarfile.BLOCKSIZE)
    with open(path, "wb") as fh:
        fh.write(gzip.compress(raw, 1))
    return path


def test_extended_headers_in_front_of_one_member_share_the_cap(ws):
    # A pax header and a GNU long name of 40 KiB each: either alone is under
    # the cap, the two in front of one member are over it.
    member = tarfile.TarInfo(T + "n" * (40 * 1024)).tobuf(format=tarfile.GNU_FORMAT)
    alone = write_blocks(os.path.join(ws.inbox, "alone.tar.gz"), pax_block(b"c" * (40 * 1024)),
                         tarfile.TarInfo(T + "f").tobuf(format=tarfile.USTAR_FORMAT), member)
    res = ws.run([alone, ws.dest])
    assert "Extended tar header" not in res.err, res.err
    both = write_blocks(os.path.join(ws.inbox, "both.tar.gz"), pax_block(b"c" * (40 * 1024)), member)
    shutil.rmtree(ws.dest)
    res = ws.run([both, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Extended tar header exceeds 65536 bytes\n")


def test_many_small_extended_headers_before_one_member_are_refused(ws):
    # Pax headers chained without a member between them: tarfile reads each
    # in turn and holds all of them.
    path = write_blocks(os.path.join(ws.inbox, "chain.tar.gz"), pax_block(b"c" * 1000) * 100,
                        tarfile.TarInfo(T + "f").tobuf(format=tarfile.USTAR_FORMAT))
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: Extended tar header exceeds 65536 bytes\n")
