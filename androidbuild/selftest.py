"""The check's self-test: broken copies of the project, each of which one stage must refuse with a
message of its own. Run through `check.py --self-test`."""
import re
import shutil
import sys
from collections import namedtuple

import check

# edits: (file, text, replacement) applied once each, file@module for one module's block of an
# Android.bp; remove: files deleted from the copy;
# duplicate: (file, new name) copied within it. stage: the stage that must fail; expect: texts
# that must all be in its message; differences: exactly the differences the compare stage, or the
# symbols the export check, must find.
Case = namedtuple("Case", "name edits remove duplicate stage expect differences")


def case(name, stage, expect=(), differences=None, edits=(), remove=(), duplicate=()):
    return Case(name, list(edits), list(remove), list(duplicate), stage, list(expect), differences)


BP = "Android.bp"
# The library's module alone within Android.bp: its properties recur in the test modules.
LIBRARY = "Android.bp@libvelcodec2_hooks"
# The library's sources, listed once for the library and the fuzz target.
SOURCES = "Android.bp@libvelcodec2_hooks_sources"
# The defaults every cc_test takes its suites, runner and installed libraries from.
TEST_DEFAULTS = "Android.bp@velcodec2_hooks_test_defaults"
SMOKE = "Android.bp@VelHooksSmokeTest"
FUZZ = "Android.bp@velcodec2_hooks_session_sequence_fuzzer"
TESTS = sorted(re.findall(r'^cc_test \{\n    name: "(\w+)"', (check.ROOT / "Android.bp").read_text(), re.M))
MAPPING = "TEST_MAPPING"
HOST_ONLY = "androidbuild/host-only-tests.txt"
TYPEINFO = ["- typeinfo for vel::VelComponentObserver", "- typeinfo for vel::VelDefaultCompObserver",
            "- typeinfo name for vel::VelComponentObserver", "- typeinfo name for vel::VelDefaultCompObserver"]

CASES = [
    # bpfmt exits 0 on a difference; the check must still fail on it.
    case("Android.bp not as bpfmt formats it", "bpfmt", ["Android.bp is not formatted", "+    vendor: true,"],
         edits=[(LIBRARY, "    vendor: true,", "    vendor : true,")]),
    # What the Android build itself refuses.
    case("a misspelled property", "soong", ['unrecognized property "shared_lib"'],
         edits=[(LIBRARY, "    shared_libs: [", "    shared_lib: [")]),
    case("a string where a bool belongs", "soong", ['can\'t assign string value to bool property "vendor"'],
         edits=[(LIBRARY, "    vendor: true,", '    vendor: "true",')]),
    # A system module may not link the vendor image's base library.
    case("not a vendor module", "soong",
         ['dependency "libvelcodec2_base" of "libvelcodec2_hooks" missing variant:\n  os:android, image:, '],
         edits=[(LIBRARY, "    vendor: true,\n", "")]),
    case("a source that does not exist", "soong",
         ['module source path "vendor/vel/velcodec2_hooks/perf/SessionPolicy.cpp" does not exist'],
         remove=["perf/SessionPolicy.cpp"]),
    case("a missing version script", "soong",
         ['module source path "vendor/vel/velcodec2_hooks/exports/libvelcodec2_hooks.map" does not exist'],
         remove=["exports/libvelcodec2_hooks.map"]),
    case("an unknown shared library", "soong", ['"libvelcodec2_hooks" depends on undefined module "libvelfoo"'],
         edits=[(LIBRARY, '        "liblog",\n', '        "liblog",\n        "libvelfoo",\n')]),
    case("a system library the vendor image cannot link", "soong",
         ['dependency "libandroid_runtime" of "libvelcodec2_hooks" missing variant', "image:vendor"],
         edits=[(LIBRARY, '        "liblog",\n', '        "liblog",\n        "libandroid_runtime",\n')]),
    # The test modules: what the Android build refuses of them.
    case("a cc_test source that does not exist", "soong",
         ['module source path "vendor/vel/velcodec2_hooks/tests/SmokeTest.cpp" does not exist'],
         remove=["tests/SmokeTest.cpp"]),
    case("a data_libs entry naming no module", "soong",
         ['"VelHooksSessionLockTest" depends on undefined module "libvelperf_client_lockprobes"'],
         edits=[(BP, 'data_libs: ["libvelperf_client_lockprobe"],', 'data_libs: ["libvelperf_client_lockprobes"],')]),
    # The test modules: what Soong accepts but disagrees with CMake or TEST_MAPPING.
    case("a test source CMake compiles and Android.bp lacks", "tests",
         differences=["VelHooksAllocationFailureTest source tests/allocfail/FailingAllocator.cpp: only in CMake"],
         edits=[(BP, '        "tests/allocfail/FailingAllocator.cpp",\n', "")]),
    case("a test source only Android.bp compiles", "tests",
         differences=["VelHooksLogGateTest source tests/SmokeTest.cpp: only in Android.bp"],
         edits=[(BP, '    srcs: ["tests/LogGateTest.cpp"],', '    srcs: [\n        "tests/LogGateTest.cpp",\n        "tests/SmokeTest.cpp",\n    ],')]),
    case("a client variant with another variant's definition", "tests",
         differences=["libvelperf_client_no_hint definitions: -DVEL_CLIENT_OMIT_LOCK_REL in Android.bp, "
                      "-DVEL_CLIENT_OMIT_HINT in CMake"],
         edits=[(BP, 'cflags: ["-DVEL_CLIENT_OMIT_HINT"],', 'cflags: ["-DVEL_CLIENT_OMIT_LOCK_REL"],')]),
    case("a TEST_MAPPING naming an unknown module", "tests",
         differences=["TEST_MAPPING presubmit: VelHooksNoSuchTest is no cc_test of Android.bp"],
         edits=[(MAPPING, '      "name": "VelHooksSmokeTest"\n    },\n',
                 '      "name": "VelHooksSmokeTest"\n    },\n    {\n      "name": "VelHooksNoSuchTest"\n    },\n')]),
    case("a cc_test that TEST_MAPPING leaves out unlisted", "tests",
         differences=["cc_test VelHooksConcurrentStressTest: in no TEST_MAPPING group and not in "
                      "androidbuild/host-only-tests.txt"],
         edits=[(MAPPING, '    {\n      "name": "VelHooksConcurrentStressTest"\n    }\n', "")]),
    # A test module's own fields: the suite the test mapping needs, the isolated runner, and the
    # libraries installed beside it that its sources load or that it links.
    case("test_suites left out", "tests",
         differences=["cc_test %s test_suites: none; the test mapping runs only modules of general-tests or "
                      "device-tests" % name for name in TESTS],
         edits=[(TEST_DEFAULTS, '    test_suites: ["device-tests"],\n', "")]),
    case("a suite nothing knows", "tests",
         differences=["cc_test VelHooksSmokeTest test_suites: device-test is no known suite (known: %s)"
                      % " ".join(sorted(check.KNOWN_SUITES))],
         edits=[(SMOKE, '    srcs: ["tests/SmokeTest.cpp"],\n',
                 '    srcs: ["tests/SmokeTest.cpp"],\n    test_suites: ["device-test"],\n')]),
    case("isolated left out", "tests",
         differences=["cc_test %s isolated: not true; the controller is process-wide, so every TEST needs a "
                      "process of its own" % name for name in TESTS],
         edits=[(TEST_DEFAULTS, "    isolated: true,\n", "")]),
    case("a data_libs entry a suite loads left out", "tests",
         differences=["cc_test VelHooksSessionLockTest data_libs: lacks libvelperf_client_lockprobe, which "
                      "tests/sessionlock/SessionLockTest.cpp loads at run time"],
         edits=[(BP, '    data_libs: ["libvelperf_client_lockprobe"],\n', "")]),
    case("a data_libs entry a suite links left out", "tests",
         differences=["cc_test VelHooksVtableSlotTest data_libs: lacks libvel_slot_caller, which it links and "
                      "finds beside itself"],
         edits=[(BP, '    data_libs: ["libvel_slot_caller"],\n', "")]),
    case("a client the fuzz target opens left out of its data", "tests",
         differences=["cc_fuzz velcodec2_hooks_session_sequence_fuzzer data: lacks libvelperf_client_no_hint.so, "
                      "which fuzzers/SessionSequenceFuzzer.cpp opens at run time"],
         edits=[(FUZZ, '        ":libvelperf_client_no_hint",\n', "")]),
    case("a shared library in the fuzz target's data", "tests",
         differences=["cc_fuzz velcodec2_hooks_session_sequence_fuzzer data: libvelperf_recorder.so is not needed: "
                      "it is in shared_libs, which Soong packages beside the fuzz target already"],
         edits=[(FUZZ, '        ":libvelperf_client_full",\n', '        ":libvelperf_recorder",\n        ":libvelperf_client_full",\n')]),
    # TEST_MAPPING as the test mapping and the upload hook read it, against the docs' groups.
    case("a misspelled group", "tests",
         differences=["TEST_MAPPING group post-submit: no group the test mapping runs (known: %s)"
                      % " ".join(sorted(check.KNOWN_GROUPS)),
                      "TEST_MAPPING VelHooksConcurrentStressTest: in post-submit, where docs/android-build.md "
                      "gives postsubmit"],
         edits=[(MAPPING, '"postsubmit": [', '"post-submit": [')]),
    case("a suite in another group than the docs give it", "tests",
         differences=["TEST_MAPPING VelHooksSmokeTest: in postsubmit presubmit, where docs/android-build.md "
                      "gives presubmit"],
         edits=[(MAPPING, '  "postsubmit": [\n', '  "postsubmit": [\n    {\n      "name": "VelHooksSmokeTest"\n    },\n')]),
    case("an unknown field of a test entry", "tests",
         differences=["TEST_MAPPING presubmit VelHooksSmokeTest: unknown field hosts"],
         edits=[(MAPPING, '      "name": "VelHooksSmokeTest"\n', '      "name": "VelHooksSmokeTest",\n      "hosts": true\n')]),
    case("a # comment in TEST_MAPPING", "tests",
         ["TEST_MAPPING:1: a # comment; the upload hook takes only whole-line // comments"],
         edits=[(MAPPING, "// The device tests", "# The device tests")]),
    case("a comment after other text in TEST_MAPPING", "tests",
         ["TEST_MAPPING:%d: a // comment after other text; the upload hook takes only whole-line // comments"
          % next(n for n, line in enumerate((check.ROOT / MAPPING).read_text().splitlines(), 1)
                 if '"VelHooksSmokeTest"' in line)],
         edits=[(MAPPING, '      "name": "VelHooksSmokeTest"\n', '      "name": "VelHooksSmokeTest" // the smoke test\n')]),
    # Only whole-line // comments; nothing else is stripped.
    case("a TEST_MAPPING with a block comment", "tests", ["TEST_MAPPING is not JSON with whole-line // comments"],
         edits=[(MAPPING, "// The device tests of libvelcodec2_hooks (Android.bp), as the tree's test mapping runs them.",
                 "/* The device tests of libvelcodec2_hooks */")]),
    case("a CMake suite in neither Android.bp nor the host-only list", "tests",
         differences=["CMake suite UnloadTest: in neither Android.bp (VelHooksUnloadTest) nor "
                      "androidbuild/host-only-tests.txt",
                      "CMake folder tests/unload: none of its suites is in Android.bp or androidbuild/host-only-tests.txt"],
         edits=[(HOST_ONLY, "\nUnloadTest: ", "\n# UnloadTest: ")]),
    case("a host-only entry without its reason", "tests", ["'UnloadTest:' gives no reason after a colon"],
         edits=[(HOST_ONLY, "\nUnloadTest: opens", "\nUnloadTest:\n# opens")]),
    case("a host-only entry that Android.bp builds", "tests",
         differences=["androidbuild/host-only-tests.txt SmokeTest: listed as host-only, but Android.bp builds it"],
         edits=[(HOST_ONLY, "\nUnloadTest: ", "\nSmokeTest: said to need the host\nUnloadTest: ")]),
    # A warning only Soong's flags turn on for the tests (-Wimplicit-fallthrough).
    case("a test source that warns with its module's flags", "test-flags", ["-Wimplicit-fallthrough"],
         differences=["VelHooksSmokeTest tests/SmokeTest.cpp: failed"],
         edits=[("tests/SmokeTest.cpp", "}  // namespace vel::test\n",
                 "}  // namespace vel::test\n\nint VelFallThrough(int v) {\n    switch (v) {\n        case 0:\n"
                 "            ++v;\n        case 1:\n            return v;\n        default:\n            return 0;\n    }\n}\n")]),
    # Flags the device compiler or linker refuses, where a host compile would drop or accept them.
    case("a flag the device compiler does not know", "test-flags", ["unknown argument: '-mno-such-option'"],
         differences=["VelHooksSmokeTest tests/SmokeTest.cpp: failed"],
         edits=[(SMOKE, '    srcs: ["tests/SmokeTest.cpp"],\n', '    srcs: ["tests/SmokeTest.cpp"],\n    cflags: ["-mno-such-option"],\n')]),
    case("a linker flag the device link refuses", "test-link", ["unknown -z value: nosuchvalue"],
         differences=["VelHooksSmokeTest: failed"],
         edits=[(SMOKE, '    srcs: ["tests/SmokeTest.cpp"],\n', '    srcs: ["tests/SmokeTest.cpp"],\n    ldflags: ["-Wl,-z,nosuchvalue"],\n')]),
    # What Soong accepts but CMake builds differently.
    case("a source left out of Android.bp", "compare", differences=["source perf/SessionPolicy.cpp: only in CMake"],
         edits=[(SOURCES, '        "perf/SessionPolicy.cpp",\n', "")]),
    case("a source only Android.bp builds", "compare", differences=["source perf/Extra.cpp: only in Android.bp"],
         edits=[(SOURCES, '        "perf/VelPerfController.cpp",\n',
                 '        "perf/VelPerfController.cpp",\n        "perf/Extra.cpp",\n')],
         duplicate=[("perf/SessionPolicy.cpp", "perf/Extra.cpp")]),
    case("an include path at the module's root", "compare", differences=["include directory .: only in Android.bp"],
         edits=[(LIBRARY, "    include_build_directory: false,\n", "")]),
    case("a private include directory only CMake has", "compare",
         differences=["include directory perf: only in CMake"],
         edits=[(LIBRARY, '    local_include_dirs: ["perf"],\n', "")]),
    case("another version script", "compare",
         differences=["version script: exports/vendor.map in Android.bp, exports/libvelcodec2_hooks.map in CMake"],
         edits=[(LIBRARY, '"exports/libvelcodec2_hooks.map"', '"exports/vendor.map"')],
         duplicate=[("exports/libvelcodec2_hooks.map", "exports/vendor.map")]),
    case("a library only CMake links", "compare", differences=["shared library libvelcodec2_base: only in CMake"],
         edits=[(LIBRARY, '        "libvelcodec2_base",\n', "")]),
    case("the C++ runtime left out", "compare",
         differences=["shared library libc++: every vendor module links it, Android.bp does not"],
         edits=[(LIBRARY, "    rtti: true,\n", '    rtti: true,\n    stl: "none",\n')]),
    case("the C runtime left out", "compare",
         differences=["shared library %s: every vendor module links it, Android.bp does not" % name
                      for name in ("libc", "libdl", "libm")],
         edits=[(LIBRARY, "    rtti: true,\n", "    rtti: true,\n    system_shared_libs: [],\n")]),
    case("a flag only Android.bp passes", "compare", differences=["flag -DVEL_VENDOR_ONLY: only in Android.bp"],
         edits=[(LIBRARY, '        "-fvisibility=hidden",\n', '        "-fvisibility=hidden",\n        "-DVEL_VENDOR_ONLY",\n')]),
    case("a warning flag only CMake passes", "compare", differences=["flag -Wshadow: only in CMake"],
         edits=[("CMakeLists.txt", "set(VEL_WARNING_FLAGS -Wall -Wextra -Werror)",
                 "set(VEL_WARNING_FLAGS -Wall -Wextra -Werror -Wshadow)")]),
    case("-Werror only in CMake", "compare", differences=["flag -Werror: only in CMake"],
         edits=[(LIBRARY, '        "-Werror",\n', "")]),
    case("exceptions left at the vendor default", "compare",
         differences=["exceptions: off in Android.bp, on in CMake"],
         edits=[(LIBRARY, '        "-fexceptions",\n', "")]),
    # The vendor default without RTTI: the builds disagree, and the library loses the typeinfo
    # symbols the list names (the device link already refuses the version script naming them).
    case("RTTI off: the builds disagree", "compare", differences=["rtti: off in Android.bp, on in CMake"],
         edits=[(LIBRARY, "    rtti: true,", "    rtti: false,")]),
    case("RTTI off: the library loses its typeinfo", "exports", ["symbol not defined"], differences=TYPEINFO,
         edits=[(LIBRARY, "    rtti: true,", "    rtti: false,")]),
    # The device link refuses a version script naming a symbol the library does not define, where
    # the host's default link lets it pass.
    case("a version script naming a symbol that is not there", "exports", ["symbol not defined"],
         differences=["- vtable for vel::VelMissingObserver"],
         edits=[("exports/libvelcodec2_hooks.map", '      "vtable for vel::VelDefaultCompObserver";\n',
                 '      "vtable for vel::VelDefaultCompObserver";\n      "vtable for vel::VelMissingObserver";\n')]),
    # The list itself is checked against what the library built with Soong's flags exports.
    case("a symbol the list leaves out", "exports", ["CheckExports: the exported symbols"],
         differences=["+ typeinfo name for vel::VelComponentObserver"],
         edits=[("exports/libvelcodec2_hooks.symbols", "typeinfo name for vel::VelComponentObserver\n", "")]),
]

STAGES = {"bpfmt": ("bpfmt",), "soong": (), "compare": ("compare",), "tests": ("tests",), "exports": ("exports",),
          "test-flags": ("test-flags",), "test-link": ("test-link",)}


def break_copy(folder, broken):
    """Applies the case to the copy; a text that is no longer there is an error of the case."""
    for name, text, replacement in broken.edits:
        name, _, module = name.partition("@")
        path = folder / name
        content = path.read_text()
        start, end = 0, len(content)
        if module:
            found = re.search(r'^\w+ \{\n    name: "%s",\n.*?^\}\n' % re.escape(module), content, re.M | re.S)
            if not found:
                raise ValueError("no module %s in %s" % (module, name))
            start, end = found.span()
        if content.count(text, start, end) != 1:
            raise ValueError("%r is not once in %s" % (text, name + ("@" + module if module else "")))
        at = content.index(text, start, end)
        path.write_text(content[:at] + replacement + content[at + len(text):])
    for name in broken.remove:
        (folder / name).unlink()
    for name, new_name in broken.duplicate:
        shutil.copyfile(folder / name, folder / new_name)


def run_case(build, soong_binary, broken):
    """None when the case is refused as expected, else what went wrong."""
    if build.exists():
        shutil.rmtree(build)
    check.make_tree(build / "tree", check.ROOT, soong_binary, copy_project=True)
    project = build / "tree" / check.MODULE_DIR
    try:
        break_copy(project, broken)
    except ValueError as error:
        return "the case no longer applies: %s" % error
    try:
        check.check(project, build, soong_binary, stages=STAGES[broken.stage])
    except check.CheckFailed as failure:
        if failure.stage != broken.stage:
            return "refused by %s instead of %s:\n%s" % (failure.stage, broken.stage, failure.message)
        if broken.differences is not None and sorted(failure.differences) != sorted(broken.differences):
            return "found %s instead of %s:\n%s" % (failure.differences, broken.differences, failure.message)
        missing = [text for text in broken.expect if text not in failure.message]
        if missing:
            return "refused without %s in:\n%s" % (", ".join(repr(t) for t in missing), failure.message)
        return None
    return "accepted"


def run_cases(build, soong_binary):
    failures = 0
    for broken in CASES:
        problem = run_case(build / "case", soong_binary, broken)
        if problem:
            failures += 1
            print("self-test FAILED: %s: %s" % (broken.name, problem), file=sys.stderr)
        else:
            print("self-test: %s: refused by %s" % (broken.name, broken.stage))
    if failures:
        print("self-test: %d broken copies were not refused as expected" % failures, file=sys.stderr)
        return 1
    return 0
