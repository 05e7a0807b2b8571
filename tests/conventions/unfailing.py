#!/usr/bin/python3
"""Finds Python tests that cannot fail.

A test passes when nothing in it raises. Three shapes make that certain whatever the code under
test does:

  swallow    a broad handler (`except:`, `except Exception`, `except BaseException`, or a tuple
             naming one) whose body neither raises, nor asserts, nor exits: an assertion failing
             inside its `try` is caught and forgotten
  no-assert  a test method or function in which nothing asserts: no `assert`, no assert*/fail*
             call, no `raise`, no call of a function of the checked files that asserts
  early-end  a `return` or a skip (skipTest, pytest.skip, raise SkipTest) reached before the
             test's first assertion, whether or not under a condition: on that path the test
             checks nothing. A branch that asserts before it returns is fine

  unfailing.py ROOT          check every *.py under ROOT/tests; exit 1 and name each finding
  unfailing.py --self-test   check the rules themselves on their table of snippets
"""

import ast
import os
import re
import sys

import lint

ASSERTING_CALL = re.compile(r"^(assert|fail)")
# Calls that raise when what they ran failed: they check as an assertion does.
CHECKING_CALLS = {"check_call", "check_output"}
EXITS = {"exit", "_exit"}
SKIPS = {"skipTest", "skip"}
BROAD = {"Exception", "BaseException"}
SKIP_DIRS = {".git", "__pycache__"}


def call_name(node):
    """The name a call is made by: f() and obj.f() both give f."""
    func = node.func
    if isinstance(func, ast.Attribute):
        return func.attr
    if isinstance(func, ast.Name):
        return func.id
    return None


def checks_directly(node):
    """True when node itself asserts: an assert, a raise (but not of a skip), an assert*/fail* call,
    a call that raises when what it ran failed, or subprocess.run(check=True)."""
    if isinstance(node, ast.Assert):
        return True
    if isinstance(node, ast.Raise):
        return not is_skip(node)
    if isinstance(node, ast.Call):
        name = call_name(node) or ""
        if ASSERTING_CALL.match(name) or name in CHECKING_CALLS:
            return True
        return any(k.arg == "check" and isinstance(k.value, ast.Constant) and k.value.value is True
                   for k in node.keywords)
    return False


def is_skip(node):
    """A skip: self.skipTest(...), pytest.skip(...), or raise (unittest.)SkipTest(...)."""
    if isinstance(node, ast.Expr):
        node = node.value
    if isinstance(node, ast.Call):
        return call_name(node) in SKIPS
    if isinstance(node, ast.Raise) and node.exc is not None:
        exc = node.exc.func if isinstance(node.exc, ast.Call) else node.exc
        name = exc.attr if isinstance(exc, ast.Attribute) else getattr(exc, "id", "")
        return name == "SkipTest"
    return False


class Checker:
    def __init__(self, trees):
        """trees: {path: module}. Functions are known across all the files, by name, as the tests
        import their helpers from the files beside them."""
        self.trees = trees
        self.functions = {}
        for tree in trees.values():
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    self.functions.setdefault(node.name, []).append(node)
        self.asserting = self._asserting_functions()

    def _asserting_functions(self):
        """Names of the functions that assert, directly or through the functions they call."""
        asserting = set()
        changed = True
        while changed:
            changed = False
            for name, definitions in self.functions.items():
                if name not in asserting and any(self._body_checks(d, asserting) for d in definitions):
                    asserting.add(name)
                    changed = True
        return asserting

    def _body_checks(self, node, asserting):
        return any(checks_directly(n) or (isinstance(n, ast.Call) and call_name(n) in asserting)
                   for n in ast.walk(node))

    def checks(self, node):
        """True when node, or anything it calls among the known functions, asserts."""
        return self._body_checks(node, self.asserting)

    def swallows(self, handler):
        if not is_broad(handler.type):
            return False
        for node in ast.walk(ast.Module(body=handler.body, type_ignores=[])):
            if isinstance(node, ast.Raise) or (isinstance(node, ast.Call) and call_name(node) in EXITS):
                return False
        return not any(self.checks(statement) for statement in handler.body)

    def early_ends(self, statements, seen=False):
        """The returns and skips reached before an assertion, in statements run in order."""
        found = []
        for statement in statements:
            if seen:
                break
            if isinstance(statement, ast.Return) or is_skip(statement):
                found.append(statement)
                break
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                continue
            # Compound statements: every branch starts with what was seen before it.
            for field in ("body", "orelse", "finalbody"):
                branch = getattr(statement, field, None)
                if isinstance(branch, list):
                    found += self.early_ends(branch, seen)
            for handler in getattr(statement, "handlers", []):
                found += self.early_ends(handler.body, seen)
            seen = self.checks(statement)
        return found

    def findings(self):
        """(path, line, rule, text) for every finding, in file and line order."""
        out = []
        for path, tree in sorted(self.trees.items()):
            for node in ast.walk(tree):
                if isinstance(node, ast.ExceptHandler) and self.swallows(node):
                    out.append((path, node.lineno, "swallow",
                                "a broad except that neither raises, asserts nor exits: a failure inside its "
                                "try is caught and forgotten; catch the one error meant, or re-raise"))
            for test in test_functions(tree, path):
                if not self.checks(test):
                    out.append((path, test.lineno, "no-assert",
                                "%s asserts nothing (no assert, assert*/fail* call or raise, directly or "
                                "through its helpers): it cannot fail" % test.name))
                    continue
                for end in self.early_ends(test.body):
                    what = "a skip" if is_skip(end) else "a return"
                    out.append((path, end.lineno, "early-end",
                                "%s: %s before the first assertion: on that path the test checks nothing"
                                % (test.name, what)))
        return sorted(out, key=lambda f: (f[0], f[1]))


def is_broad(kind):
    if kind is None:
        return True
    if isinstance(kind, ast.Tuple):
        return any(is_broad(element) for element in kind.elts)
    name = kind.attr if isinstance(kind, ast.Attribute) else getattr(kind, "id", "")
    return name in BROAD


def is_test_class(node):
    """A class unittest or pytest collects: one derived from a TestCase, or named Test*/*Test."""
    bases = [b.attr if isinstance(b, ast.Attribute) else getattr(b, "id", "") for b in node.bases]
    return any(base.endswith("TestCase") for base in bases) or node.name.startswith("Test") or \
        node.name.endswith("Test")


def is_test_module(path):
    """A file pytest collects module-level test_ functions from."""
    name = os.path.basename(path)
    return name.startswith("test_") or name.endswith("_test.py")


def test_functions(tree, path):
    """Test methods (test* in a test class, as unittest finds them) and, in a test module,
    module-level test_ functions."""
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and is_test_class(node):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test"):
                    yield item
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("test_") \
                and is_test_module(path):
            yield node


def python_files(root):
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(n for n in subfolders if n not in SKIP_DIRS)
        for name in sorted(names):
            if name.endswith(".py"):
                yield os.path.join(folder, name)


def check_sources(sources):
    """sources: {name: text}. The findings as (name, line, rule)."""
    trees = {name: ast.parse(text, filename=name) for name, text in sources.items()}
    return [(path, line, rule) for path, line, rule, _ in Checker(trees).findings()]


TEST_HEAD = "import unittest\n\nclass T(unittest.TestCase):\n"
SELF_TEST = [
    # (name, source, expected [(line, rule)][, file name, test_t.py unless given]); the source is a
    # test class's body unless it starts with "import", "def" or "class".
    ("asserts in try / except Exception: pass",
     "    def test_x(self):\n        try:\n            self.assertEqual(1, f())\n        except Exception:\n"
     "            pass\n", [(7, "swallow")]),
    ("a bare except that continues",
     "    def test_x(self):\n        for v in (1, 2):\n            try:\n                assert f(v)\n"
     "            except:\n                continue\n", [(8, "swallow")]),
    ("a tuple naming BaseException, the error printed",
     "    def test_x(self):\n        try:\n            assert f()\n        except (ValueError, BaseException) as e:\n"
     "            print(e)\n", [(7, "swallow")]),
    ("a narrow except is the test's own business",
     "    def test_x(self):\n        try:\n            v = f()\n        except ValueError:\n            v = 0\n"
     "        self.assertEqual(0, v)\n", []),
    ("a broad except that re-raises",
     "    def test_x(self):\n        try:\n            assert f()\n        except Exception:\n            cleanup()\n"
     "            raise\n", []),
    ("a broad except that fails the test",
     "    def test_x(self):\n        try:\n            f()\n        except Exception as e:\n"
     "            self.fail(str(e))\n", []),
    ("a broad except in a helper module counts too",
     "def helper():\n    try:\n        return g()\n    except Exception:\n        return None\n", [(4, "swallow")]),
    ("a test with no assertion",
     "    def test_x(self):\n        result = f()\n        print(result)\n", [(4, "no-assert")]),
    ("a test whose helper asserts",
     "    def test_x(self):\n        self.check(f())\n\n    def check(self, v):\n        self.assertTrue(v)\n", []),
    ("a test whose helper's helper asserts",
     "    def test_x(self):\n        self.check(f())\n\n    def check(self, v):\n        deeper(v)\n\n"
     "def deeper(v):\n    assert v\n", []),
    ("a test whose helper asserts nothing",
     "    def test_x(self):\n        self.show(f())\n\n    def show(self, v):\n        print(v)\n", [(4, "no-assert")]),
    ("a module-level test_ function",
     "def test_x():\n    f()\n", [(1, "no-assert")]),
    ("a test_ function outside a test module is no test",
     "def test_x():\n    f()\n", [], "support.py"),
    ("a test* method outside a test class is no test",
     "class Rows:\n    def test_rows(self):\n        return []\n", []),
    ("a return before the asserts",
     "    def test_x(self):\n        return\n        self.assertEqual(1, f())\n", [(5, "early-end")]),
    ("skipTest before the asserts",
     "    def test_x(self):\n        self.skipTest('later')\n        self.assertTrue(f())\n", [(5, "early-end")]),
    ("pytest.skip before the asserts",
     "import pytest\n\ndef test_x():\n    pytest.skip('later')\n    assert f()\n", [(4, "early-end")]),
    ("raise SkipTest under a condition, nothing checked on that path",
     "    def test_x(self):\n        if not data():\n            raise unittest.SkipTest('no data')\n"
     "        self.assertTrue(f())\n", [(6, "early-end")]),
    ("a conditional return before the asserts",
     "    def test_x(self):\n        for v in values():\n            if v is None:\n                return\n"
     "            self.assertTrue(v)\n", [(7, "early-end")]),
    ("a branch that checks before it returns",
     "    def test_x(self):\n        if not data():\n            self.assertEqual([], panels())\n            return\n"
     "        self.assertTrue(f())\n", []),
    ("a return after the asserts",
     "    def test_x(self):\n        self.assertTrue(f())\n        if done():\n            return\n"
     "        self.assertTrue(g())\n", []),
    ("subprocess.run(check=True) and check_output fail on a bad status",
     "    def test_x(self):\n        subprocess.run(['x'], check=True)\n\n    def test_y(self):\n"
     "        subprocess.check_output(['y'])\n", []),
]


def self_test():
    def found(body, file_name):
        source = body if body.startswith(("import", "def", "class")) else TEST_HEAD + body
        return [(line, rule) for _, line, rule in check_sources({(file_name or ["test_t.py"])[0]: source})]

    return lint.self_test((name, found(body, file_name), expected) for name, body, expected, *file_name in SELF_TEST)


def check_root(root):
    paths = list(python_files(os.path.join(root, "tests")))
    if not paths:
        print(f"{root}/tests: no Python file found", file=sys.stderr)
        return 2
    trees = {}
    for path in paths:
        with open(path, encoding="utf-8") as text:
            trees[os.path.relpath(path, root)] = ast.parse(text.read(), filename=path)
    checker = Checker(trees)
    findings = checker.findings()
    tests = sum(1 for path, tree in trees.items() for _ in test_functions(tree, path))
    return lint.report(findings, f"{len(paths)} Python files under tests/ checked, {tests} test functions, "
                                 f"{len(findings)} findings")


if __name__ == "__main__":
    sys.exit(lint.main(sys.argv, __doc__, self_test, check_root))
