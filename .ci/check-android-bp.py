#!/usr/bin/env python3
"""Fails when Android.bp and CMakeLists.txt disagree about the library's sources or its version
script, or when Android.bp names a file or folder that does not exist.

usage: check-android-bp.py [--self-test] [ROOT]
"""
import os
import re
import sys

CMAKE_TARGET = "velcodec2_hooks"
BP_MODULE = "libvelcodec2_hooks"
CMAKE_KEYWORDS = {"SHARED", "STATIC", "MODULE", "OBJECT", "PRIVATE", "PUBLIC", "INTERFACE"}


class CheckError(Exception):
    pass


def cmake_calls(text, command, target):
    """Argument lists of every `command(target ...)` call, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    pattern = re.compile(r"\b%s\s*\(\s*%s\s+([^)]*)\)" % (command, re.escape(target)))
    return [match.group(1).split() for match in pattern.finditer(text)]


def cmake_sources(text):
    calls = cmake_calls(text, "add_library", CMAKE_TARGET)
    if len(calls) != 1:
        raise CheckError("CMakeLists.txt: expected one add_library(%s ...), found %d" % (CMAKE_TARGET, len(calls)))
    args = calls[0] + [arg for call in cmake_calls(text, "target_sources", CMAKE_TARGET) for arg in call]
    sources = [arg for arg in args if arg not in CMAKE_KEYWORDS]
    for source in sources:
        if "$" in source:
            raise CheckError("CMakeLists.txt: cannot check the computed source %s; list files by name" % source)
    return sources


def cmake_version_script(text):
    match = re.search(r"set\(\s*VEL_VERSION_SCRIPT\s+\$\{CMAKE_CURRENT_SOURCE_DIR\}/(\S+)\s*\)", text)
    if not match:
        raise CheckError("CMakeLists.txt: no set(VEL_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/...)")
    return match.group(1)


def bp_module(text):
    """Body of the cc_library_shared module named BP_MODULE, comments removed."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    for match in re.finditer(r"\bcc_library_shared\s*\{", text):
        depth, end = 1, match.end()
        while depth and end < len(text):
            depth += {"{": 1, "}": -1}.get(text[end], 0)
            end += 1
        body = text[match.end():end - 1]
        if re.search(r'\bname\s*:\s*"%s"' % BP_MODULE, body):
            return body
    raise CheckError('Android.bp: no cc_library_shared named "%s"' % BP_MODULE)


def bp_list(body, prop):
    match = re.search(r"\b%s\s*:\s*\[([^\]]*)\]" % prop, body)
    if not match:
        raise CheckError("Android.bp: %s has no %s list" % (BP_MODULE, prop))
    return re.findall(r'"([^"]*)"', match.group(1))


def bp_string(body, prop):
    match = re.search(r'\b%s\s*:\s*"([^"]*)"' % prop, body)
    if not match:
        raise CheckError("Android.bp: %s has no %s" % (BP_MODULE, prop))
    return match.group(1)


def check(cmake_text, bp_text, exists):
    """Every disagreement as one line; empty when the two builds are in step."""
    problems = []
    body = bp_module(bp_text)
    in_cmake, in_bp = set(cmake_sources(cmake_text)), set(bp_list(body, "srcs"))
    problems += ["%s is in CMakeLists.txt but not in Android.bp" % s for s in sorted(in_cmake - in_bp)]
    problems += ["%s is in Android.bp but not in CMakeLists.txt" % s for s in sorted(in_bp - in_cmake)]
    script = bp_string(body, "version_script")
    if script != cmake_version_script(cmake_text):
        problems.append("Android.bp uses version script %s, CMakeLists.txt %s" % (script, cmake_version_script(cmake_text)))
    for path in sorted(in_bp) + [script] + bp_list(body, "export_include_dirs") + bp_list(body, "local_include_dirs"):
        if not exists(path):
            problems.append("Android.bp names %s, which does not exist" % path)
    return problems


def self_test(cmake_text, bp_text):
    """The check against edited copies of the real files: each row must give the expected verdict."""
    first_bp_source = '"%s",' % sorted(bp_list(bp_module(bp_text), "srcs"))[0]
    add_lib = "add_library(%s SHARED" % CMAKE_TARGET
    cases = [
        ("the files as they are agree", cmake_text, bp_text, None),
        ("a source added to CMake only is caught",
         cmake_text.replace(add_lib, add_lib + "\n  perf/Extra.cpp"), bp_text, "perf/Extra.cpp is in CMakeLists.txt"),
        ("a source dropped from Android.bp is caught",
         cmake_text, bp_text.replace(first_bp_source, ""), "is in CMakeLists.txt but not in Android.bp"),
        ("a source in Android.bp only is caught",
         cmake_text, bp_text.replace(first_bp_source, first_bp_source + ' "perf/Extra.cpp",'),
         "perf/Extra.cpp is in Android.bp but not"),
        ("a source added by target_sources in both agrees",
         cmake_text + "\ntarget_sources(%s PRIVATE perf/Extra.cpp)\n" % CMAKE_TARGET,
         bp_text.replace(first_bp_source, first_bp_source + ' "perf/Extra.cpp",'), None),
        ("a source commented out in CMake does not count",
         cmake_text.replace(add_lib, add_lib + "\n  # perf/Extra.cpp"), bp_text, None),
        ("a different version script is caught",
         cmake_text, re.sub(r'version_script:\s*"[^"]*"', 'version_script: "exports/other.map"', bp_text),
         "uses version script exports/other.map"),
        ("a computed source list cannot pass unchecked",
         cmake_text.replace(add_lib, add_lib + " ${EXTRA_SOURCES}"), bp_text, "cannot check"),
    ]
    failures = 0
    for name, cmake_case, bp_case, expected in cases:
        try:
            problems = check(cmake_case, bp_case, lambda path: True)
        except CheckError as error:
            problems = [str(error)]
        ok = not problems if expected is None else any(expected in p for p in problems)
        if not ok:
            failures += 1
            print("self-test FAILED: %s: got %s" % (name, problems or "no problem"))
    return failures == 0


def main(argv):
    args = [a for a in argv if a != "--self-test"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        cmake_text = f.read()
    with open(os.path.join(root, "Android.bp")) as f:
        bp_text = f.read()
    if "--self-test" in argv:
        return 0 if self_test(cmake_text, bp_text) else 1
    try:
        problems = check(cmake_text, bp_text, lambda path: os.path.exists(os.path.join(root, path)))
    except CheckError as error:
        problems = [str(error)]
    for problem in problems:
        print("android-bp: " + problem)
    if problems:
        print("android-bp: keep Android.bp and CMakeLists.txt in step")
        return 1
    print("android-bp: Android.bp and CMakeLists.txt agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
