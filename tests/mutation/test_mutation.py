"""The mutation driver: the mutants it makes of a line, and how it judges and undoes each one."""

import glob
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.environ["VEL_MUTATION_DRIVER"]
ROOT = os.path.dirname(os.path.dirname(DRIVER))
spec = importlib.util.spec_from_file_location("mutation", DRIVER)
mutation = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mutation)


def mutated_lines(line):
    return {(m.kind, m.mutated) for m in mutation.mutants_of("tools/x.cpp", line)}


class MutantsOfALine(unittest.TestCase):
    def test_each_operator_kind_changes_one_place_at_a_time(self):
        rows = [
            ("a relation, and the guarded call deleted", "    if (a < b) f();",
             {("relational", "    if (a <= b) f();"), ("deleted", "")}),
            ("a relation with its equal", "    if (a >= b) f();", {("relational", "    if (a > b) f();"), ("deleted", "")}),
            ("equality", "    ok = a == b;", {("relational", "    ok = a != b;"), ("deleted", "")}),
            ("a conjunction", "    ok = a && b;", {("logical", "    ok = a || b;"), ("deleted", "")}),
            ("a sum", "    x = y + z;", {("arithmetic", "    x = y - z;"), ("deleted", "")}),
            ("a constant both ways", "    x = 7;", {("constant", "    x = 8;"), ("constant", "    x = 6;"),
                                                  ("deleted", "")}),
            ("zero goes up only", "    x = 0;", {("constant", "    x = 1;"), ("deleted", "")}),
            ("a boolean", "    x = true;", {("boolean", "    x = false;"), ("deleted", "")}),
            ("an increment", "    ++count;", {("arithmetic", "    --count;")}),
        ]
        for name, line, expected in rows:
            with self.subTest(name):
                self.assertEqual(mutated_lines(line), expected)

    def test_strings_comments_and_directives_are_left_alone(self):
        rows = [
            ("a string", '    Log("a < b == c && 3");'),
            ("a character", "    c = '<';"),
            ("a comment after code", "    f();  // a == b + 1"),
            ("a comment line", "// if (a < b) return 1;"),
            ("an include", "#include <vector>"),
            ("a define", "#define LIMIT 10"),
        ]
        for name, line in rows:
            with self.subTest(name):
                kinds = {kind for kind, _ in mutated_lines(line)}
                self.assertLessEqual(kinds, {"deleted"}, line)

    def test_declarations_and_jumps_are_not_deleted(self):
        for line in ("    int x = f();", "    const std::string name = g();", "    return x;", "    break;"):
            with self.subTest(line):
                self.assertNotIn("deleted", {kind for kind, _ in mutated_lines(line)})
        self.assertIn("deleted", {kind for kind, _ in mutated_lines("    out.push_back(x);")})

    def test_a_block_comment_gives_no_mutant(self):
        text = "/* a < b\n   c == d */\nx = 1;"
        self.assertEqual({m.line for m in mutation.mutants_of("tools/x.cpp", text)}, {3})


def python_mutants(text):
    return {(m.line, m.kind, m.mutated) for m in mutation.mutants_of("tools/plot/x.py", text)}


class MutantsOfPython(unittest.TestCase):
    def test_each_kind_in_its_python_words(self):
        rows = [
            ("a conjunction", "    if a and b:", {(1, "logical", "    if a or b:")}),
            ("a negation dropped", "    if not ready:", {(1, "negation", "    if ready:")}),
            ("a boolean, and the assignment becomes pass", "    x = True",
             {(1, "boolean", "    x = False"), (1, "deleted", "    pass  # deleted")}),
            ("a relation in a call", "    f(a <= b)",
             {(1, "relational", "    f(a < b)"), (1, "deleted", "    pass  # deleted")}),
            ("an augmented assignment", "    n += 2", {(1, "constant", "    n += 3"), (1, "constant", "    n += 1"),
                                                     (1, "deleted", "    pass  # deleted")}),
            ("a word that merely holds 'and' or 'not'", "    android = nothing",
             {(1, "deleted", "    pass  # deleted")}),
        ]
        for name, line, expected in rows:
            with self.subTest(name):
                self.assertEqual(python_mutants(line), expected)

    def test_texts_comments_and_definitions_give_no_mutant(self):
        text = "\n".join([
            'HELP = """exit status:',          # 1: opens a text of many lines
            "  0  a < b and 1 == 2",           # 2: inside it
            '"""',                             # 3: closes it
            "def f(a=1):",                     # 4
            "    # if a < b: x = 1",           # 5
            "    '''a docstring == 3'''",      # 6
            "import os",                       # 7
            "@decorator(2)",                   # 8
            "    y = 1 < 2  # and 3 > 4",      # 9: the only code
        ])
        self.assertEqual({line for line, _, _ in python_mutants(text)}, {9})
        self.assertNotIn((9, "relational", "    y = 1 < 2  # and 3 >= 4"), python_mutants(text))

    def test_a_statement_over_many_lines_is_not_deleted(self):
        text = "x = f(a,\n      b < c)\ny = 2"
        deleted = {line for line, kind, _ in python_mutants(text) if kind == "deleted"}
        self.assertEqual(deleted, {3}, "deleting either half of the call would not parse")
        self.assertIn((2, "relational", "      b <= c)"), python_mutants(text))


class Shares(unittest.TestCase):
    def test_spread_by_size_with_a_floor_of_two(self):
        rows = [
            # name, (lines, mutants available) per file, total, cap, expected
            ("in proportion", [(100, 50), (300, 50), (600, 50)], 20, None, [2, 6, 12]),
            ("a small file gets its floor", [(10, 50), (990, 500)], 100, None, [2, 99]),
            ("never more than a file has", [(500, 1), (500, 50)], 10, None, [1, 5]),
            ("the remainder goes to the largest fractions", [(1, 9), (1, 9), (1, 9)], 10, None, [4, 3, 3]),
            ("a cap per file", [(100, 50), (900, 50)], 40, 10, [4, 10]),
            ("a file without mutants", [(100, 0), (100, 5)], 4, None, [0, 2]),
        ]
        for name, sizes, total, cap, expected in rows:
            with self.subTest(name):
                self.assertEqual(mutation.shares(sizes, total, cap=cap), expected)

    def test_the_sample_of_real_files_follows_their_sizes(self):
        # The largest and the smallest of the tools' sources, whatever the tree's files are now.
        def size(path):
            with open(os.path.join(ROOT, path)) as source:
                return sum(1 for _ in source)
        sources = sorted(os.path.relpath(path, ROOT) for path in glob.glob(os.path.join(ROOT, "tools", "*", "*.cpp")))
        big, small = max(sources, key=size), min(sources, key=size)
        output = subprocess.run([sys.executable, DRIVER, "--files", big, small, "--tests", ".", "--total", "40",
                                 "--list"], cwd=ROOT, capture_output=True, text=True, check=True)
        listed = {}
        for line in output.stdout.splitlines():
            if " sampled" not in line:
                path = line.split(":", 1)[0]
                listed[path] = listed.get(path, 0) + 1
        sizes = {path: size(path) for path in (big, small)}
        self.assertEqual(listed[small], 2, "a small file gets its floor")
        self.assertEqual(listed[big], round(40 * sizes[big] / (sizes[big] + sizes[small])), "its share of 40")
        self.assertGreater(sizes[big], 20 * sizes[small], "the fixture needs files of very different sizes")


class Report(unittest.TestCase):
    def test_scores_per_folder_and_the_command(self):
        def mutant(path, status):
            return mutation.Mutant(path, 1, "relational", "a < b", "a <= b", status)

        sample = [mutant("tools/logcat/A.cpp", "killed"), mutant("tools/logcat/A.cpp", "survived"),
                  mutant("tools/logcat/B.cpp", "killed"), mutant("tools/logcat/B.cpp", "not built"),
                  mutant("tools/plot/p.py", "killed")]
        files = ["tools/logcat/A.cpp", "tools/logcat/B.cpp", "tools/plot/p.py"]
        command = mutation.command_line(["scripts/mutation.py", "--files", "tools/*/*.cpp", "--total", "9"])
        text = mutation.report(sample, files, 12.4, 3, command)
        self.assertIn("folder tools/logcat: 2 killed, 1 survived, 1 not built, 0 equivalent: score 66.7%\n", text)
        self.assertIn("folder tools/plot: 1 killed, 0 survived, 0 not built, 0 equivalent: score 100.0%\n", text)
        self.assertIn("tools/logcat/B.cpp: 1 killed, 0 survived, 1 not built, 0 equivalent: score 100.0%\n", text)
        self.assertIn("survived tools/logcat/A.cpp:1: a < b  ->  a <= b\n", text)
        self.assertIn("score 75.0% (3 of 4 built mutants killed, 0 equivalent left out) in 12 s, seed 3\n", text)
        self.assertTrue(text.endswith("measured by: python3 scripts/mutation.py --files 'tools/*/*.cpp' --total 9\n"))


class EquivalentList(unittest.TestCase):
    ENTRY = ("file: tools/x.cpp\nline: char buffer[64];\nmutant: char buffer[65];\n"
             "why: never filled past 20 bytes\n")

    def read(self, text):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "list.txt")
            with open(path, "w") as f:
                f.write(text)
            return mutation.read_equivalents(path)

    def test_entries_between_comments_and_blank_lines(self):
        entries = self.read("# header\n\n" + self.ENTRY + "\n# next\nfile: tools/y.cpp\nline: f();\n"
                            "mutant: (deleted) f();\nwhy: f does nothing here")
        self.assertEqual([(e.path, e.original, e.mutated, e.reason) for e in entries],
                         [("tools/x.cpp", "char buffer[64];", "char buffer[65];", "never filled past 20 bytes"),
                          ("tools/y.cpp", "f();", "(deleted) f();", "f does nothing here")])
        self.assertTrue(entries[0].where.endswith(":3"), "an entry is named by its first line")

    def test_a_malformed_entry_is_refused_with_its_line(self):
        rows = [("no reason", "file: a\nline: b\nmutant: c\n", ":1: the entry has no why"),
                ("an unknown field", "file: a\nwhen: b\n", ":2: expected"),
                ("a field without a value", "file: a\nline:\n", ":2: expected"),
                ("two entries without a blank line", self.ENTRY + self.ENTRY, ":5: a second 'file:'")]
        for name, text, message in rows:
            with self.subTest(name):
                with self.assertRaises(ValueError) as raised:
                    self.read(text)
                self.assertIn(message, str(raised.exception))

    def test_a_listed_mutant_is_reported_with_its_reason_and_left_out_of_the_score(self):
        text = ("int f() {\n    char buffer[64];\n    return g(buffer) < 2;\n}\n"
                "void h() {\n    {\n        Start();\n    }\n    Done();\n}\nvoid k() {\n    Done();\n}\n")
        candidates = {"tools/x.cpp": mutation.mutants_of("tools/x.cpp", text)}
        wanted = {"char buffer[65];": 2, "return g(buffer) <= 2;": 3, "": 9}
        sample = [m for m in candidates["tools/x.cpp"] if wanted.get(m.mutated.strip()) == m.line]
        self.assertEqual([m.line for m in sample], [2, 3, 9], "the fixture's three mutants")
        self.assertEqual([m.block for m in sample], ["int f() {", "int f() {", "void h() {"])
        entries = self.read(self.ENTRY + "\nfile: tools/x.cpp\nline: return 1;\nmutant: return 2;\nwhy: gone\n"
                            "\nfile: tools/x.cpp\nline: Done();\nmutant: (deleted) Done();\nwhy: the next one cuts\n")
        unsure = mutation.unsure_equivalents(entries, ["tools/x.cpp"], candidates)
        self.assertEqual([(e.original, why) for e, why in unsure], [("return 1;", "stale"), ("Done();", "ambiguous")])
        self.assertEqual(mutation.unsure_equivalents(entries, ["tools/z.cpp"], {"tools/z.cpp": []}), [],
                         "an entry of a file not in the run is not judged")
        mutation.mark_equivalents(sample, entries, unsure)
        self.assertEqual([m.status for m in sample], ["equivalent", "", ""], "an ambiguous entry marks nothing")
        # The line that opens each one's block tells the two Done() apart.
        entries[2].within = "void k() {"
        self.assertEqual(len(mutation.unsure_equivalents(entries, ["tools/x.cpp"], candidates)), 1)
        entries[2].within = "void h() {"
        unsure = mutation.unsure_equivalents(entries, ["tools/x.cpp"], candidates)
        mutation.mark_equivalents(sample, entries, unsure)
        self.assertEqual([m.status for m in sample], ["equivalent", "", "equivalent"])
        sample[1].status = "killed"
        text = mutation.report(sample, ["tools/x.cpp"], 1, 1, "cmd", unsure)
        self.assertIn("tools/x.cpp: 1 killed, 0 survived, 0 not built, 2 equivalent: score 100.0%\n", text)
        self.assertIn("equivalent tools/x.cpp:2: char buffer[64];  ->  char buffer[65];: never filled past 20 bytes\n",
                      text)
        self.assertIn("stale equivalent entry ", text)
        self.assertIn("score 100.0% (1 of 1 built mutants killed, 2 equivalent left out)", text)

    def test_every_entry_of_the_tree_s_list_names_one_line_s_mutant(self):
        entries = mutation.read_equivalents(os.path.join(ROOT, "scripts", "mutation-equivalent.txt"))
        files = sorted({e.path for e in entries})
        candidates = {}
        for path in files:
            self.assertTrue(path.startswith("tools/"), path)
            with open(os.path.join(ROOT, path)) as f:
                candidates[path] = mutation.mutants_of(path, f.read())
        unsure = mutation.unsure_equivalents(entries, files, candidates)
        self.assertEqual([f"{e.where}: {why}: {e.original} -> {e.mutated}" for e, why in unsure], [],
                         "judge each of these again and mend its entry")
        for entry in entries:
            with self.subTest(entry.where):
                self.assertGreater(len(entry.reason.split()), 3, "a reason, not a word")


class StandardOutput(unittest.TestCase):
    """A failed write of standard output is one line and exit 2, never a silent success."""

    def test_full_and_closed(self):
        rows = [("a full disk", "exec >/dev/full", os.strerror(28)),
                ("closed before the start", "exec >&-", os.strerror(9))]
        for name, redirect, why in rows:
            for argv in ("--help", "--files 'tools/timeline/*.cpp' --tests . --list"):
                with self.subTest(name, argv=argv):
                    result = subprocess.run(f"{redirect}; exec {sys.executable} {DRIVER} {argv}", shell=True,
                                            cwd=ROOT, stderr=subprocess.PIPE, text=True)
                    self.assertEqual((result.returncode, result.stderr),
                                     (2, f"scripts/mutation.py: error: cannot write standard output: {why}\n"))


class CopyIfChanged(unittest.TestCase):
    def test_a_changed_copy_is_put_back_dated_now(self):
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "a.cpp"), os.path.join(folder, "copy", "a.cpp")
            with open(source, "w") as f:
                f.write("int a = 1;\n")
            os.utime(source, (1000, 1000))  # a source file older than the last build
            self.assertTrue(mutation.copy_if_changed(source, target), "a missing copy is made")
            with open(target, "w") as f:
                f.write("int a = 2;\n")  # left mutated
            os.utime(target, (5000, 5000))
            self.assertTrue(mutation.copy_if_changed(source, target))
            with open(target) as f:
                self.assertEqual(f.read(), "int a = 1;\n")
            self.assertGreater(os.stat(target).st_mtime, 5000, "newer than what was built from the mutant")
            self.assertFalse(mutation.copy_if_changed(source, target), "an equal copy is left alone")


class OneMutant(unittest.TestCase):
    """A workspace whose build and tests are stood in for, to see the verdicts and the undo."""

    def run_mutant(self, built, passed):
        with tempfile.TemporaryDirectory() as folder:
            workspace = mutation.Workspace(folder, 0, 1, [], [], os.path.join(folder, "log"))
            os.makedirs(os.path.join(workspace.src, "tools"))
            path = os.path.join(workspace.src, "tools", "x.cpp")
            original = "int f(int a) {\n    return a < 3;\n}\n"
            with open(path, "w") as f:
                f.write(original)
            seen = []

            def compile_stand_in(targets):
                with open(path) as f:
                    seen.append(f.read())
                return built

            workspace.compile = compile_stand_in
            workspace.test = lambda regex, label, timeout: passed
            mutant = mutation.mutants_of("tools/x.cpp", original)[0]
            workspace.try_mutant(mutant, "T", "", 10)
            with open(path) as f:
                self.assertEqual(f.read(), original, "the file is put back")
            self.assertEqual(seen, ["int f(int a) {\n    return a <= 3;\n}\n"], "the build saw the mutant")
            return mutant

    def test_verdicts(self):
        rows = [("not built", False, True, "not built", ""), ("tests fail", True, False, "killed", ""),
                ("tests pass", True, True, "survived", ""), ("tests time out", True, None, "killed", "timed out")]
        for name, built, passed, status, detail in rows:
            with self.subTest(name):
                mutant = self.run_mutant(built, passed)
                self.assertEqual((mutant.status, mutant.detail), (status, detail))

    def test_the_chosen_tests_reach_ctest(self):
        rows = [("by name", "T", "", "", ["-R", "T"]), ("by label", "", "L", "", ["-L", "L"]),
                ("name less exclusions", ".", "", "^plot\\.", ["-R", ".", "-E", "^plot\\."]),
                ("label less exclusions", "", "L", "slow", ["-L", "L", "-E", "slow"])]
        for name, regex, label, exclude, selection in rows:
            with self.subTest(name):
                workspace = mutation.Workspace("/w", 0, 3, [], [], "/w/log", exclude)
                command = workspace.test_command(regex, label, 7)
                self.assertEqual(command[:2], ["ctest", "--test-dir"])
                self.assertEqual(command[command.index("--timeout") + 1], "7")
                self.assertEqual(command[command.index("--timeout") + 2:], selection)


if __name__ == "__main__":
    unittest.main()
