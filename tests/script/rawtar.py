"""Tar archives written block by block, for the forms no writer makes: extended
headers that declare fewer bytes than their blocks hold, chains of them,
global headers in front of every member, names that are not UTF-8."""

import tarfile
import zlib

from conftest import TOP

BLOCK = tarfile.BLOCKSIZE
END = bytes(2 * BLOCK)
T = TOP + "/"


def padded(data):
    return data + bytes(-len(data) % BLOCK)


def header(name, type_=tarfile.REGTYPE, size=0, mode=0o644):
    """One ustar header block; `name` may carry raw bytes as surrogate escapes."""
    info = tarfile.TarInfo(name)
    info.type, info.size, info.mode = type_, size, mode
    return info.tobuf(format=tarfile.USTAR_FORMAT, encoding="utf-8", errors="surrogateescape")


def member(name, data=b"", mode=0o644):
    return header(name, tarfile.REGTYPE, len(data), mode) + padded(data)


def directory(name):
    return header(name, tarfile.DIRTYPE, mode=0o755)


def record(keyword, value):
    """One pax record, "<length> <keyword>=<value>\\n", its length included."""
    if isinstance(keyword, str):
        keyword = keyword.encode()
    if isinstance(value, str):
        value = value.encode()
    body = b" " + keyword + b"=" + value + b"\n"
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length = len(b"%d" % length) + len(body)
    return b"%d" % length + body


def extended(type_, body, declared=None):
    """An extended header (pax x or g, GNU L or K) holding `body`; `declared`
    is the size its header states, which may be less than `body`."""
    return header("././@PaxHeader", type_, len(body) if declared is None else declared) + padded(body)


def pax(*records, type_=tarfile.XHDTYPE):
    return extended(type_, b"".join(record(k, v) for k, v in records))


def release_start():
    """The first members of a well-formed release."""
    return (directory(TOP) + member(T + "release.json", b'{"version": "1.2.3"}')
            + directory(T + "installer"))


def release(*extra):
    """A whole release with `extra` blocks after its first members."""
    return (release_start() + b"".join(extra)
            + member(T + "installer/entry.py", b"print('core')\n", 0o755) + END)


def write_gz(path, *pieces):
    """Compresses the pieces (byte strings, or iterables of them) into `path`."""
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    with open(path, "wb") as fh:
        for piece in pieces:
            for chunk in ([piece] if isinstance(piece, bytes) else piece):
                fh.write(z.compress(chunk))
        fh.write(z.flush())
    return path


def sparse_map(entries):
    """A GNU sparse 1.0 map: the count, then offset and size per entry, each
    on its own line, padded to whole blocks."""
    text = b"%d\n" % entries + b"".join(b"%d\n%d\n" % (i * 4096, 512) for i in range(entries))
    return padded(text)


SPARSE_1_0 = [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
              ("GNU.sparse.name", T + "installer/entry.py"),
              ("GNU.sparse.realsize", "4096")]


def hidden_sparse_header():
    """A pax header that declares only its first record, "5 a=\\n", while its
    block goes on with the records of a GNU sparse 1.0 member: tarfile parses
    the whole block and reads the member's data as a sparse map."""
    body = record("a", "") + b"".join(record(k, v) for k, v in SPARSE_1_0)
    assert len(record("a", "")) == 5 and len(body) <= BLOCK
    return extended(tarfile.XHDTYPE, body, declared=5)
