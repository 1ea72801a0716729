#!/usr/bin/env bash
# Time to the first frame on screen: the real ombrel-installer window against
# a minimal Qt Widgets window (bench/hello_window.cpp) and against the window's
# own design in a Qt-only program (bench/design_window.cpp), same Qt, on an Xvfb
# this script starts, timed from outside by bench/first_frame_probe (fork to
# the first drawing in a newly mapped top-level window). ABBA order; each run
# gets a new throw-away HOME, TMPDIR and XDG_RUNTIME_DIR; the three programs
# take turns in a rotating order.
#
#   bench/first_frame.sh [--json] [ROUNDS]   (default 5 rounds)
#
# Prints the line in scripts/bench's format; with --json, one object
# {"ours": [ms...], "peer": [ms...], "design": [ms...]} for scripts/bench to report.
# OMBREL_BENCH_BUILD_DIR: the build holding ombrel-installer and bench/ (default
# build/bench-release); it must have been built with OMBREL_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

json=0
if [ "${1:-}" = "--json" ]; then json=1; shift; fi
rounds="${1:-5}"
build_dir="${OMBREL_BENCH_BUILD_DIR:-build/bench-release}"
for f in "$build_dir/ombrel-installer" "$build_dir/bench/hello_window" "$build_dir/bench/design_window" \
         "$build_dir/bench/first_frame_probe"; do
  [ -x "$f" ] || { echo "first_frame.sh: $f is missing (build with OMBREL_BUILD_BENCH=ON)" >&2; exit 1; }
done

work=$(mktemp -d -t bench-frame-XXXXXX)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server picks a free display number itself, so concurrent
# runs (ours or anyone's xvfb-run -a) never race for one. -noreset: each probe
# is the server's only client, and a server resetting after it left refuses
# the next one for a moment.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display_no <"$work/displayfd" || { echo "first_frame.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

/usr/bin/python3 - "$build_dir" "$rounds" ":$display_no" "$work" "$json" <<'PYEOF'
import json, os, statistics, subprocess, sys, tempfile

build, rounds, display, work, as_json = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1"
if rounds < 1:
    sys.exit("first_frame.sh: ROUNDS must be at least 1")
probe = os.path.join(build, "bench", "first_frame_probe")
ours_prog = os.path.join(build, "ombrel-installer")
peer_prog = os.path.join(build, "bench", "hello_window")
design_prog = os.path.join(build, "bench", "design_window")

def log(msg):
    print(msg, file=sys.stderr, flush=True)

def frame_ms(prog):
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    os.chmod(home, 0o700)  # XDG_RUNTIME_DIR must be private
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QT_", "XDG_", "DBUS_", "WAYLAND_"))}
    env.update(DISPLAY=display, HOME=home, TMPDIR=home, XDG_RUNTIME_DIR=home,
               QT_QPA_PLATFORM="xcb")
    p = subprocess.run([probe, "--timeout", "60", prog], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("first_frame.sh: %s: no first frame (exit %d):\n%s" % (prog, p.returncode, p.stderr))
    return float(p.stdout.split()[0])

frame_ms(ours_prog); frame_ms(peer_prog); frame_ms(design_prog)  # warm the page cache and the font caches
progs = [("ours", ours_prog), ("peer", peer_prog), ("design", design_prog)]
runs = {name: [] for name, _ in progs}
for i in range(rounds):
    log("  first_frame round %d/%d" % (i + 1, rounds))
    order = progs[i % 3:] + progs[:i % 3]
    for name, prog in order:
        runs[name].append(frame_ms(prog))

if as_json:
    print(json.dumps(runs))
else:
    for peer, goal in (("peer", 1.35), ("design", 1.10)):
        ours, other = runs["ours"], runs[peer]
        paired = [o / p for o, p in zip(ours, other)]
        o, p = statistics.median(ours), statistics.median(other)
        name = "first_frame" if peer == "peer" else "first_frame_design"
        line = "%s ours=%.2f peer=%.2f ratio=%.2f" % (name, o, p, o / p)
        print("%-44s (paired %.2f-%.2f)  ms   goal <= %.2f   %s" % (
            line, min(paired), max(paired), goal, "met" if o / p <= goal else "missed"))
PYEOF
