"""The mutation driver: the mutants it makes of a line, and how it judges and undoes each one."""

import importlib.util
import os
import tempfile
import unittest

spec = importlib.util.spec_from_file_location("mutation", os.environ["VEL_MUTATION_DRIVER"])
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
