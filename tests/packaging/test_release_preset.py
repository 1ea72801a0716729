"""The release preset refuses every demo or test setting at configure time,
naming the setting, and configures with shipped-looking values."""
import os
import subprocess

import pytest

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

# Values of the form a shipped build carries (keys made for this test only).
GOOD = {
    "OMBREL_API_BASE": "https://dist.ombrel.org",
    "OMBREL_MIRROR_RELEASE_PREFIX": "https://source.ombrel.org/ombrel/vm-manager/releases/download/v",
    "OMBREL_RELEASE_PUBKEY_ACTIVE":
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB4f0bL7xW0wqk3Jc8m0e3qQmQb1hNf3m4u0mJ7d9kQa",
    "OMBREL_RELEASE_PUBKEY_STANDBY":
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK9s3VqZ2r8pX5tW1yN6cL0aB4dE7fG2hJ3kM5nP8qRs",
    "OMBREL_BASE_APP_SHA256": "9f2c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f",
    "OMBREL_BASE_APP_SIZE": "187654321",
}
EXAMPLE_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPbddFeu+p34Nj/CRn5f6zV6n7iUYacTygS4402hMenu"

REFUSED = [
    ("OMBREL_API_BASE", "https://dist.ombrel.example"),
    ("OMBREL_API_BASE", "https://dist.ombrel.test"),
    ("OMBREL_API_BASE", "https://localhost"),
    ("OMBREL_MIRROR_RELEASE_PREFIX", "https://mirror.invalid/x/releases/download/v"),
    ("OMBREL_RELEASE_PUBKEY_ACTIVE", EXAMPLE_KEY),
    ("OMBREL_RELEASE_PUBKEY_STANDBY", EXAMPLE_KEY),
    ("OMBREL_BASE_APP_SHA256", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"),
    ("OMBREL_BASE_APP_SIZE", "1"),
    ("OMBREL_CA_FILE", "/tmp/demo-ca.pem"),
    ("OMBREL_CONNECT_TO", "dist.ombrel.org:443:127.0.0.1:47443"),
    # Hosts read as the network reads them.
    ("OMBREL_API_BASE", "https://0x7f000001"),
    ("OMBREL_API_BASE", "https://127.1"),
    ("OMBREL_API_BASE", "https://dist.home.arpa"),
]
MIRROR_PATH = "/ombrel/vm-manager/releases/download/v"
IP, RESERVED = "names the IP address", "names the demo, test or local host"
HOSTS = [
    ("[::1]", IP),                        # IPv6 literals
    ("[fe80::1]:8443", IP),
    ("[::ffff:127.0.0.1]", IP),
    ("10.0.0.5:8443", IP),                # IPv4 in every spelling a URL parser accepts
    ("0x7f000001", IP),
    ("0177.0.0.1", IP),
    ("127.1", IP),
    ("2130706433", IP),
    ("0x7f.1", IP),
    ("LOCALHOST", RESERVED),              # case folded
    ("Source.Ombrel.Example", RESERVED),
    ("localhost.", RESERVED),             # one trailing dot dropped
    ("source.ombrel.example.", RESERVED),
    ("api.localhost", RESERVED),          # reserved names
    ("dist.home.arpa", RESERVED),
    ("mirror.internal", RESERVED),
    ("box.local", RESERVED),
    ("www.example.com", RESERVED),
    ("mirror", "single-label host"),      # a local network's name
    ("source.ombrel.org..", "not a plain DNS name"),
]
REFUSED += [("OMBREL_MIRROR_RELEASE_PREFIX", "https://" + host + MIRROR_PATH) for host, _ in HOSTS]

def configure(tmp_path, settings):
    args = ["cmake", "-S", ROOT, "-B", str(tmp_path / "build"), "--preset", "release"]
    args += ["-D%s=%s" % kv for kv in settings.items()]
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name,value", REFUSED, ids=["%s=%s" % r for r in REFUSED])
def test_refuses_a_demo_or_test_setting(tmp_path, name, value):
    settings = dict(GOOD)
    settings[name] = value
    proc = configure(tmp_path, settings)
    assert proc.returncode != 0
    assert "release build refused: " + name in proc.stderr, proc.stderr


@pytest.mark.parametrize("host,why", HOSTS, ids=[h for h, _ in HOSTS])
def test_names_why_a_host_is_refused(tmp_path, host, why):
    settings = dict(GOOD)
    settings["OMBREL_MIRROR_RELEASE_PREFIX"] = "https://" + host + MIRROR_PATH
    proc = configure(tmp_path, settings)
    # CMake wraps the message's lines.
    text = " ".join(proc.stderr.split())
    assert "release build refused: OMBREL_MIRROR_RELEASE_PREFIX " in text and why in text, proc.stderr


def test_the_release_preset_cannot_switch_its_guard_off(tmp_path):
    settings = dict(GOOD)
    settings["OMBREL_RELEASE_BUILD"] = "OFF"
    proc = configure(tmp_path, settings)
    assert proc.returncode != 0
    assert "release build refused: OMBREL_RELEASE_BUILD" in proc.stderr, proc.stderr


@pytest.mark.parametrize("host", ["dist.ombrel.org.", "Dist.Ombrel.Org", "dist-1.ombrel.org:8443",
                                  "ombrel.org.example-mirror.net"])
def test_accepts_a_public_host_in_any_spelling(tmp_path, host):
    settings = dict(GOOD)
    settings["OMBREL_MIRROR_RELEASE_PREFIX"] = "https://" + host + MIRROR_PATH
    proc = configure(tmp_path, settings)
    assert "release build refused" not in proc.stderr, proc.stderr


def test_the_defaults_are_refused(tmp_path):
    proc = configure(tmp_path, {})
    assert proc.returncode != 0
    assert "release build refused: OMBREL_API_BASE" in proc.stderr, proc.stderr


def test_configures_with_shipped_settings(tmp_path):
    proc = configure(tmp_path, GOOD)
    assert proc.returncode == 0, proc.stderr
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    assert "OMBREL_RELEASE_BUILD:BOOL=ON" in cache
    assert "CMAKE_BUILD_TYPE:STRING=Release" in cache
