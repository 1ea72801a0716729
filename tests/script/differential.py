"""The script's tar reader against tarfile, in the interpreter under test.

    python3 -I differential.py SCRIPT corpus ARCHIVE...
    python3 -I differential.py SCRIPT mutate SEED_DIR DICT COUNT

Prints one JSON object. For each archive (or mutant) both readers list the
members: name, type, size, mode, link name and a digest of the data; the
script's reader may also stop with one of its refusals. "corpus" reports
both listings and verdicts of each archive and of each member cut out alone
(with its extended headers); "mutate" checks the rules below on mutants of
the seeds and reports the ones that break them:

  1. the members the script's reader lists are the first members tarfile lists,
     with the same bytes;
  2. when the script's reader reads to the end, tarfile lists just as many;
  3. when tarfile fails, the script's reader refuses;
  4. the script's reader fails only with its own refusals.
"""

import binascii
import gzip
import hashlib
import importlib.util
import io
import json
import os
import random
import sys
import tarfile
import tempfile

BLOCK = 512


def load_script(path):
    spec = importlib.util.spec_from_file_location("safe_extract", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def raw_tar(path):
    """The uncompressed tar bytes of a corpus file (.uu, gzip or plain)."""
    with open(path, "rb") as fh:
        data = fh.read()
    if path.endswith(".uu"):
        lines = data.decode("ascii").split("\n")
        start = next(i for i, line in enumerate(lines) if line.startswith("begin "))
        out = b""
        for line in lines[start + 1:]:
            if line == "end":
                break
            if line:
                out += binascii.a2b_uu(line)
        data = out
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return data


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def ours(m, raw, workdir):
    """(members, verdict) from the script's reader; verdict "ok", the
    refusal's text, or "crash: <kind>" for anything else."""
    path = os.path.join(workdir, "a.tar.gz")
    with open(path, "wb") as fh:
        fh.write(gzip.compress(raw, 1))
    fd = os.open(path, os.O_RDONLY)
    members = []
    try:
        stream = m._GzipReader(fd)
        reader = m._TarReader(stream)
        while True:
            member = reader.next_member()
            if member is None:
                return members, "ok"
            data = b""
            if member.isreg():
                if member.size > 64 * 1024 * 1024:
                    return members, "too large to compare"
                stream.seek(member.offset_data)
                data = stream.read(member.size)
                if len(data) != member.size:
                    raise m.SafeExtractError("Truncated tar archive")
            members.append([member.name, member.type.decode("latin-1"), member.size,
                            member.mode, member.linkname, digest(data)])
    except m.SafeExtractError as exc:
        return members, str(exc)
    except Exception as exc:  # rule 4
        return members, "crash: %s: %s" % (type(exc).__name__, exc)
    finally:
        os.close(fd)


def theirs(raw):
    """(members, verdict) from tarfile: "ok" or "error: <kind>"."""
    members = []
    try:
        with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tf:
            for info in tf:
                data = b""
                if info.isreg():
                    if info.size > 64 * 1024 * 1024:
                        return members, "too large to compare"
                    data = tf.extractfile(info).read()
                members.append([info.name, info.type.decode("latin-1"), info.size,
                                info.mode, info.linkname, digest(data)])
    except Exception as exc:
        return members, "error: %s" % type(exc).__name__
    return members, "ok"


def broken_rules(a, b):
    (ours_members, ours_verdict), (their_members, their_verdict) = a, b
    broken = []
    if "too large" in ours_verdict or "too large" in their_verdict:
        return broken
    if ours_members != their_members[:len(ours_members)]:
        broken.append(1)
    if ours_verdict == "ok" and (their_verdict != "ok" or len(their_members) != len(ours_members)):
        broken.append(2)
    if their_verdict != "ok" and ours_verdict == "ok":
        broken.append(3)
    if ours_verdict.startswith("crash:"):
        broken.append(4)
    return broken


def pieces(raw):
    """Each member as an archive of its own: what tarfile read for it (the
    header chain, global headers included, and the data) and the
    end-of-archive marker."""
    ends = []
    try:
        with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tf:
            for info in tf:
                ends.append((info.name, tf.offset))
    except Exception:
        return []
    starts = [0] + [end for _, end in ends]
    return [(name, raw[starts[i]:end] + bytes(2 * BLOCK)) for i, (name, end) in enumerate(ends)]


def corpus(m, paths, workdir):
    out = {}
    for path in paths:
        raw = raw_tar(path)
        a, b = ours(m, raw, workdir), theirs(raw)
        entry = {"ours": a, "tarfile": b, "broken": broken_rules(a, b), "members": {}}
        for name, piece in pieces(raw):
            pa, pb = ours(m, piece, workdir), theirs(piece)
            entry["members"][name] = {"ours": pa[1], "tarfile": pb[1],
                                      "broken": broken_rules(pa, pb)}
        out[os.path.basename(path)] = entry
    return out


def fix_checksums(data):
    """Recomputes the checksum of every block that looks like a header, so a
    mutant tests more than the checksum."""
    data = bytearray(data)
    for pos in range(0, len(data) - BLOCK + 1, BLOCK):
        block = data[pos:pos + BLOCK]
        if block[257:262] == b"ustar" or block[148:156].strip(b"\0 ").isdigit():
            block[148:156] = b" " * 8
            block[148:156] = b"%06o\0 " % (sum(block) & 0o777777)
            data[pos:pos + BLOCK] = block
    return bytes(data)


def read_dict(path):
    tokens = []
    with open(path, "rb") as fh:
        for line in fh:
            line = line.strip()
            if not line or line.startswith(b"#"):
                continue
            value = line.split(b"=", 1)[1].strip() if b"=" in line.split(b'"', 1)[0] else line
            tokens.append(value[1:-1].decode("unicode_escape").encode("latin-1"))
    return tokens


def mutate(m, seed_dir, dict_path, count, workdir):
    rng = random.Random(int(os.environ.get("DIFFERENTIAL_SEED", "20270103")))
    seeds = [raw_tar(os.path.join(seed_dir, n)) for n in sorted(os.listdir(seed_dir))]
    tokens = read_dict(dict_path)
    failures = []
    verdicts = {}
    for i in range(count):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.4:
                token = rng.choice(tokens)
                data[pos:pos + len(token)] = token
            elif choice < 0.7:
                data[pos] = rng.randrange(256)
            elif choice < 0.85:
                block = rng.randrange(len(data) // BLOCK) * BLOCK
                data[block + 124:block + 136] = b"%011o\0" % rng.choice(
                    [0, 1, 5, 511, 512, 513, 1024, 4096, 65535])
            else:
                cut = rng.randrange(len(data))
                data = data[:cut] + data[cut + rng.randrange(1, 1024):]
        raw = fix_checksums(bytes(data))
        a, b = ours(m, raw, workdir), theirs(raw)
        verdict = a[1] if not a[1][:1].isupper() else a[1].split(" at offset")[0].split(":")[0]
        verdicts[verdict] = verdicts.get(verdict, 0) + 1
        broken = broken_rules(a, b)
        if broken:
            failures.append({"mutant": i, "broken": broken, "ours": a, "tarfile": b,
                             "bytes": binascii.b2a_base64(gzip.compress(raw)).decode()})
            if len(failures) >= 5:
                break
    return {"failures": failures, "verdicts": verdicts}


def main(argv):
    m = load_script(argv[1])
    with tempfile.TemporaryDirectory() as workdir:
        if argv[2] == "corpus":
            result = corpus(m, argv[3:], workdir)
        else:
            result = mutate(m, argv[3], argv[4], int(argv[5]), workdir)
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
