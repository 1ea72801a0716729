"""The script reads tar headers itself; tarfile, in the same interpreter, is
the guard of that reading. On the corpora (CPython's test archive, some of
libarchive's test archives, in corpus/) and on mutants of the fuzz seeds the
two readers must give the same members with the same bytes, and the script's
reader may stop only with its own refusals (differential.py states the
rules). The corpora keep their verdicts, member by member."""

import gzip
import json
import os
import shutil
import subprocess

import pytest

from conftest import HERE, PYTHON, SCRIPT

CORPUS = os.path.join(HERE, "corpus")
FUZZ = os.path.normpath(os.path.join(HERE, "..", "..", "fuzz"))
DRIVER = os.path.join(HERE, "differential.py")

SPARSE = "GNU sparse tar member refused (extended header at offset 0)"
# Where the script's reader does not read what tarfile reads, and why.
REFUSED_PIECES = {
    "cpython_testtar.tar.gz": {
        "gnu/sparse": "Disallowed tar member type (S): 'gnu/sparse'",
        "gnu/sparse-0.0": SPARSE, "gnu/sparse-0.1": SPARSE, "gnu/sparse-1.0": SPARSE,
    },
    "libarchive_gtar_sparse_1_17_posix10.tgz.uu": {"sparse": SPARSE, "sparse2": SPARSE},
}
# The verdict of the script's reader on each whole archive, and how many
# members it read before it.
VERDICTS = {
    "cpython_recursion.tar": (0, "Truncated tar archive"),
    "cpython_testtar.tar.gz": (18, "Disallowed tar member type (S): 'gnu/sparse'"),
    "libarchive_compat_gtar_1.tgz.uu": (2, "ok"),
    "libarchive_gtar_sparse_1_17_posix10.tgz.uu": (0, SPARSE),
    "libarchive_pax_filename_encoding.tar.gz.uu": (2, "ok"),
    "libarchive_pax_global_header_concatenated.tar.uu": (0, "Invalid tar header at offset 1024"),
}


# The script's verdict on each: its reader's refusal, or the first member's.
# The names of libarchive's pax encoding test are Latin-1 bytes, not UTF-8:
# tarfile would hand them to the file system as they are.
TOP_NAME = "Unexpected top-level directory name: %r"
SCRIPT_VERDICTS = {
    "cpython_recursion.tar": "Truncated tar archive",
    "cpython_testtar.tar.gz": TOP_NAME % ("ustar",),
    "libarchive_compat_gtar_1.tgz.uu": TOP_NAME % ("1234567890" * 20,),
    "libarchive_gtar_sparse_1_17_posix10.tgz.uu": SPARSE,
    "libarchive_pax_filename_encoding.tar.gz.uu":
        "Tar member name is not valid UTF-8: %r" % (b"abc\xcc\x8cmno\xfcxyz",),
    "libarchive_pax_global_header_concatenated.tar.uu": "Invalid tar header at offset 1024",
}


def drive(*args):
    proc = subprocess.run([PYTHON, "-I", DRIVER, SCRIPT] + list(args),
                          capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def corpus():
    return drive("corpus", *sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS)
                                   if n != "README.md"))


@pytest.mark.parametrize("name", sorted(VERDICTS))
def test_corpus_archives_read_as_tarfile_reads_them(corpus, name):
    entry = corpus[name]
    assert entry["broken"] == [], entry
    members, verdict = entry["ours"]
    assert (len(members), verdict) == VERDICTS[name]
    for piece, result in entry["members"].items():
        assert result["broken"] == [], (piece, result)
        assert result["ours"] == REFUSED_PIECES.get(name, {}).get(piece, "ok"), (piece, result)


def test_cpythons_test_archive_is_read_member_by_member(corpus):
    # Every form in it (ustar, GNU and pax long names, v7, old checksums,
    # base-256 numbers, hdrcharset, global headers) reads as tarfile reads it,
    # but the sparse ones.
    pieces = corpus["cpython_testtar.tar.gz"]["members"]
    assert len(pieces) == 39
    assert sum(1 for p in pieces.values() if p["ours"] == "ok" == p["tarfile"]) == 35


@pytest.mark.parametrize("name", sorted(VERDICTS))
def test_the_script_refuses_each_corpus_archive(ws, name):
    # None of them is a release: each stops at its first member (or before).
    src = os.path.join(CORPUS, name)
    raw = subprocess.run([PYTHON, "-I", "-c",
                          "import sys, importlib.util as u\n"
                          "s = u.spec_from_file_location('d', %r); d = u.module_from_spec(s)\n"
                          "s.loader.exec_module(d); sys.stdout.buffer.write(d.raw_tar(%r))"
                          % (DRIVER, src)], capture_output=True, check=True).stdout
    path = os.path.join(ws.inbox, "corpus.tar.gz")
    with open(path, "wb") as fh:
        fh.write(gzip.compress(raw))
    res = ws.run([path, ws.dest])
    assert (res.rc, res.err) == (1, "ERROR: %s\n" % SCRIPT_VERDICTS[name])
    shutil.rmtree(ws.dest, ignore_errors=True)


def test_mutants_of_the_fuzz_seeds_read_alike(tmp_path):
    result = drive("mutate", os.path.join(FUZZ, "corpus", "safe_extract"),
                   os.path.join(FUZZ, "dict", "safe_extract.dict"), "3000")
    assert result["failures"] == []
    verdicts = result["verdicts"]
    # The mutants reach the reader's rules, not only its checksum.
    assert verdicts["ok"] > 300
    for reached in ("GNU sparse tar member refused (extended header",
                    "Extended tar header holds data past its declared size", "Truncated tar archive"):
        assert any(v.startswith(reached) for v in verdicts), verdicts
