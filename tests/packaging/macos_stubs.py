"""Stand-ins for the macOS tools the package script calls, and a fake bundle
for them to work on, so that the script's real (not dry) run goes end to end
here.

Every stand-in appends its command line to a JSON-lines log. A fake Mach-O is
the 64-bit magic followed by a JSON header: its install name ("id"), the
libraries it links ("deps") and its minimum macOS ("minos", or "version_min"
for the older load command); otool reads that header and install_name_tool
rewrites it, as the real tools do with load commands.
"""
import json
import os
import plistlib
import subprocess

MAGIC = b"\xcf\xfa\xed\xfe"
TOOLS = ("macdeployqt", "codesign", "otool", "install_name_tool", "xcrun", "security", "spctl",
         "pkgutil", "hdiutil", "pkgbuild", "productbuild", "ditto", "file")
SIGN_ID = "Developer ID Application: O'Brien & Co (TEAM123456)"
INSTALLER_ID = "Developer ID Installer: O'Brien & Co (TEAM123456)"

STUB = r'''#!/usr/bin/python3
import json, os, shutil, sys
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
with open(os.environ["STUB_LOG"], "a") as log:
    log.write(json.dumps([tool] + args) + "\n")
MAGIC = b"\xcf\xfa\xed\xfe"

def meta(path):
    with open(path, "rb") as f:
        data = f.read()
    return json.loads(data[4:] or b"{}") if data[:4] == MAGIC else None

def store(path, m):
    with open(path, "wb") as f:
        f.write(MAGIC + json.dumps(m).encode())

if tool == "otool":
    path = args[-1]
    m = meta(path) or {}
    if args[0] == "-L":
        print(path + ":")
        for dep in ([m["id"]] if "id" in m else []) + m.get("deps", []):
            print("\t%s (compatibility version 1.0.0, current version 1.0.0)" % dep)
    elif args[0] == "-l":
        print(path + ":")
        if "minos" in m:
            print("Load command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n"
                  "    minos %s\n      sdk 14.5\n   ntools 1" % m["minos"])
        if "version_min" in m:
            print("Load command 8\n      cmd LC_VERSION_MIN_MACOSX\n  cmdsize 16\n"
                  "  version %s\n      sdk 10.15" % m["version_min"])
elif tool == "install_name_tool":
    path = args[-1]
    m = meta(path)
    if m is None:
        sys.exit("install_name_tool: not a Mach-O: " + path)
    i = 0
    while i < len(args) - 1:
        if args[i] == "-id":
            m["id"] = args[i + 1]; i += 2
        elif args[i] == "-change":
            m["deps"] = [args[i + 2] if d == args[i + 1] else d for d in m.get("deps", [])]; i += 3
        else:
            i += 1
    store(path, m)
elif tool == "file":
    print("Mach-O 64-bit dynamically linked shared library arm64" if meta(args[-1]) is not None else "data")
elif tool == "xcrun" and args[:2] == ["notarytool", "submit"]:
    print(json.dumps({"id": "2efe2717-52ef-43a5-96dc-0797e4ca1041",
                      "status": os.environ.get("STUB_NOTARY_STATUS", "Accepted"),
                      "message": "Processing complete"}))
elif tool == "xcrun" and args[:2] == ["notarytool", "log"]:
    print(json.dumps({"issues": [{"message": "The signature of the binary is invalid.",
                                  "path": "OmbrelMailboxInstaller-notarize.zip"}]}))
elif tool == "xcrun" and args[:2] == ["notarytool", "history"]:
    if os.environ.get("STUB_NO_PROFILE"):
        print("Error: No Keychain password item found for profile", file=sys.stderr)
        sys.exit(69)
    print("{\"history\": []}")
elif tool == "security" and args[:1] == ["find-identity"]:
    ids = [i for i in os.environ.get("STUB_IDENTITIES", "").split("|") if i]
    for n, identity in enumerate(ids, 1):
        print('  %d) 0123456789ABCDEF0123456789ABCDEF01234567 "%s"' % (n, identity))
    print("     %d valid identities found" % len(ids))
elif tool == "ditto" and "-c" not in args:
    shutil.copytree(args[-2], args[-1], symlinks=True)
'''


def macho(path, **header):
    header.setdefault("minos", "12.0")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(MAGIC + json.dumps(header).encode())


def read_macho(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == MAGIC, path
    return json.loads(data[4:])


def make_app(tmp_path, nested, minimum="12.0"):
    app = tmp_path / "OmbrelMailboxInstaller.app"
    for rel in nested:
        path = app / rel
        if rel.endswith(".framework"):
            stem = path.name[: -len(".framework")]
            macho(str(path / "Versions" / "A" / stem), id="@rpath/%s.framework/Versions/A/%s" % (stem, stem))
        elif rel.endswith(".dylib"):
            macho(str(path), id="@rpath/" + path.name)
        else:
            macho(str(path))
    macho(str(app / "Contents" / "MacOS" / "OmbrelMailboxInstaller"))
    (app / "Contents" / "Resources" / "translations").mkdir(parents=True)
    (app / "Contents" / "Resources" / "translations" / "qtbase_zh_CN.qm").write_bytes(b"qm")
    with open(app / "Contents" / "Info.plist", "wb") as f:
        plistlib.dump({"CFBundleIdentifier": "local.ombrel.mailbox-installer",
                       "LSMinimumSystemVersion": minimum}, f)
    return app


def make_deps(tmp_path):
    """A library prefix as bootstrap.sh leaves it: libcurl on that prefix's
    OpenSSL, one dependency by absolute path, one by @rpath."""
    lib = tmp_path / "deps" / "lib"
    macho(str(lib / "libcurl.4.dylib"), id=str(lib / "libcurl.4.dylib"),
          deps=[str(lib / "libssl.3.dylib"), "@rpath/libcrypto.3.dylib", "/usr/lib/libz.1.dylib",
                "/usr/lib/libSystem.B.dylib"])
    macho(str(lib / "libssl.3.dylib"), id="@rpath/libssl.3.dylib", deps=["@rpath/libcrypto.3.dylib"])
    macho(str(lib / "libcrypto.3.dylib"), id="@rpath/libcrypto.3.dylib", deps=["/usr/lib/libSystem.B.dylib"])
    return tmp_path / "deps"


class Stubs:
    def __init__(self, tmp_path):
        self.bin = tmp_path / "stub-bin"
        self.bin.mkdir()
        self.log = tmp_path / "calls.jsonl"
        for tool in TOOLS:
            path = self.bin / tool
            path.write_text(STUB)
            path.chmod(0o755)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OMBREL_", "STUB_"))}
        env["PATH"] = "%s:%s" % (self.bin, env["PATH"])
        env["STUB_LOG"] = str(self.log)
        env["STUB_IDENTITIES"] = "|".join((SIGN_ID, INSTALLER_ID))
        env.update(extra)
        return env

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def run(self, script, args, **extra):
        return subprocess.run(["bash", script] + args, capture_output=True, text=True,
                              env=self.env(**extra), timeout=120)

