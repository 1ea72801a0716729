"""One place names where the programs live on a Mac; the bundle's Info.plist
and the fleet tools' defaults follow it."""
import os
import plistlib
import re

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))


def layout():
    values = {}
    with open(os.path.join(ROOT, "packaging", "macos", "layout.env"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^(OMBREL_MACOS_[A-Z_]+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def test_frontend_path_is_inside_the_bundle():
    v = layout()
    assert v["OMBREL_MACOS_APP"] == "/Applications/%s.app" % v["OMBREL_MACOS_BUNDLE_NAME"]
    assert v["OMBREL_MACOS_FRONTEND"] == v["OMBREL_MACOS_APP"] + "/Contents/MacOS/ombrel-mailbox-install"


def test_fleet_defaults_follow_the_layout():
    frontend = layout()["OMBREL_MACOS_FRONTEND"]
    role = os.path.join(ROOT, "deploy", "ansible", "roles", "ombrel_mailbox", "defaults", "main.yml")
    with open(role, encoding="utf-8") as f:
        assert frontend in f.read(), role
    mdm = os.path.join(ROOT, "deploy", "mdm")
    for name in sorted(os.listdir(mdm)):
        if not name.endswith(".sh"):
            continue
        with open(os.path.join(mdm, name), encoding="utf-8") as f:
            text = f.read()
        if "ombrel-mailbox-install" in text:
            assert frontend in text, name


def test_rendered_info_plist_carries_the_bundle_keys():
    path = os.environ.get("OMBREL_INFO_PLIST")
    if not path:
        import pytest
        pytest.skip("run through ctest, which passes the rendered Info.plist")
    with open(path, "rb") as f:
        info = plistlib.load(f)
    v = layout()
    assert info["CFBundleIdentifier"] == v["OMBREL_MACOS_BUNDLE_ID"]
    assert info["CFBundleExecutable"] == v["OMBREL_MACOS_BUNDLE_NAME"]
    assert info["LSMinimumSystemVersion"] == v["OMBREL_MACOS_DEPLOYMENT_TARGET"]
    assert info["NSHighResolutionCapable"] is True
    assert info["CFBundleDevelopmentRegion"] == "zh_CN"
    assert info["CFBundleLocalizations"] == ["zh_CN"]
    assert info["LSApplicationCategoryType"] == "public.app-category.utilities"
    assert info["CFBundleIconFile"] == "AppIcon"
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(\S+ VERSION ([0-9.]+)", f.read()).group(1)
    assert info["CFBundleShortVersionString"] == version
    # The build number, not the marketing version again.
    assert re.fullmatch(r"[1-9][0-9]*", info["CFBundleVersion"]), info["CFBundleVersion"]


def test_the_package_is_not_relocatable():
    with open(os.path.join(ROOT, "packaging", "macos", "component.plist"), "rb") as f:
        components = plistlib.load(f)
    v = layout()
    assert [c["RootRelativeBundlePath"] for c in components] == [v["OMBREL_MACOS_BUNDLE_NAME"] + ".app"]
    assert components[0]["BundleIsRelocatable"] is False


def test_the_icon_has_every_size_at_1x_and_2x():
    import struct
    with open(os.path.join(ROOT, "packaging", "macos", "AppIcon.icns"), "rb") as f:
        data = f.read()
    assert data[:4] == b"icns" and struct.unpack(">I", data[4:8])[0] == len(data)
    entries, at = {}, 8
    while at < len(data):
        kind, size = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
        payload = data[at + 8:at + size]
        assert payload[:8] == b"\x89PNG\r\n\x1a\n", kind
        entries[kind.decode()] = struct.unpack(">II", payload[16:24])  # IHDR width, height
        at += size
    edges = {"icp4": 16, "ic11": 32, "icp5": 32, "ic12": 64, "ic07": 128, "ic13": 256,
             "ic08": 256, "ic14": 512, "ic09": 512, "ic10": 1024}
    assert entries == {kind: (n, n) for kind, n in edges.items()}
