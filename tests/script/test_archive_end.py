"""Where the archive stops: a tar stream must end with its end-of-archive
marker and the gzip stream must be complete, or some members would be lost
without a word. Archives here are built as raw tar bytes, cut or damaged,
then compressed (or compressed, then cut)."""

import gzip
import io
import os
import subprocess
import tarfile
import zlib

import pytest

from conftest import TOP, Entry, F, release

T = TOP + "/"

TRUNCATED_TAR = "Truncated tar archive"
TRUNCATED_GZ = "Truncated gzip stream"
BLOCK = 512


def tar_bytes(entries, fmt=tarfile.PAX_FORMAT):
    """The uncompressed archive and the offset of each member's first header."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tf:
        for e in entries:
            info = tarfile.TarInfo(e.name)
            info.type, info.mode = e.type, e.mode
            if e.pax:
                info.pax_headers = dict(e.pax)
            if e.type == tarfile.REGTYPE:
                info.size = len(e.data)
                tf.addfile(info, io.BytesIO(e.data))
            else:
                tf.addfile(info)
    data = raw.getvalue()
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        # For a pax member .offset is its extended header, which comes first.
        offsets = [m.offset for m in tf.getmembers()]
    return data, offsets


def end_of_members(data, offsets, entries):
    """Offset just past the last member's data (where the marker starts)."""
    last = entries[-1]
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        member = tf.getmembers()[-1]
    assert member.name == last.name
    return member.offset_data + -(-member.size // BLOCK) * BLOCK


def put(ws, payload, name="release.tar.gz"):
    path = os.path.join(ws.inbox, name)
    with open(path, "wb") as fh:
        fh.write(payload)
    return path


def refused(ws, path, message):
    res = ws.run([path, ws.dest])
    assert (res.rc, res.out) == (1, ""), res.err
    assert res.err == "ERROR: %s\n" % message
    return res


# The last member is a file with data, so its header, its data and the
# marker after it can each be cut; in PAX_ENTRIES an extended header leads it.
ENTRIES = release() + [F(T + "last.txt", b"L" * 700)]
PAX_ENTRIES = release() + [Entry(T + "last.txt", data=b"L" * 700, pax={"comment": "c" * 600})]


def _cut_points():
    data, offsets = tar_bytes(ENTRIES)
    header = offsets[-1]
    end = end_of_members(data, offsets, ENTRIES)
    return {
        "in the middle of the last header": (ENTRIES, header + 200),
        "in the middle of the last member's data": (ENTRIES, end - 300),
        "right after the last member (no marker)": (ENTRIES, end),
        "inside the first marker block": (ENTRIES, end + 100),
        "after one marker block": (ENTRIES, end + BLOCK),
        "inside the second marker block": (ENTRIES, end + 2 * BLOCK - 1),
        "inside the last extended header block": (PAX_ENTRIES, tar_bytes(PAX_ENTRIES)[1][-1] + 200),
        "inside the last extended header's data": (PAX_ENTRIES, tar_bytes(PAX_ENTRIES)[1][-1] + 700),
        "inside the header after an extended header": (
            PAX_ENTRIES, tar_bytes(PAX_ENTRIES)[1][-1] + 3 * BLOCK + 200),
    }


@pytest.mark.parametrize("where", list(_cut_points()))
def test_a_tar_stream_cut_short_is_refused_even_when_its_gzip_is_whole(ws, where):
    entries, cut = _cut_points()[where]
    data, _ = tar_bytes(entries)
    refused(ws, put(ws, gzip.compress(data[:cut])), TRUNCATED_TAR)


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT])
def test_a_cut_inside_the_last_plain_header_is_refused_in_other_formats(ws, fmt):
    data, offsets = tar_bytes(ENTRIES, fmt)
    refused(ws, put(ws, gzip.compress(data[:offsets[-1] + 100])), TRUNCATED_TAR)


def test_a_cut_inside_the_first_header_is_refused(ws):
    data, _ = tar_bytes(ENTRIES)
    refused(ws, put(ws, gzip.compress(data[:300])), TRUNCATED_TAR)


def test_the_marker_alone_without_record_padding_is_enough(ws):
    data, offsets = tar_bytes(ENTRIES)
    end = end_of_members(data, offsets, ENTRIES)
    res = ws.run([put(ws, gzip.compress(data[:end + 2 * BLOCK])), ws.dest])
    assert res.rc == 0, res.err


def test_data_after_the_marker_is_ignored_as_tar_does(ws):
    data, offsets = tar_bytes(ENTRIES)
    end = end_of_members(data, offsets, ENTRIES)
    payload = data[:end + 2 * BLOCK] + b"\x00" * 9000 + b"trailing bytes" * 10
    res = ws.run([put(ws, gzip.compress(payload)), ws.dest])
    assert res.rc == 0, res.err
    assert os.path.getsize(os.path.join(ws.dest, TOP, "last.txt")) == 700


def test_a_header_with_a_bad_checksum_does_not_end_the_archive_quietly(ws):
    data, offsets = tar_bytes(ENTRIES)
    damaged = bytearray(data)
    damaged[offsets[-1] + 150] ^= 0x01  # inside the checksum field of the last header
    refused(ws, put(ws, gzip.compress(bytes(damaged))),
            "Invalid tar header at offset %d" % offsets[-1])
    assert T + "last.txt" not in ws.files()


def test_a_lone_zero_block_before_more_members_is_refused(ws):
    data, offsets = tar_bytes(ENTRIES)
    header = offsets[-1]
    payload = data[:header] + b"\x00" * BLOCK + data[header:]
    refused(ws, put(ws, gzip.compress(payload)), "Invalid tar header at offset %d"
            % (header + BLOCK))


# --- the compressed stream ---------------------------------------------------------

def whole_archive():
    data, _ = tar_bytes(ENTRIES)
    return data, gzip.compress(data, mtime=0)


@pytest.mark.parametrize("keep", [
    0.5,      # half of the compressed data
    -8,       # without the CRC and the length
    -4,       # without the length
    -1,
], ids=["half", "no trailer", "no length", "last byte"])
def test_a_cut_compressed_stream_is_refused(ws, keep):
    _, gz = whole_archive()
    cut = int(len(gz) * keep) if isinstance(keep, float) else len(gz) + keep
    refused(ws, put(ws, gz[:cut]), TRUNCATED_GZ)


def test_a_cut_inside_the_gzip_header_is_refused(ws):
    _, gz = whole_archive()
    refused(ws, put(ws, gz[:6]), TRUNCATED_GZ)


@pytest.mark.parametrize("offset_from_end,what", [(-8, "incorrect data check"),
                                                  (-1, "incorrect length check")])
def test_a_damaged_trailer_is_refused(ws, offset_from_end, what):
    _, gz = whole_archive()
    damaged = bytearray(gz)
    damaged[offset_from_end] ^= 0xFF
    res = ws.run([put(ws, bytes(damaged)), ws.dest])
    assert (res.rc, res.out) == (1, "")
    assert res.err.startswith("ERROR: Corrupt gzip stream: ") and what in res.err


def test_several_gzip_members_and_zero_padding_after_them_are_one_stream(ws):
    data, _ = tar_bytes(ENTRIES)
    half = len(data) // 2
    payload = gzip.compress(data[:half]) + gzip.compress(data[half:]) + b"\x00" * 100
    res = ws.run([put(ws, payload), ws.dest])
    assert res.rc == 0, res.err
    assert os.path.getsize(os.path.join(ws.dest, TOP, "last.txt")) == 700


def test_garbage_after_the_gzip_member_is_refused(ws):
    _, gz = whole_archive()
    res = ws.run([put(ws, gz + b"garbage!"), ws.dest])
    assert (res.rc, res.out) == (1, "")
    assert res.err.startswith("ERROR: Corrupt gzip stream: ")


def test_a_flood_of_padding_after_the_marker_is_bounded(ws):
    data, _ = tar_bytes(ENTRIES)
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    payload = z.compress(data) + b"".join(z.compress(zeros) for _ in range(3)) + z.flush()
    refused(ws, put(ws, payload),
            "Trailing data after the end of the tar archive exceeds 1048576 bytes")


def test_not_gzip_at_all_keeps_its_message(ws):
    data, _ = tar_bytes(ENTRIES)
    refused(ws, put(ws, data), "not a gzip file")


# --- archives written by GNU tar ---------------------------------------------------

def _gnu_tar(ws, *options):
    tar = "/usr/bin/tar"
    if not os.access(tar, os.X_OK):
        pytest.skip("GNU tar is not installed")
    src = os.path.join(ws.root, "src")
    top = os.path.join(src, TOP)
    os.makedirs(os.path.join(top, "installer"))
    with open(os.path.join(top, "release.json"), "w") as fh:
        fh.write('{"version": "1.2.3"}')
    with open(os.path.join(top, "installer", "entry.py"), "w") as fh:
        fh.write("print('core')\n")
    # A file with a hole in the middle, stored as a sparse member when asked.
    with open(os.path.join(top, "holes"), "wb") as fh:
        fh.truncate(300000)
        fh.seek(200000)
        fh.write(b"middle")
    path = os.path.join(ws.inbox, "gnu.tar.gz")
    subprocess.run([tar, *options, "-czf", path, "-C", src, TOP], check=True)
    return path, os.path.join(top, "holes")


@pytest.mark.parametrize("options", [
    ("--format=gnu",), ("--format=pax",),
], ids=["gnu", "pax"])
def test_archives_written_by_gnu_tar_extract_whole(ws, options):
    path, holes = _gnu_tar(ws, *options)
    res = ws.run([path, ws.dest])
    assert res.rc == 0, res.err
    with open(holes, "rb") as want, open(os.path.join(ws.dest, TOP, "holes"), "rb") as got:
        assert got.read() == want.read()


# Sparse members, in whichever form GNU tar writes them, are refused at their
# header: their map would be read before any rule could judge it.
@pytest.mark.parametrize("options,message", [
    (("--format=gnu", "--sparse"), "Disallowed tar member type (S): %r" % (TOP + "/holes",)),
    (("--format=pax", "--sparse", "--sparse-version=0.0"), "GNU sparse tar member refused"),
    (("--format=pax", "--sparse", "--sparse-version=0.1"), "GNU sparse tar member refused"),
    (("--format=pax", "--sparse", "--sparse-version=1.0"), "GNU sparse tar member refused"),
], ids=["gnu sparse", "pax sparse 0.0", "pax sparse 0.1", "pax sparse 1.0"])
def test_sparse_archives_written_by_gnu_tar_are_refused(ws, options, message):
    path, _ = _gnu_tar(ws, *options)
    res = ws.run([path, ws.dest])
    assert (res.rc, res.out) == (1, "")
    assert res.err.startswith("ERROR: " + message), res.err
    assert "holes" not in " ".join(ws.files())
