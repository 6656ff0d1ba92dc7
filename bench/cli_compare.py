#!/usr/bin/env python3
"""Times tessaline-cli as whole processes beside sd and `find | xargs -0 -P N
sed -i`, in one invocation, each round over a fresh copy of the same tree and
with the home on the tree's file system (so that the undo store links the old
files instead of copying them): on tmpfs and on ext4. Then a run over an empty
folder (start and exit), and the peak memory of a run over a large tree.

usage: cli_compare.py [--cli PATH] [--rounds R] [--files N] [--big N]
                      [--tmpfs DIR] [--ext4 DIR]
Prints the median seconds of each and the ratios; temporary trees are removed.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_tree(root, files, lines=40):
    """`files` files in folders of 100, every file holding the find text."""
    body = "".join(
        "line %d of a Widget catalogue, with text around the Widget word\n" % i
        for i in range(lines))
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
            f.write(body)


def env_for(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "XDG_STATE_HOME", "TESSALINE_WORKERS")}
    env["HOME"] = home
    return env


def timed(argv, cwd, env, shell=False):
    start = time.monotonic()
    r = subprocess.run(argv, cwd=cwd, env=env, shell=shell,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if r.returncode not in (0, 1):
        raise SystemExit("%s failed (%d): %s" % (argv, r.returncode, r.stderr[-400:]))
    return seconds


def compare(base, template, cli, rounds, jobs):
    tools = {
        "tessaline-cli": lambda tree: [cli, "-q", "Widget", "Gadget", tree],
        "tessaline-cli --no-undo": lambda tree: [cli, "-q", "--no-undo", "Widget", "Gadget", tree],
        "sd": lambda tree: "find %s -type f -print0 | xargs -0 sd Widget Gadget" % tree,
        "xargs -P %d sed -i" % jobs: lambda tree:
            "find %s -type f -print0 | xargs -0 -n 200 -P %d sed -i s/Widget/Gadget/g"
            % (tree, jobs),
    }
    times = {name: [] for name in tools}
    home = os.path.join(base, "home")
    os.makedirs(home, exist_ok=True)
    for _ in range(rounds):
        # Side by side: each tool once a round, in turn.
        for name, command in tools.items():
            tree = os.path.join(base, "tree")
            shutil.rmtree(tree, ignore_errors=True)
            shutil.copytree(template, tree)
            subprocess.run(["sync"])
            argv = command(tree)
            times[name].append(timed(argv, base, env_for(home), shell=isinstance(argv, str)))
            shutil.rmtree(tree)
    return {name: statistics.median(t) for name, t in times.items()}


def empty_start(cli, base, rounds=50):
    folder = os.path.join(base, "empty")
    home = os.path.join(base, "home")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    t = [timed([cli, "-q", "a", "b", folder], base, env_for(home)) for _ in range(rounds)]
    return statistics.median(t), min(t)


def peak_memory(cli, base, files):
    tree = os.path.join(base, "big")
    home = os.path.join(base, "home")
    os.makedirs(home, exist_ok=True)
    make_tree(tree, files, lines=2)
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    seconds = timed([cli, "-q", "Widget", "Gadget", tree], base, env_for(home))
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    shutil.rmtree(tree)
    return max(before, after) / 1024.0, seconds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cli", default=os.path.join(HERE, "..", "build", "tessaline-cli"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--big", type=int, default=200000)
    p.add_argument("--tmpfs", default="/dev/shm")
    p.add_argument("--ext4", default=tempfile.gettempdir())
    a = p.parse_args()
    cli = os.path.abspath(a.cli)
    jobs = os.cpu_count() or 1
    for kind, where in (("tmpfs", a.tmpfs), ("ext4", a.ext4)):
        base = tempfile.mkdtemp(prefix="tessaline-cli-bench.", dir=where)
        try:
            template = os.path.join(base, "template")
            make_tree(template, a.files)
            medians = compare(base, template, cli, a.rounds, jobs)
            print("%s, %d files, every one matching, median of %d:" % (kind, a.files, a.rounds))
            ours = medians["tessaline-cli"]
            for name, m in medians.items():
                print("  %-28s %7.3f s   tessaline-cli / this: %.2f" % (name, m, ours / m))
            if kind == "ext4":
                median, best = empty_start(cli, base)
                print("empty folder, start and exit: median %.1f ms, best %.1f ms"
                      % (median * 1000, best * 1000))
                mb, seconds = peak_memory(cli, base, a.big)
                print("%d files: peak resident %.1f MB, %.2f s" % (a.big, mb, seconds))
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
