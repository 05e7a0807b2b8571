#!/usr/bin/python3
"""Finds GoogleTest tests that cannot fail.

A test passes when no assertion in it fails. Two shapes make that certain whatever the code under
test does:

  swallow    a `catch (...)` whose body neither asserts, nor throws, nor exits: an assertion
             failing inside its `try` throws nothing, but anything the code under test throws is
             caught and forgotten
  no-assert  a TEST, TEST_F or TEST_P in which nothing asserts: no EXPECT_* or ASSERT_*, no FAIL,
             ADD_FAILURE or GTEST_FAIL, no `throw`, no call of a function of the test sources that
             asserts (a helper, a fixture's method, directly or through other helpers)

  unfailing_cpp.py ROOT          check every .cpp and .h under ROOT/tests; exit 1 and name each finding
  unfailing_cpp.py --self-test   check the rules themselves on their table of snippets
"""

import os
import re
import sys

import lint

ASSERTS = re.compile(r"\b(?:EXPECT_[A-Z_0-9]+|ASSERT_[A-Z_0-9]+|FAIL|ADD_FAILURE|ADD_FAILURE_AT|GTEST_FAIL|"
                     r"GTEST_FAIL_AT|throw|exit|_exit|abort)\b")
TEST = re.compile(r"^[ \t]*(?:TEST|TEST_F|TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*\{", re.MULTILINE)
# A function or method defined with its body: a name, its parameters, maybe const/override/noexcept,
# maybe a constructor's initialiser list, then the body's brace.
FUNCTION = re.compile(r"\b(\w+)\s*\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)\s*(?:const\s*)?(?:noexcept\s*)?"
                      r"(?:override\s*)?(?:->\s*[\w:<>]+\s*)?(?::[^;{]*)?\{")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "TEST", "TEST_F", "TEST_P"}
SKIP_DIRS = {"perfetto"}  # the vendored official schema, no test code


def blank(text):
    """The text with comments, strings and characters blanked (line ends kept), so that braces and
    names inside them count for nothing."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            opening = re.match(r'R"([^(\s]*)\(', text[i:])
            if opening is None:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + opening.group(1) + '"', i)
            j = n if end < 0 else end + len(opening.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def body_end(code, start):
    """The index just past the brace that closes the block opened just before start."""
    depth = 1
    i = start
    while i < len(code) and depth:
        depth += {"{": 1, "}": -1}.get(code[i], 0)
        i += 1
    return i


def asserting_functions(codes):
    """The names of the functions of the sources that assert, directly or through each other."""
    bodies = {}
    for code in codes:
        for match in FUNCTION.finditer(code):
            name = match.group(1)
            if name in KEYWORDS:
                continue
            bodies.setdefault(name, []).append(code[match.end():body_end(code, match.end())])
    asserting = {name for name, texts in bodies.items() if any(ASSERTS.search(t) for t in texts)}
    while True:
        calls = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(asserting))) + r")\s*\(") if asserting else None
        grown = {name for name, texts in bodies.items()
                 if name not in asserting and calls and any(calls.search(t) for t in texts)}
        if not grown:
            return asserting
        asserting |= grown


def check_sources(sources):
    """(path, line, rule, text) for each finding in {path: source}."""
    codes = {path: blank(text) for path, text in sources.items()}
    asserting = asserting_functions(codes.values())
    calls = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(asserting))) + r")\s*\(") if asserting else None
    findings = []
    for path, code in sorted(codes.items()):
        for match in TEST.finditer(code):
            body = code[match.end():body_end(code, match.end())]
            if not ASSERTS.search(body) and not (calls and calls.search(body)):
                line = code.count("\n", 0, match.start()) + 1
                findings.append((path, line, "no-assert",
                                 f"{match.group(1)}.{match.group(2)} asserts nothing (directly or through the "
                                 "functions it calls): it cannot fail"))
        for match in CATCH_ALL.finditer(code):
            body = code[match.end():body_end(code, match.end())]
            if not ASSERTS.search(body) and not (calls and calls.search(body)):
                line = code.count("\n", 0, match.start()) + 1
                findings.append((path, line, "swallow", "catch (...) forgets what the code under test threw"))
    return findings


def cpp_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(folder, name)


HEAD = "#include <gtest/gtest.h>\n"
SELF_TEST = [
    ("a test that expects", "TEST(A, B) {\n    EXPECT_EQ(f(), 1);\n}\n", []),
    ("a test that asserts nothing", "TEST(A, B) {\n    f();\n}\n", [(2, "no-assert")]),
    ("a fixture's test that asserts nothing", "TEST_F(A, B) {\n    int x = f();\n    (void)x;\n}\n",
     [(2, "no-assert")]),
    ("an assertion in a comment or a string counts for nothing",
     "TEST(A, B) {\n    // EXPECT_EQ(f(), 1);\n    g(\"ASSERT_TRUE(x)\");\n}\n", [(2, "no-assert")]),
    ("an assertion in a raw string counts for nothing",
     "TEST(A, B) {\n    g(R\"(EXPECT_TRUE(x) { )\");\n}\n", [(2, "no-assert")]),
    ("a helper that asserts", "void Check(int x) {\n    EXPECT_GT(x, 0);\n}\nTEST(A, B) {\n    Check(f());\n}\n", []),
    ("a helper's helper that asserts",
     "void Inner(int x) { ASSERT_EQ(x, 1); }\nvoid Outer() { Inner(f()); }\nTEST(A, B) {\n    Outer();\n}\n", []),
    ("a helper that asserts nothing", "void Run() {\n    f();\n}\nTEST(A, B) {\n    Run();\n}\n", [(5, "no-assert")]),
    ("a fixture's method that asserts",
     "class A : public ::testing::Test {\n  protected:\n    void Play(const std::string& s) const {\n"
     "        ASSERT_EQ(Run(s), 0) << s;\n    }\n};\nTEST_F(A, B) {\n    Play(\"x\");\n}\n", []),
    ("a table run through an asserting lambda",
     "TEST(A, B) {\n    auto check = [](int x) { EXPECT_EQ(x, 1); };\n    for (int x : {1}) check(x);\n}\n", []),
    ("FAIL and ADD_FAILURE assert", "TEST(A, B) {\n    if (f()) FAIL() << \"x\";\n}\n"
     "TEST(A, C) {\n    if (f()) ADD_FAILURE();\n}\n", []),
    ("a catch (...) that forgets",
     "TEST(A, B) {\n    try {\n        EXPECT_EQ(f(), 1);\n    } catch (...) {\n    }\n}\n", [(5, "swallow")]),
    ("a catch (...) that fails the test",
     "TEST(A, B) {\n    try {\n        g();\n    } catch (...) {\n        FAIL() << \"threw\";\n    }\n}\n", []),
    ("a catch of one type is no swallow",
     "TEST(A, B) {\n    try {\n        g();\n    } catch (const std::bad_alloc&) {\n    }\n    EXPECT_TRUE(h());\n}\n",
     []),
    ("a parameterised test that asserts nothing", "TEST_P(A, B) {\n    f(GetParam());\n}\n", [(2, "no-assert")]),
]


def self_test():
    def found(body):
        return [(line, rule) for _, line, rule, _ in check_sources({"t.cpp": HEAD + body})]

    return lint.self_test((name, found(body), expected) for name, body, expected in SELF_TEST)


def check_root(root):
    paths = list(cpp_files(os.path.join(root, "tests")))
    if not paths:
        print(f"{root}/tests: no C++ file found", file=sys.stderr)
        return 2
    sources = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as text:
            sources[os.path.relpath(path, root)] = text.read()
    findings = check_sources(sources)
    tests = sum(len(TEST.findall(blank(source))) for source in sources.values())
    return lint.report(findings, f"{len(paths)} C++ files under tests/ checked, {tests} tests, {len(findings)} findings")


if __name__ == "__main__":
    sys.exit(lint.main(sys.argv, __doc__, self_test, check_root))
