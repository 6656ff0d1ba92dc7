#!/usr/bin/env python3
"""tessaline-cli as a user runs it: each option and exit status a row, the
diff it prints applied by patch -p1, its JSON read back, --interactive
answered through a pseudo-terminal, and Undo shared with the window. No
display is set; every run has a home of its own in a temporary folder.

    cli_tests.py TESSALINE_CLI TESSALINE_GO_CHILD
"""
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import unittest

CLI = None
GO_CHILD = None


class Tree:
    """A temporary home, with the tree to run over in it."""

    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="tessaline-cli-test.")
        self.home = os.path.join(self.root, "home")
        self.tree = os.path.join(self.home, "tree")
        os.makedirs(self.tree)
        self.write(files)

    def write(self, files):
        for name, data in files.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def read(self, name):
        with open(os.path.join(self.tree, name), "rb") as f:
            return f.read()

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                            "TESSALINE_WORKERS")}
        env["HOME"] = self.home
        env["TMPDIR"] = self.root
        return env

    def run(self, *args, stdin=None, cwd=None):
        return subprocess.run([CLI, *args], cwd=cwd or self.tree, env=self.env(),
                              input=stdin, capture_output=True, timeout=60)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


FILES = {
    "a.txt": b"foo bar foo\nFoo x\n",
    "b.txt": b"nothing here\n",
    "c.bin": b"foo\0binary",
    "sub/d.txt": b"a foobar\n",
    ".hidden.txt": b"foo\n",
    "keep.omit.txt": b"foo\n",
}


class InterfaceTable(unittest.TestCase):
    """Each row: arguments, the exit status, and what each file is after."""

    ROWS = [
        # name, args, status, {file: bytes after} (files not named keep theirs)
        ("case-sensitive, every occurrence", ["foo", "baz"], 0,
         {"a.txt": b"baz bar baz\nFoo x\n", "sub/d.txt": b"a bazbar\n"}),
        ("-i", ["-i", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nbaz x\n"}),
        ("--ignore-case", ["--ignore-case", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nbaz x\n"}),
        ("-w", ["-w", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nFoo x\n",
                                          "sub/d.txt": b"a foobar\n"}),
        ("--first", ["--first", "foo", "baz"], 0, {"a.txt": b"baz bar foo\nFoo x\n"}),
        ("-m", ["-m", "*.bin;b.*", "foo", "baz"], 1, {"a.txt": FILES["a.txt"]}),
        ("--mask", ["--mask", "d.*", "foo", "baz"], 0,
         {"a.txt": FILES["a.txt"], "sub/d.txt": b"a bazbar\n"}),
        ("--omit", ["--omit", ".OMIT", "foo", "baz"], 0, {"keep.omit.txt": b"foo\n"}),
        ("hidden left", ["foo", "baz"], 0, {".hidden.txt": b"foo\n"}),
        ("--hidden", ["--hidden", "foo", "baz"], 0, {".hidden.txt": b"baz\n"}),
        ("binary left, no failure", ["binary", "x"], 1, {"c.bin": FILES["c.bin"]}),
        ("PATH a file", ["foo", "baz", "sub/d.txt"], 0,
         {"sub/d.txt": b"a bazbar\n", "a.txt": FILES["a.txt"]}),
        ("PATH a folder", ["foo", "baz", "sub"], 0,
         {"sub/d.txt": b"a bazbar\n", "a.txt": FILES["a.txt"]}),
        ("PATHs", ["foo", "baz", "sub", "a.txt"], 0,
         {"sub/d.txt": b"a bazbar\n", "a.txt": b"baz bar baz\nFoo x\n"}),
        ("nothing matched", ["absent", "x"], 1, {"a.txt": FILES["a.txt"]}),
        ("-n", ["-n", "foo", "baz"], 0, {"a.txt": FILES["a.txt"]}),
        ("--preview", ["--preview", "foo", "baz"], 0, {"a.txt": FILES["a.txt"]}),
        ("--dry-run", ["--dry-run", "foo", "baz"], 0, {"a.txt": FILES["a.txt"]}),
        ("-n, nothing would", ["-n", "absent", "x"], 1, {}),
        ("a text longer than a field", ["foo", "z" * 80], 0,
         {"a.txt": b"z" * 80 + b" bar " + b"z" * 80 + b"\nFoo x\n"}),
        ("-j", ["-j", "2", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nFoo x\n"}),
        ("--no-undo", ["--no-undo", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nFoo x\n"}),
        ("-q -v", ["-q", "-v", "foo", "baz"], 0, {"a.txt": b"baz bar baz\nFoo x\n"}),
        ("unknown option", ["--bogus", "foo", "baz"], 64, {"a.txt": FILES["a.txt"]}),
        ("missing operand", ["foo"], 64, {}),
        ("missing operands", [], 64, {}),
        ("bad -j", ["-j", "0", "foo", "baz"], 64, {"a.txt": FILES["a.txt"]}),
        ("bad --color", ["--color=sometimes", "foo", "baz"], 64, {"a.txt": FILES["a.txt"]}),
        ("empty find", ["", "baz"], 64, {}),
        ("-0 alone", ["-0", "foo", "baz"], 64, {"a.txt": FILES["a.txt"]}),
        ("-r", ["-r", "f(o+)", "<$1>", "a.txt"], 0, {"a.txt": b"<oo> bar <oo>\nFoo x\n"}),
        ("--regex -i", ["--regex", "-i", "^(\\w+) (\\w+)", "$2 $1"], 0,
         {"a.txt": b"bar foo foo\nx Foo\n", "b.txt": b"here nothing\n"}),
        ("-r, the $ forms", ["-r", "(?<w>b)ar", "${w}$$$x", "a.txt"], 0,
         {"a.txt": b"foo b$$x foo\nFoo x\n"}),
        ("a pattern is no literal", ["-r", "f.o", "X", "a.txt"], 0,
         {"a.txt": b"X bar X\nFoo x\n"}),
        ("without -r a literal", ["f.o", "X", "a.txt"], 1, {"a.txt": FILES["a.txt"]}),
        ("--keep-case", ["-i", "--keep-case", "foo", "bar"], 0,
         {"a.txt": b"bar bar bar\nBar x\n", "sub/d.txt": b"a barbar\n"}),
        ("--keep-case -r", ["-ir", "--keep-case", "fo+", "baz"], 0,
         {"a.txt": b"baz bar baz\nBaz x\n"}),
        ("a bad pattern touches nothing", ["-r", "foo(", "baz"], 64,
         {"a.txt": FILES["a.txt"], "sub/d.txt": FILES["sub/d.txt"]}),
    ]

    def test_rows(self):
        for name, args, status, after in self.ROWS:
            with self.subTest(name):
                t = Tree(FILES)
                try:
                    r = t.run(*args)
                    self.assertEqual(r.returncode, status, (r.stdout, r.stderr))
                    for f, data in after.items():
                        self.assertEqual(t.read(f), data, f)
                    if status == 64:
                        self.assertIn(b"tessaline-cli: ", r.stderr)
                    # Quiet by default: a run that leaves nothing tells nothing.
                    if status in (0, 1) and "-v" not in args:
                        self.assertEqual(r.stderr, b"")
                finally:
                    t.close()

    def test_help_lists_every_option(self):
        t = Tree({})
        try:
            r = t.run("--help")
            self.assertEqual(r.returncode, 0)
            for option in ["--ignore-case", "--whole-word", "--first", "--mask", "--omit",
                           "--hidden", "--preview", "--dry-run", "--color", "--files-with-changes",
                           "--json", "--interactive", "--files-from", "--null", "--jobs",
                           "--no-undo", "--undo", "--quiet", "--verbose", "--pairs", "--exclude",
                           "--no-ignore", "--regex", "--keep-case", "--redo", "--history"]:
                self.assertIn(option.encode(), r.stdout)
        finally:
            t.close()

    def test_a_runaway_pattern_leaves_its_file_and_the_run_goes_on(self):
        runaway = b"aaa\n" + b"a" * 40 + b"b\n"
        t = Tree({"a.txt": runaway, "b.txt": b"aa\n"})
        try:
            r = t.run("-r", "(a+)+$", "x")
            self.assertEqual(r.returncode, 2, (r.stdout, r.stderr))
            self.assertIn(b"the pattern took too long on line 2; left as it is", r.stderr)
            self.assertEqual(t.read("a.txt"), runaway)
            self.assertEqual(t.read("b.txt"), b"x\n")
        finally:
            t.close()

    def test_left_file_is_told_and_exits_2(self):
        # A replacement windows-1252 cannot hold: the file stays, told once.
        t = Tree({"w.txt": b"caf\xe9 foo\r\n", "ok.txt": b"foo\n"})
        try:
            r = t.run("foo", "\u0a0a")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(t.read("w.txt"), b"caf\xe9 foo\r\n")
            self.assertEqual(r.stderr.count(b"\n"), 1)
            self.assertTrue(r.stderr.startswith(b"tessaline-cli: w.txt: the replace text"))
        finally:
            t.close()

    def test_verbose_tells_binary_files(self):
        t = Tree(FILES)
        try:
            r = t.run("-v", "foo", "baz")
            self.assertEqual(r.returncode, 0)
            self.assertIn(b"tessaline-cli: c.bin: binary file; left as it is\n", r.stderr)
        finally:
            t.close()

    def test_a_run_over_the_home_passes_over_the_work_directory(self):
        # The work directory in the home is passed over, not a file left.
        t = Tree({"a.txt": b"foo\n"})
        try:
            os.makedirs(os.path.join(t.home, "@QUORVAN.TMP"))
            for args, told in ((["foo", "baz", t.home], False),
                               (["-v", "baz", "qux", t.home], True)):
                r = t.run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(b"@QUORVAN.TMP" in r.stderr, told, r.stderr)
            self.assertEqual(t.read("a.txt"), b"qux\n")
        finally:
            t.close()

    def test_files_with_changes(self):
        for args, written in ((["-l"], True), (["-l", "-n"], False)):
            with self.subTest(args=args):
                t = Tree(FILES)
                try:
                    r = t.run(*args, "foo", "baz")
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(sorted(r.stdout.split(b"\n")[:-1]),
                                     [b"a.txt", b"keep.omit.txt", b"sub/d.txt"])
                    self.assertEqual(t.read("a.txt") != FILES["a.txt"], written)
                finally:
                    t.close()

    def test_pairs_file(self):
        # The file's keys apply; the command line's options win.
        settings = (b"Find     :FOO\r\nRepl     :one\r\nFind     :bar\r\nRepl     :two\r\n"
                    b"MatchCase:0\r\nExtToOmit:omit\r\n")
        for args, after in (([], b"one two one\none x\n"),
                            (["--first"], b"one two foo\none x\n")):
            with self.subTest(args=args):
                t = Tree(FILES)
                try:
                    with open(os.path.join(t.root, "pairs.txt"), "wb") as f:
                        f.write(settings)
                    r = t.run(*args, "--pairs", os.path.join(t.root, "pairs.txt"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(t.read("a.txt"), after)
                    self.assertEqual(t.read("keep.omit.txt"), b"foo\n")
                finally:
                    t.close()
        # The file's mask takes only its files; -m given wins over it.
        for args, a_after, d_after in (([], b"foo bar foo\nFoo x\n", b"a onebar\n"),
                                       (["-m", "*.txt"], b"one bar one\nFoo x\n",
                                        b"a foobar\n")):
            with self.subTest(args=args):
                t = Tree(dict(FILES, **{"sub/d.htm": b"a foobar\n"}))
                try:
                    with open(os.path.join(t.root, "pairs.txt"), "wb") as f:
                        f.write(b"Find     :foo\r\nRepl     :one\r\nFileMask :*.htm\r\n")
                    r = t.run(*args, "--pairs", os.path.join(t.root, "pairs.txt"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(t.read("a.txt"), a_after)
                    self.assertEqual(t.read("sub/d.htm"), d_after)
                finally:
                    t.close()
        t = Tree(FILES)
        try:
            self.assertEqual(t.run("--pairs", "/nonexistent/pairs.txt").returncode, 64)
        finally:
            t.close()
        # Regex: and KeepCase: of the file; a pair that is no pattern told and left out.
        t = Tree(FILES)
        try:
            with open(os.path.join(t.root, "pairs.txt"), "wb") as f:
                f.write(b"Regex:1\nKeepCase:1\nMatchCase:0\nFind     :b(\nRepl     :x\n"
                        b"Find     :f(o)o\nRepl     :b$1r\n")
            r = t.run("--pairs", os.path.join(t.root, "pairs.txt"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"the pattern \"b(\" is not valid: missing closing parenthesis "
                          b"(at offset 2); the pair is left out", r.stderr)
            self.assertEqual(t.read("a.txt"), b"bor bar bor\nBor x\n")
        finally:
            t.close()


class PreviewDiff(unittest.TestCase):
    """The diff of -n, applied by patch -p1 to a copy, gives a run's bytes."""

    FILES = {
        "crlf.txt": b"one foo\r\ntwo\r\nfoo three\r\n",
        "w1252.txt": b"caf\xe9 foo\r\nit\x92s foo\r\n",
        "utf16.txt": "\ufeffhello foo\nsecond\nfoo end".encode("utf-16-le"),
        "utf16be.txt": "\ufeffa foo\r\nb\r\n".encode("utf-16-be"),
        "noend.txt": b"x\nfoo",
        "far.txt": b"".join(b"l%d\n" % i for i in range(1, 30)) + b"foo\n"
        + b"".join(b"m%d\n" % i for i in range(1, 30)) + b"foo",
        "bin.dat": b"foo\0",
    }

    def check(self, find, replace, *options):
        t = Tree(self.FILES)
        try:
            copy = os.path.join(t.home, "copy")
            shutil.copytree(t.tree, copy)
            r = t.run("-n", *options, find, replace)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(t.read("crlf.txt"), self.FILES["crlf.txt"])
            self.assertIn(b"--- a/crlf.txt\n+++ b/crlf.txt\n", r.stdout)
            self.assertIn(b"\\ No newline at end of file\n", r.stdout)
            p = subprocess.run(["patch", "-p1", "--quiet"], cwd=copy, input=r.stdout,
                               capture_output=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertEqual(t.run(*options, find, replace).returncode, 0)
            for name in self.FILES:
                with open(os.path.join(copy, name), "rb") as f:
                    self.assertEqual(f.read(), t.read(name), name)
        finally:
            t.close()

    def test_patch_gives_a_runs_bytes(self):
        self.check("foo", "bär")

    def test_patch_gives_a_pattern_runs_bytes(self):
        self.check("(f)(o+)", "$2é$1", "-r")
        self.check("FOO", "bär", "-i", "--keep-case")

    def test_patch_gives_a_runs_bytes_with_new_lf_bytes_in_utf16(self):
        # U+0A0A is two LF bytes in UTF-16: the diff's lines move.
        t = Tree({"utf16.txt": self.FILES["utf16.txt"]})
        try:
            copy = os.path.join(t.home, "copy")
            shutil.copytree(t.tree, copy)
            r = t.run("-n", "foo", "\u0a0a")
            self.assertEqual(r.returncode, 0)
            p = subprocess.run(["patch", "-p1", "--quiet"], cwd=copy, input=r.stdout,
                               capture_output=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            t.run("foo", "\u0a0a")
            with open(os.path.join(copy, "utf16.txt"), "rb") as f:
                self.assertEqual(f.read(), t.read("utf16.txt"))
        finally:
            t.close()

    def test_color(self):
        t = Tree({"a.txt": b"foo\n"})
        try:
            self.assertIn(b"\x1b[31m-foo", t.run("-n", "--color=always", "foo", "x").stdout)
            self.assertNotIn(b"\x1b[", t.run("-n", "--color=never", "foo", "x").stdout)
            # Not a terminal: plain.
            self.assertNotIn(b"\x1b[", t.run("-n", "foo", "x").stdout)
        finally:
            t.close()


class Json(unittest.TestCase):
    def test_json_lines(self):
        t = Tree({"a.txt": b"foo foo\nfoo\n", "w.txt": b"caf\xe9 foo\n", "b.bin": b"\0foo",
                  "n.txt": b"none\n"})
        try:
            r = t.run("--json", "foo", "\u0a0a")
            self.assertEqual(r.returncode, 2)
            objects = [json.loads(line) for line in r.stdout.decode().splitlines()]
            files = {o["path"]: o for o in objects if "status" in o}
            self.assertEqual(files["a.txt"]["status"], "changed")
            self.assertEqual(files["a.txt"]["lines"], 2)
            self.assertEqual(files["a.txt"]["replacements"], 3)
            self.assertEqual(files["a.txt"]["encoding"], "UTF-8")
            self.assertEqual(files["w.txt"]["status"], "left")
            self.assertIn("windows-1252", files["w.txt"]["why"])
            self.assertEqual(files["b.bin"]["status"], "left")
            self.assertNotIn("n.txt", files)
            summary = objects[-1]
            self.assertEqual(summary["type"], "summary")
            self.assertEqual((summary["inspected"], summary["changed"], summary["left"]), (4, 1, 2))
            self.assertIsInstance(summary["seconds"], float)
        finally:
            t.close()


class RepositoryWalk(unittest.TestCase):
    """A git work tree: its .git never rewritten, ignore files honoured unless
    --no-ignore, --exclude, the note with -v and the JSON summary's count."""

    def test_repository(self):
        t = Tree({"a.txt": b"foo\n", "b.log": b"foo\n", "vendor/v.txt": b"foo\n",
                  "x.min.js": b"foo\n", ".gitignore": b"*.log\n",
                  "sub/.git": b"gitdir: ../.git/modules/foo\n"})
        try:
            env = dict(t.env(), GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
            subprocess.run(["git", "init", "-q"], cwd=t.tree, env=env, check=True)
            subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid",
                            "commit", "-q", "--allow-empty", "-m", "foo"], cwd=t.tree, env=env,
                           check=True)
            git = {}
            for d, _, names in os.walk(os.path.join(t.tree, ".git")):
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        git[os.path.join(d, n)] = f.read()
            r = t.run("--json", "--hidden", "--exclude", "vendor/**", "--exclude", "*.min.js",
                      "foo", "bar")
            self.assertEqual(r.returncode, 0, r.stderr)
            summary = json.loads(r.stdout.splitlines()[-1])
            self.assertEqual(summary["changed"], 1)  # a.txt alone
            self.assertEqual(summary["ignored"], 5)  # .git, sub/.git, b.log, vendor, x.min.js
            self.assertEqual(t.read("b.log"), b"foo\n")
            self.assertEqual(t.read("sub/.git"), b"gitdir: ../.git/modules/foo\n")
            for path, data in git.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            fsck = subprocess.run(["git", "fsck", "--strict"], cwd=t.tree, env=env,
                                  capture_output=True)
            self.assertEqual(fsck.returncode, 0, fsck.stderr)
            r = t.run("-v", "--no-ignore", "foo", "bar")
            self.assertIn(b"tessaline-cli: 2 version-control folders were not searched\n",
                          r.stderr)
            self.assertEqual(t.read("b.log"), b"bar\n")
        finally:
            t.close()


class FilesFrom(unittest.TestCase):
    def test_lines_and_nul(self):
        for args, stdin in ((["--files-from", "-"], b"a.txt\nsub/d.txt\n"),
                            (["-0", "--files-from", "-"], b"a.txt\0sub/d.txt\0"),
                            (["--null", "--files-from", "-"], b"a.txt\0sub/d.txt")):
            with self.subTest(args=args):
                t = Tree(FILES)
                try:
                    r = t.run(*args, "foo", "baz", stdin=stdin)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(t.read("a.txt"), b"baz bar baz\nFoo x\n")
                    self.assertEqual(t.read("sub/d.txt"), b"a bazbar\n")
                    self.assertEqual(t.read("keep.omit.txt"), b"foo\n")
                finally:
                    t.close()

    def test_a_file_of_names(self):
        t = Tree(FILES)
        try:
            names = os.path.join(t.root, "names")
            with open(names, "wb") as f:
                f.write(b"keep.omit.txt\nmissing.txt\n")
            r = t.run("--files-from", names, "foo", "baz")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(t.read("keep.omit.txt"), b"baz\n")
            self.assertIn(b"tessaline-cli: missing.txt: ", r.stderr)
        finally:
            t.close()


class Interactive(unittest.TestCase):
    def drive(self, t, answers):
        """Runs --interactive on a pseudo-terminal, answering each prompt in turn."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(t.tree)
                os.execve(CLI, [CLI, "--interactive", "foo", "baz"], t.env())
            finally:
                os._exit(127)
        out = b""
        answers = list(answers)
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            while answers and out.count(b"Replace? [y,n,a,d,q] ") > len(self.sent):
                a = answers.pop(0)
                self.sent.append(a)
                os.write(fd, a + b"\n")
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out

    def test_answers(self):
        files = {"a.txt": b"foo 1\nfoo 2\nfoo 3\n", "b.txt": b"foo 4\nfoo 5\n",
                 "c.txt": b"foo 6\n"}
        rows = [
            ([b"y", b"n", b"y", b"n", b"y", b"n"],
             {"a.txt": b"baz 1\nfoo 2\nbaz 3\n", "b.txt": b"foo 4\nbaz 5\n", "c.txt": b"foo 6\n"}),
            ([b"a", b"d", b"y"],
             {"a.txt": b"baz 1\nbaz 2\nbaz 3\n", "b.txt": b"foo 4\nfoo 5\n", "c.txt": b"baz 6\n"}),
            ([b"y", b"q"],
             {"a.txt": b"baz 1\nfoo 2\nfoo 3\n", "b.txt": b"foo 4\nfoo 5\n", "c.txt": b"foo 6\n"}),
        ]
        for answers, after in rows:
            with self.subTest(answers=answers):
                t = Tree(files)
                self.sent = []
                try:
                    status, out = self.drive(t, answers)
                    self.assertIn(b"-\xc2\xabfoo\xc2\xbb 1", out)
                    self.assertIn(b"+\xc2\xabbaz\xc2\xbb 1", out)
                    for f, data in after.items():
                        self.assertEqual(t.read(f), data, f)
                    self.assertEqual(status, 0)
                finally:
                    t.close()


class SharedUndo(unittest.TestCase):
    """One undo store for the window and the command line, both ways."""

    def window(self, t, what):
        env = t.env()
        env["QT_QPA_PLATFORM"] = "offscreen"
        with open(os.path.join(t.home, "default.txt"), "wb") as f:
            f.write(b"Find     :foo\r\nRepl     :bar\r\nDirectory:\\tree\r\n")
        args = [GO_CHILD] + ([what] if what else [])
        return subprocess.run(args, cwd=t.home, env=env, capture_output=True, timeout=120)

    def test_cli_undo_after_a_window_run(self):
        t = Tree({"a.htm": b"foo\n"})
        try:
            r = self.window(t, None)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(t.read("a.htm"), b"bar\n")
            u = t.run("--undo")
            self.assertEqual(u.returncode, 0, u.stderr)
            self.assertEqual(t.read("a.htm"), b"foo\n")
            self.assertEqual(t.run("--undo").returncode, 1)
        finally:
            t.close()

    def test_window_undo_after_a_cli_run(self):
        t = Tree({"a.htm": b"foo\n"})
        try:
            self.assertEqual(t.run("foo", "baz").returncode, 0)
            self.assertEqual(t.read("a.htm"), b"baz\n")
            r = self.window(t, "undo")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"1 files restored", r.stdout)
            self.assertEqual(t.read("a.htm"), b"foo\n")
        finally:
            t.close()

    def test_no_undo_keeps_the_run_before(self):
        t = Tree({"a.txt": b"foo\n", "b.txt": b"one\n"})
        try:
            self.assertEqual(t.run("foo", "baz").returncode, 0)
            self.assertEqual(t.run("--no-undo", "one", "two").returncode, 0)
            self.assertEqual(t.run("--undo").returncode, 0)
            self.assertEqual((t.read("a.txt"), t.read("b.txt")), (b"foo\n", b"two\n"))
        finally:
            t.close()

    def test_second_copy_is_told(self):
        t = Tree({"a.txt": b"foo\n"})
        try:
            # The lock held by a process that holds the home open with flock.
            holder = subprocess.Popen(["flock", t.home, "sleep", "30"])
            try:
                for _ in range(100):
                    if subprocess.run(["flock", "-n", t.home, "true"]).returncode != 0:
                        break
                r = t.run("foo", "baz")
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"already running", r.stderr)
                self.assertEqual(t.read("a.txt"), b"foo\n")
            finally:
                holder.kill()
                holder.wait()
        finally:
            t.close()


class HistoryOfRuns(unittest.TestCase):
    """--history, --undo N and --redo N over runs kept one after another."""

    # Three runs over one tree, each changing a file of its own.
    RUNS = [("colour", "color"), ("two", "2"), ("three", "3")]
    FILES = {"a.txt": b"colour\n", "b.txt": b"two\n", "c.txt": b"three\n"}

    def three_runs(self, t):
        for find, replace in self.RUNS:
            r = t.run(find, replace)
            self.assertEqual(r.returncode, 0, r.stderr)

    def history(self, t):
        r = t.run("--history")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        return r.stdout.decode().splitlines()

    def test_three_runs_listed_newest_first_undone_and_redone(self):
        t = Tree(self.FILES)
        try:
            self.three_runs(t)
            lines = self.history(t)
            self.assertEqual(len(lines), 3, lines)
            for line, number, (find, replace) in zip(lines, [3, 2, 1], reversed(self.RUNS)):
                self.assertRegex(line, r'^  %d  \d{4}-\d\d-\d\d \d\d:\d\d  ~/tree  1 files  '
                                 r'"%s" -> "%s"$' % (number, find, replace))

            u = t.run("--undo", "2")
            self.assertEqual((u.returncode, u.stderr), (0, b""))
            self.assertEqual([t.read(f) for f in ("a.txt", "b.txt", "c.txt")],
                             [b"color\n", b"two\n", b"3\n"])
            lines = self.history(t)
            self.assertTrue(lines[1].startswith("  2  ") and lines[1].endswith('"2"  undone'),
                            lines)
            self.assertFalse(lines[0].endswith("undone") or lines[2].endswith("undone"), lines)

            r = t.run("-v", "--redo", "2")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"1 files put back as run 2 left them", r.stderr)
            self.assertEqual([t.read(f) for f in ("a.txt", "b.txt", "c.txt")],
                             [b"color\n", b"2\n", b"3\n"])
            self.assertFalse(any(line.endswith("undone") for line in self.history(t)))

            # Without a number: the newest run not undone, as ever.
            self.assertEqual(t.run("--undo").returncode, 0)
            self.assertEqual(t.read("c.txt"), b"three\n")
            self.assertEqual(t.run("--undo").returncode, 0)
            self.assertEqual(t.read("b.txt"), b"two\n")
        finally:
            t.close()

    def test_history_is_read_while_another_copy_runs(self):
        t = Tree(self.FILES)
        try:
            self.three_runs(t)
            holder = subprocess.Popen(["flock", t.home, "sleep", "30"])
            try:
                for _ in range(100):
                    if subprocess.run(["flock", "-n", t.home, "true"]).returncode != 0:
                        break
                self.assertEqual([line[:5] for line in self.history(t)], ["  3  ", "  2  ", "  1  "])
                r = t.run("--undo", "2")
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"already running", r.stderr)
            finally:
                holder.kill()
                holder.wait()
        finally:
            t.close()

    def test_history_as_json(self):
        t = Tree(self.FILES)
        try:
            self.three_runs(t)
            self.assertEqual(t.run("--undo", "1").returncode, 0)
            r = t.run("--history", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            runs = [json.loads(line) for line in r.stdout.decode().splitlines()]
            self.assertEqual([run["number"] for run in runs], [3, 2, 1])
            self.assertEqual([run["undone"] for run in runs], [False, False, True])
            self.assertEqual(runs[2]["pairs"], [{"find": "colour", "replace": "color"}])
            self.assertEqual((runs[0]["folder"], runs[0]["files"], runs[0]["damaged"]),
                             ("~/tree", 1, False))
            self.assertRegex(runs[0]["when"], r"^\d{4}-\d\d-\d\d \d\d:\d\d$")
        finally:
            t.close()

    def test_no_runs_prints_nothing(self):
        t = Tree(self.FILES)
        try:
            for args in (["--history"], ["--history", "--json"]):
                r = t.run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""), args)
        finally:
            t.close()

    def test_a_file_changed_since_is_left_and_exits_2(self):
        # name, what comes between the runs and the undo of run 2, what stderr says
        rows = [
            ("by a later run", lambda t: t.run("2", "II"),
             b"changed again by run 3; undo run 3 first"),
            ("by another program", lambda t: t.write({"b.txt": b"edited\n"}), b"b.txt: "),
        ]
        for name, between, told in rows:
            with self.subTest(name):
                t = Tree(self.FILES)
                try:
                    self.assertEqual(t.run("colour", "color").returncode, 0)
                    self.assertEqual(t.run("two", "2").returncode, 0)
                    before = t.read("a.txt")
                    between(t)
                    after = t.read("b.txt")
                    r = t.run("--undo", "2")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(told, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertEqual((t.read("a.txt"), t.read("b.txt")), (before, after))
                finally:
                    t.close()

    def test_a_number_not_kept_is_told_and_exits_2(self):
        t = Tree(self.FILES)
        try:
            self.three_runs(t)
            for args in (["--undo", "7"], ["--redo", "7"], ["--redo", "2"]):
                r = t.run(*args)
                self.assertEqual(r.returncode, 2, (args, r.stderr))
                self.assertTrue(r.stderr.startswith(b"tessaline-cli: "), (args, r.stderr))
                if args[1] == "7":
                    self.assertIn(b"run 7", r.stderr)
            self.assertEqual([t.read(f) for f in ("a.txt", "b.txt", "c.txt")],
                             [b"color\n", b"2\n", b"3\n"])
        finally:
            t.close()

    def test_a_damaged_run_is_listed_with_why_and_blocks_no_other(self):
        t = Tree(self.FILES)
        try:
            self.three_runs(t)
            about = os.path.join(t.home, ".local/state/tessaline/.run-2/.about")
            self.assertTrue(os.path.exists(about))
            with open(about, "wb") as f:
                f.write(b"tessaline run 1\nnot a frame")
            r = t.run("--history")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.decode().splitlines()
            self.assertEqual([line.split()[0] for line in lines], ["3", "2", "1"])
            # Its record is whole: the run is read from there, and the damage told.
            self.assertTrue(lines[1].startswith("  2  ") and lines[1].endswith(
                "  1 files  (its description is damaged; read from its undo record)"), lines)
            self.assertTrue(lines[2].endswith('"colour" -> "color"'), lines)
            runs = [json.loads(line) for line in t.run("--history", "--json").stdout.splitlines()]
            self.assertEqual([(run["damaged"], run["why"] is not None) for run in runs],
                             [(False, False), (False, True), (False, False)])
            self.assertEqual(t.run("--undo", "2").returncode, 0)
            self.assertEqual(t.read("b.txt"), b"two\n")
            self.assertEqual(t.run("--undo", "1").returncode, 0)
            self.assertEqual(t.read("a.txt"), b"colour\n")
            # The record cut off: listed as damaged, and the others still undone and redone.
            with open(os.path.join(t.home, ".local/state/tessaline/.run-2/.record"), "wb") as f:
                f.write(b"garbage")
            lines = self.history(t)
            self.assertTrue(lines[1].startswith("  2  damaged: ") and len(lines[1]) > 14, lines)
            self.assertEqual(t.run("--undo", "2").returncode, 2)
            self.assertEqual(t.run("--redo", "1").returncode, 0)
            self.assertEqual(t.read("a.txt"), b"color\n")
            runs = [json.loads(line) for line in t.run("--history", "--json").stdout.splitlines()]
            self.assertEqual([(run["damaged"], run["why"] is not None) for run in runs],
                             [(False, False), (True, True), (False, False)])
        finally:
            t.close()

    def test_the_budget_of_the_pairs_file_drops_the_oldest_told_with_v(self):
        t = Tree(self.FILES)
        try:
            pairs = os.path.join(t.root, "pairs.txt")
            for (find, replace), verbose in zip(self.RUNS, [False, False, True]):
                with open(pairs, "wb") as f:
                    f.write(("Find     :%s\r\nRepl     :%s\r\nUndoKeepRuns:2\r\n"
                             % (find, replace)).encode())
                r = t.run(*(["-v"] if verbose else []), "--pairs", pairs)
                self.assertEqual(r.returncode, 0, r.stderr)
                if not verbose:
                    self.assertEqual(r.stderr, b"")
            self.assertRegex(r.stderr.decode(),
                             r"(?m)^tessaline-cli: run 1 of \d{4}-\d\d-\d\d \d\d:\d\d is no "
                             r"longer kept$")
            self.assertEqual([line.split()[0] for line in self.history(t)], ["3", "2"])
            # Without --pairs, the default budget: nothing more is dropped.
            self.assertEqual(t.run("-v", "color", "colour").returncode, 0)
            self.assertEqual([line.split()[0] for line in self.history(t)], ["4", "3", "2"])
        finally:
            t.close()

    def test_usage_errors(self):
        t = Tree(self.FILES)
        try:
            for args in (["--undo", "x"], ["--undo", "0"], ["--redo"], ["--history", "--undo"],
                         ["--undo", "2", "foo"], ["--history", "foo", "bar"]):
                r = t.run(*args)
                self.assertEqual(r.returncode, 64, (args, r.stderr))
                self.assertIn(b"tessaline-cli: ", r.stderr)
        finally:
            t.close()


if __name__ == "__main__":
    CLI, GO_CHILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
