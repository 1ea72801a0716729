#!/usr/bin/env python3
"""Lists every ctest test of a build tree with the platform it runs on, and
fails when a test has no platform label or more than one.

    platform_labels.py CTEST BUILD_DIR
"""
import collections
import json
import subprocess
import sys

PLATFORMS = ("portable", "linux-only", "macos-only")


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    proc = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                          text=True, timeout=240)
    if proc.returncode != 0:
        sys.exit("ctest --show-only failed:\n" + proc.stderr)
    tests = json.loads(proc.stdout)["tests"]
    by_platform = collections.defaultdict(list)
    wrong = []
    for test in tests:
        labels = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = prop["value"]
        platforms = [label for label in labels if label in PLATFORMS]
        name = test["name"]
        if len(platforms) != 1:
            wrong.append("%s: labels %s" % (name, labels))
            continue
        by_platform[platforms[0]].append(name)
        print("%-10s %s" % (platforms[0], name))
    print()
    for platform in PLATFORMS:
        print("%-10s %d tests" % (platform, len(by_platform[platform])))
    if not tests:
        sys.exit("no tests listed")
    if wrong:
        print("\ntests without exactly one of %s:" % ", ".join(PLATFORMS))
        print("\n".join(wrong))
        sys.exit(1)


if __name__ == "__main__":
    main()
