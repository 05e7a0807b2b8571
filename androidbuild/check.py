#!/usr/bin/env python3
"""Has Soong read Android.bp in a minimal vendor tree and checks what it reports against CMake.

usage: check.py [--build-dir DIR] [--self-test]

Stages, in order (Soong always runs); the first that fails ends the check with its own message:
  bpfmt    every Android.bp of the project is formatted as bpfmt formats it
  soong    Soong, built here from Debian's sources, analyses the module in a vendor tree
  compare  Soong's output and CMake's file API agree on the sources, the project's include
           directories, the version script, the shared libraries and the project's own flags
  tests    every test, stand-in and fuzz module has the sources of its CMake target; every CMake
           test suite is a cc_test or listed with its reason in androidbuild/host-only-tests.txt;
           TEST_MAPPING names only cc_test modules, and every cc_test is in it or listed
  exports  the library compiled and linked with the flags Soong gives the module (less those that
           only make sense for the device) exports exactly exports/libvelcodec2_hooks.symbols
  test-flags  each cc_test's and fuzz target's sources pass clang's front end (-fsyntax-only)
           warning-free with libc++ and the flags Soong gives that module (less those that only
           make sense for the device)

--self-test runs the broken copies of androidbuild/selftest.py instead: each must be refused by
the stage it breaks, with the message it expects.
"""
import argparse
from concurrent.futures import ThreadPoolExecutor
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

PROG = "androidbuild/check.py"
ROOT = Path(__file__).resolve().parent.parent
# The report file's lines wrap at this width, long lists of flags included.
REPORT_WIDTH = 100
HERE = ROOT / "androidbuild"

MODULE = "libvelcodec2_hooks"
CMAKE_TARGET = "velcodec2_hooks"
# Where the project sits in the vendor tree.
MODULE_DIR = "vendor/vel/velcodec2_hooks"
# The vendor module beside it with nothing of its own but these flags (reference/Android.bp).
REFERENCE = "libvel_reference"
REFERENCE_DIR = "vendor/vel/reference"
REFERENCE_OWN_FLAGS = ["-Werror"]
SOONG_SOURCES = Path("/usr/share/gocode/src/android/soong/cmd/soong_build")
GOPATH_SYSTEM = "/usr/share/gocode"

# Compiler options that are the compiler's default when absent, as (feature, on, off). Both builds
# are compared on the last of each pair they pass, not on the flags themselves.
TOGGLES = [("exceptions", "-fexceptions", "-fno-exceptions"), ("rtti", "-frtti", "-fno-rtti")]

# Soong's flags that only make sense when compiling for the device; a host build of the library
# with the module's flags leaves them out and uses its own. Options taking the next argument, and
# prefixes of options written in one piece.
TARGET_ONLY_WITH_ARGUMENT = {
    "-target": "the device triple",
    "-isystem": "the device's system headers",
    "--sysroot": "the device's sysroot",
}
TARGET_ONLY_PREFIXES = {
    "--target=": "the device triple",
    "--sysroot=": "the device's sysroot",
    "-B": "the device toolchain's binaries",
    "-m": "AArch64 code generation",
    "-nostdlibinc": "the device's C library headers instead of the host's",
    "-I": "include directories: CMake passes its own, compared with Soong's",
}

# Soong's link flags that only make sense for the device link; CMake passes its own output,
# soname and version script (the last compared with Soong's).
TARGET_ONLY_LINK_PREFIXES = {
    "-nostdlib": "the device link names the crt objects and the runtime libraries itself",
    "-shared": "CMake's own",
    "-Wl,-soname,": "CMake's own",
    "-Wl,--version-script": "CMake's own",
    "-Wl,--pack-dyn-relocs=": "relocation packing for Android's loader",
    "-Wl,--use-android-relr-tags": "relocation packing for Android's loader",
}

# The device tests: cc_test VelHooks<name> is the CMake test executable <name>.
TEST_PREFIX = "VelHooks"
# The other modules of Android.bp and the CMake targets built from the same sources.
CMAKE_TARGET_OF = {
    "libvelcodec2_base_standin": "velcodec2_base",
    "liblog_standin": "hostlog",
    "libvelperf_recorder": "velperf_recorder",
    "libvelperf_client_full": "velperf_client_full",
    "libvelperf_client_no_lock_acq": "velperf_client_no_lock_acq",
    "libvelperf_client_no_lock_rel": "velperf_client_no_lock_rel",
    "libvelperf_client_no_hint": "velperf_client_no_hint",
    "libvelperf_client_unresolved": "velperf_client_unresolved",
    "libvelperf_client_lockprobe": "velperf_client_lockprobe",
    "libvel_slot_caller": "vel_slot_caller",
    "velcodec2_hooks_session_sequence_fuzzer": "session_sequence_fuzzer",
}
HOST_ONLY_LIST = "androidbuild/host-only-tests.txt"
# What only the device's toolchain and headers know, in the test and fuzz modules' flags.
TEST_TARGET_ONLY = {
    "-fno-experimental-new-pass-manager": "a choice of the device's older clang; Debian's has only the new pass manager",
}
# The device compile of the tests: the cross sysroot Debian ships (package libc6-dev-arm64-cross),
# the C++ library's headers, and the API level the device's platform headers give.
CROSS_TRIPLE = "aarch64-linux-gnu"
CROSS_SYSROOT = Path("/usr/aarch64-linux-gnu")
LIBCXX_HEADERS = Path("/usr/include/c++/v1")
DEVICE_API = 30

# The suites a module of the test mapping must be in (AOSP's test mapping runs only these), and the
# suites known to the project.
MAPPED_SUITES = ("general-tests", "device-tests")
KNOWN_SUITES = set(MAPPED_SUITES) | {"vts", "cts"}
# TEST_MAPPING's groups the test mapping runs, and the fields of a test entry.
KNOWN_GROUPS = {"presubmit", "presubmit-large", "postsubmit", "mainline-presubmit", "mainline-postsubmit",
                "hwasan-presubmit", "hwasan-postsubmit", "imports"}
ENTRY_KEYS = {"name", "options", "host", "file_patterns", "keywords"}
# The page whose table gives each cc_test its groups.
GROUPS_PAGE = "docs/android-build.md"
# The paths of the client variants a test names, and the folders its quoted includes come from.
STANDIN_PATHS = "tests/support/StandInPaths.h"
INCLUDE_FOLDERS = ["tests/support", "fuzzers", "include", "platform", "hoststubs/perfclient", "hoststubs/base",
                   "hoststubs/log"]

ANSI = re.compile(r"\x1b\[[0-9;]*m")


class CheckFailed(Exception):
    """A stage refused; differences holds the compare stage's findings or the symbols the export
    check found missing (-) or unexpected (+), one line each."""

    def __init__(self, stage, message, differences=()):
        super().__init__("%s: %s" % (stage, message))
        self.stage = stage
        self.message = message
        self.differences = list(differences)


def run(command, stage, cwd=None, env=None, input=None):
    """Runs command; its output when it succeeds, CheckFailed(stage, output) when it does not."""
    try:
        proc = subprocess.run([str(part) for part in command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL)
    except FileNotFoundError:
        raise CheckFailed(stage, "%s not found; .ci/steps/70-android-bp.sh installs what the check needs"
                          % command[0]) from None
    output = ANSI.sub("", proc.stdout)
    if proc.returncode != 0:
        raise CheckFailed(stage, "%s exited with %d:\n%s" % (Path(str(command[0])).name, proc.returncode,
                                                             output.rstrip()))
    return output


# ---------------------------------------------------------------------------------------------
# bpfmt

def check_format(project):
    """bpfmt exits 0 even when the file differs from its formatting, so any output is a failure."""
    found = []
    for folder, subfolders, names in os.walk(project):
        if Path(folder) == project:
            # Build folders may hold trees that link back here.
            subfolders[:] = [n for n in subfolders if n != ".git" and not n.startswith("build")]
        found += [Path(folder) / n for n in names if n == "Android.bp"]
    for bp in sorted(found):
        diff = run(["bpfmt", "-d", bp], "bpfmt")
        if diff.strip():
            raise CheckFailed("bpfmt", "%s is not formatted as bpfmt formats it:\n%s"
                              % (bp.relative_to(project), diff.rstrip()))


# ---------------------------------------------------------------------------------------------
# Soong

def build_soong(build):
    """Debian's packaged soong_build knows no cc modules; the same main package with the module
    packages imported does. Go's cache under the build folder makes a rebuild a relink."""
    gopath = build / "go"
    package = gopath / "src" / "vel_soong_build"
    package.mkdir(parents=True, exist_ok=True)
    wanted = {path.name: path for path in SOONG_SOURCES.glob("*.go") if not path.name.endswith("_test.go")}
    if "main.go" not in wanted:
        raise CheckFailed("soong", "no soong_build sources in %s (package golang-android-soong-dev)" % SOONG_SOURCES)
    wanted["soong_modules.go"] = HERE / "soong_modules.go"
    for stale in package.glob("*.go"):
        if stale.name not in wanted:
            stale.unlink()
    for name, source in wanted.items():
        target = package / name
        if not target.exists() or target.read_bytes() != source.read_bytes():
            shutil.copyfile(source, target)
    binary = build / "bin" / "soong_build"
    env = dict(os.environ, GOPATH="%s:%s" % (gopath, GOPATH_SYSTEM), GO111MODULE="off", GOPROXY="off",
               GOFLAGS="", GOCACHE=str(build / "go-cache"))
    run(["go", "build", "-o", binary, package.name], "soong", cwd=package, env=env)
    return binary


def make_tree(tree, project, soong_binary, copy_project):
    """A vendor tree holding only what the module needs: an empty root Android.bp, the platform
    stubs, the project as a vendor folder (a link, or a copy the self-test may break) and the
    device configuration."""
    if tree.is_symlink() or tree.is_file():
        tree.unlink()
    elif tree.exists():
        shutil.rmtree(tree)
    bootstrap = tree / "out" / "soong" / ".bootstrap" / "bin"
    bootstrap.mkdir(parents=True)
    # Soong insists on running from inside its build folder.
    (bootstrap / "soong_build").symlink_to(soong_binary)
    (tree / "Android.bp").write_text("")
    (tree / "stubs").symlink_to(HERE / "stubs")
    module = tree / MODULE_DIR
    module.parent.mkdir(parents=True)
    (tree / REFERENCE_DIR).symlink_to(HERE / "reference")
    if copy_project:
        top = str(project)
        shutil.copytree(project, module, symlinks=True, ignore=lambda folder, names: [
            n for n in names if folder == top and (n == ".git" or n.startswith("build"))])
    else:
        module.symlink_to(project)
    shutil.copyfile(HERE / "soong.variables", tree / "out" / "soong" / "soong.variables")
    # As inside a full build, Soong then writes its Android.mk: module classes, suites, test data.
    (tree / "out" / "soong" / ".soong.in_make").write_text("")
    (tree / "out" / "soong" / "module-list").write_text(
        "".join("%s\n" % bp for bp in ["Android.bp", "stubs/Android.bp", REFERENCE_DIR + "/Android.bp", MODULE_DIR + "/Android.bp"]))


def run_soong(tree):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tree),
           "SOONG_COLLECT_CC_DEPS": "1"}
    run(["out/soong/.bootstrap/bin/soong_build", "-l", "out/soong/module-list", "-b", "out/soong", "-n", "out",
         "-o", "out/soong/build.ninja", "Android.bp"], "soong", cwd=tree, env=env)


def ninja(tree, *args):
    return run(["ninja", "-f", "out/soong/build.ninja"] + list(args), "soong", cwd=tree)


def link_command(tree, module):
    """The command that links module's vendor variant, as ninja itself expands it."""
    pattern = re.compile(r"^(out/soong/\.intermediates/.*/%s/android_vendor[^/]*_shared/unstripped/%s\.so):"
                         % (re.escape(module), re.escape(module)), re.M)
    targets = pattern.findall(ninja(tree, "-t", "targets", "all"))
    if len(targets) != 1:
        raise CheckFailed("soong", "expected one vendor link of %s in build.ninja, found %d" % (module, len(targets)))
    return shlex.split(ninja(tree, "-t", "commands", "-s", targets[0]).strip())


def linker_arguments(command):
    """Arguments the compiler driver passes to the linker: -Wl,a,b as a and b; -Xlinker a as a."""
    out = []
    args = iter(command)
    for arg in args:
        if arg.startswith("-Wl,"):
            out += arg[4:].split(",")
        elif arg == "-Xlinker":
            out.append(next(args, ""))
    return out


def version_script(command):
    args = linker_arguments(command)
    for i, arg in enumerate(args):
        if arg.startswith("--version-script="):
            return arg.split("=", 1)[1]
        if arg == "--version-script" and i + 1 < len(args):
            return args[i + 1]
    return None


def shared_libraries(command):
    """Names (libfoo) of the shared libraries a link command names, as files or as -lfoo."""
    names = set()
    args = iter(command)
    for arg in args:
        if arg == "-o":
            next(args, None)
        elif arg.startswith("-l") and len(arg) > 2:
            names.add("lib" + arg[2:])
        elif not arg.startswith("-") and arg.endswith(".so"):
            names.add(Path(arg).name[:-3])
    return names


def flag_list(parameters):
    return list(parameters.get("flag", []))


def local_flags(info):
    """The module-level C++ flags Soong reports: the module's own and those Soong puts beside them."""
    return flag_list(info.get("local_common_flags", {})) + flag_list(info.get("local_c_flags", {})) + \
        flag_list(info.get("local_cpp_flags", {}))


def soong_inserted(reference_flags):
    """The reference module's local flags less its own: those Soong puts beside a module's flags."""
    flags = list(reference_flags)
    for own in REFERENCE_OWN_FLAGS:
        if own in flags:
            flags.remove(own)
    return flags


def global_flags(info):
    return flag_list(info.get("global_common_flags", {})) + flag_list(info.get("global_c_flags", {})) + \
        flag_list(info.get("global_cpp_flags", {}))


def library_compile(tree, sources):
    """The library's compile arguments as ninja runs them: the compile database leaves out the
    flags Soong puts after a module's own (its no-override warnings). Every source must get the same."""
    commands = object_commands(tree, MODULE, stage="soong")
    missing = sorted(set(sources) - set(commands))
    if missing:
        raise CheckFailed("soong", "build.ninja has no compile of %s" % ", ".join(missing))
    if len({tuple(args) for args in commands.values()}) != 1:
        raise CheckFailed("soong", "the sources of %s are compiled with different flags" % MODULE)
    return commands[sources[0]]


def soong_description(tree):
    """What Soong reports about the module, with paths relative to the project."""
    deps = json.loads((tree / "out/soong/module_bp_cc_deps.json").read_text())["modules"]
    for name in (MODULE, REFERENCE):
        if name not in deps:
            raise CheckFailed("soong", "module_bp_cc_deps.json has no %s" % name)
    info, reference = deps[MODULE], deps[REFERENCE]
    prefix = MODULE_DIR + "/"

    def relative(path):
        return path[len(prefix):] if path.startswith(prefix) else "." if path == MODULE_DIR else "<tree>/" + path

    link = link_command(tree, MODULE)
    reference_link = link_command(tree, REFERENCE)
    script = version_script(link)
    return {
        "sources": {relative(src) for src in info.get("srcs", [])},
        "includes": {relative(path) for path in info.get("local_common_flags", {}).get("header_search_path", [])},
        "version_script": relative(script) if script else None,
        "libraries": shared_libraries(link),
        "every_module_links": shared_libraries(reference_link),
        "local_flags": local_flags(info),
        "reference_local_flags": soong_inserted(local_flags(reference)),
        "every_module_gets": global_flags(info) + soong_inserted(local_flags(reference)),
        "global_flags": global_flags(info),
        "compile": library_compile(tree, info.get("srcs", [])),
        "link": link,
    }


# ---------------------------------------------------------------------------------------------
# CMake

def cmake_configure(source, build, extra=(), stage="compare"):
    query = build / ".cmake/api/v1/query"
    query.mkdir(parents=True, exist_ok=True)
    for kind in ("codemodel-v2", "cache-v2"):
        (query / kind).touch()
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DVEL_BUILD_TESTS=OFF", "-DVEL_BUILD_TOOLS=OFF"] + list(extra), stage)


def cmake_reply(build):
    """The codemodel's target and the cache, as CMake's file API wrote them for the last configure."""
    reply = build / ".cmake/api/v1/reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    objects = {obj["kind"]: obj["jsonFile"] for obj in index["objects"]}
    codemodel = json.loads((reply / objects["codemodel"]).read_text())
    cache = {entry["name"]: entry["value"] for entry in
             json.loads((reply / objects["cache"]).read_text())["entries"]}
    targets = [t for t in codemodel["configurations"][0]["targets"] if t["name"] == CMAKE_TARGET]
    if len(targets) != 1:
        raise CheckFailed("compare", "CMake's codemodel has no target %s" % CMAKE_TARGET)
    target = json.loads((reply / targets[0]["jsonFile"]).read_text())
    return target, cache, Path(codemodel["paths"]["source"])


def cmake_description(build):
    target, cache, source = cmake_reply(build)
    groups = [group for group in target.get("compileGroups", []) if group["language"] == "CXX"]
    if len(groups) != 1:
        raise CheckFailed("compare", "%s has %d C++ compile groups; the check reads one" % (CMAKE_TARGET, len(groups)))
    group = groups[0]
    graph = target["backtraceGraph"]

    def command_of(backtrace):
        node = graph["nodes"][backtrace] if backtrace is not None else {}
        return graph["commands"][node["command"]] if "command" in node else None

    def relative(path):
        path = Path(path)
        if not path.is_absolute():
            return path.as_posix()
        try:
            return path.relative_to(source).as_posix() or "."
        except ValueError:
            return str(path)

    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    language_wide = shlex.split(cache.get("CMAKE_CXX_FLAGS", "")) + \
        shlex.split(cache.get("CMAKE_CXX_FLAGS_" + build_type.upper(), "") if build_type else "")
    fragments = [arg for fragment in group.get("compileCommandFragments", []) for arg in shlex.split(fragment["fragment"])]
    # CMake defines <target>_EXPORTS in every shared library's objects for export macros; the
    # project uses none.
    defines = ["-D" + d["define"] for d in group.get("defines", []) if d["define"] != CMAKE_TARGET + "_EXPORTS"]
    link_fragments = target.get("link", {}).get("commandFragments", [])
    link_flags = [arg for f in link_fragments if f["role"] == "flags" for arg in shlex.split(f["fragment"])]
    libraries = [arg for f in link_fragments if f["role"] == "libraries" for arg in shlex.split(f["fragment"])]
    script = version_script(link_flags)
    return {
        "sources": {relative(s["path"]) for s in target["sources"] if "compileGroupIndex" in s},
        # Folders that come with a linked library are that library's (here the host stand-ins').
        "includes": {relative(i["path"]) for i in group.get("includes", [])
                     if command_of(i.get("backtrace")) != "target_link_libraries"},
        "version_script": relative(script) if script else None,
        "libraries": shared_libraries(libraries),
        "own_flags": [arg for arg in fragments if arg not in language_wide] + defines,
        "compile": language_wide + fragments,
        "nm": cache.get("CMAKE_NM") or "nm",
        "library_file": build / target["nameOnDisk"] if "nameOnDisk" in target else None,
    }


# ---------------------------------------------------------------------------------------------
# compare

def effective(flags, on, off):
    """True when the compiler ends up with the feature on (the default for these options)."""
    state = True
    for flag in flags:
        if flag == on:
            state = True
        elif flag == off:
            state = False
    return state


def compare(soong, cmake):
    """Every disagreement between the two descriptions, one line each, by name."""
    problems = []

    def sets(what, in_bp, in_cmake):
        problems.extend("%s %s: only in Android.bp" % (what, name) for name in sorted(in_bp - in_cmake))
        problems.extend("%s %s: only in CMake" % (what, name) for name in sorted(in_cmake - in_bp))

    sets("source", soong["sources"], cmake["sources"])
    sets("include directory", soong["includes"], cmake["includes"])
    if soong["version_script"] != cmake["version_script"]:
        problems.append("version script: %s in Android.bp, %s in CMake" % (soong["version_script"], cmake["version_script"]))
    # What Soong links into every vendor module (the C and C++ runtime) is no library of the
    # module's; CMake names some of it (libdl) because the host needs it named.
    runtime = soong["every_module_links"]
    sets("shared library", soong["libraries"] - runtime, cmake["libraries"] - runtime)
    # A module that drops part of it (stl: "none", system_shared_libs: []) still passes Soong, but
    # the device link leaves the library's C++ or C runtime references undefined.
    problems.extend("shared library %s: every vendor module links it, Android.bp does not" % name
                    for name in sorted(runtime - soong["libraries"]))

    toggle_flags = {flag for _, on, off in TOGGLES for flag in (on, off)}
    for feature, on, off in TOGGLES:
        in_bp, in_cmake = effective(soong["compile"], on, off), effective(cmake["compile"], on, off)
        if in_bp != in_cmake:
            problems.append("%s: %s in Android.bp, %s in CMake" % (feature, "on" if in_bp else "off", "on" if in_cmake else "off"))
    # The module's own flags are those Soong does not give the reference module as well. A flag
    # CMake passes that Soong gives every module anyway (-fPIC, -Wall) is no difference.
    soong_default = set(soong["every_module_gets"])
    own_bp = set(soong["local_flags"]) - set(soong["reference_local_flags"]) - toggle_flags
    own_cmake = set(cmake["own_flags"]) - toggle_flags
    problems.extend("flag %s: only in Android.bp" % flag for flag in sorted(own_bp - own_cmake))
    problems.extend("flag %s: only in CMake" % flag for flag in sorted(own_cmake - own_bp - soong_default))
    return problems


# ---------------------------------------------------------------------------------------------
# tests

def android_mk_modules(tree):
    """What Soong's Android.mk says of each module: {name: {variable: value}}, the first block of
    each name (the device variant comes first)."""
    modules = {}
    block = {}
    for line in (tree / "out/soong/Android.mk").read_text().splitlines():
        if line.startswith("include $(CLEAR_VARS)"):
            block = {}
        match = re.match(r"^(LOCAL_[A-Z_]+) :?= ?(.*)$", line)
        if match:
            block[match.group(1)] = match.group(2).strip()
            if match.group(1) == "LOCAL_MODULE":
                modules.setdefault(match.group(2).strip(), block)
    return modules


def soong_modules(tree):
    """The project's modules other than the library: {name: {"sources", "class", "suites", "data"}}."""
    deps = json.loads((tree / "out/soong/module_bp_cc_deps.json").read_text())["modules"]
    mk = android_mk_modules(tree)
    prefix = MODULE_DIR + "/"
    # Definitions Soong puts beside every vendor module's own (modules under vendor/).
    inserted = set(soong_inserted(local_flags(deps[REFERENCE]))) if REFERENCE in deps else set()
    found = {}
    for name, info in deps.items():
        sources = info.get("srcs", [])
        if name == MODULE or not sources or not all(src.startswith(prefix) for src in sources):
            continue
        block = mk.get(name, {})
        found[name] = {
            "sources": {src[len(prefix):] for src in sources},
            "defines": sorted({flag for flag in flag_list(info.get("local_common_flags", {}))
                               + flag_list(info.get("local_c_flags", {})) if flag.startswith("-D") and flag not in inserted}),
            "class": "test" if block.get("LOCAL_MODULE_CLASS") == "NATIVE_TESTS"
            else "fuzz" if block.get("LOCAL_IS_FUZZ_TARGET") == "true" else "library",
            "suites": block.get("LOCAL_COMPATIBILITY_SUITE", "").split(),
            "data": [entry.rsplit(":", 1)[-1] for entry in block.get("LOCAL_TEST_DATA", "").split()],
            "shared_libs": [vendor_name(lib) for lib in block.get("LOCAL_SHARED_LIBRARIES", "").split()],
            "static_libs": [vendor_name(lib) for lib in block.get("LOCAL_STATIC_LIBRARIES", "").split()],
        }
    return found


def vendor_name(library):
    """A library's module name as Android.mk names its vendor variant (liblog.vendor)."""
    return library[:-len(".vendor")] if library.endswith(".vendor") else library


def cmake_targets(build):
    """Every target of the last configure: {name: {"type", "folder", "sources", "defines"}}."""
    reply = build / ".cmake/api/v1/reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    objects = {obj["kind"]: obj["jsonFile"] for obj in index["objects"]}
    codemodel = json.loads((reply / objects["codemodel"]).read_text())
    source = Path(codemodel["paths"]["source"])
    targets = {}
    for entry in codemodel["configurations"][0]["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())

        def relative(path):
            path = Path(path)
            return (path.relative_to(source) if path.is_absolute() else path).as_posix()

        defines = {"-D" + d["define"] for group in target.get("compileGroups", []) for d in group.get("defines", [])}
        targets[target["name"]] = {
            "type": target["type"],
            "folder": target["paths"]["source"],
            # Generated sources (the trace schema's protobuf code) are the build's, not the project's.
            "sources": {relative(s["path"]) for s in target.get("sources", [])
                        if "compileGroupIndex" in s and not s.get("isGenerated")},
            "defines": sorted(d for d in defines if d.split("=")[0] != "-D%s_EXPORTS" % target["name"]),
        }
    return targets


def read_host_only(project):
    """The list of suites left out on purpose: {name: reason}; a line without a reason is an error."""
    path = project / HOST_ONLY_LIST
    if not path.exists():
        raise CheckFailed("tests", "%s is missing" % HOST_ONLY_LIST)
    entries = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        name, _, reason = line.partition(":")
        if not reason.strip():
            raise CheckFailed("tests", "%s:%d: %r gives no reason after a colon" % (HOST_ONLY_LIST, number, line))
        entries[name.strip()] = reason.strip()
    return entries


def comment_at(line):
    """Where a comment (// or #) starts in a line of JSON outside a string, or None."""
    in_string = escaped = False
    for i, char in enumerate(line):
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char == "#" or line.startswith("//", i):
            return i
    return None


def read_test_mapping(project):
    """{group: [test entries]} of the project's TEST_MAPPING, read as the upload hook reads it:
    JSON whose only comments are whole lines starting with //."""
    path = project / "TEST_MAPPING"
    if not path.exists():
        raise CheckFailed("tests", "TEST_MAPPING is missing")
    kept = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.lstrip().startswith("//"):
            kept.append("")
            continue
        at = comment_at(line)
        if at is not None:
            what = "a # comment" if line[at] == "#" else "a // comment after other text"
            raise CheckFailed("tests", "TEST_MAPPING:%d: %s; the upload hook takes only whole-line // comments"
                              % (number, what))
        kept.append(line)
    try:
        mapping = json.loads("\n".join(kept))
    except json.JSONDecodeError as error:
        raise CheckFailed("tests", "TEST_MAPPING is not JSON with whole-line // comments: %s" % error) from None
    if not isinstance(mapping, dict):
        raise CheckFailed("tests", "TEST_MAPPING is not a JSON object of groups")
    groups = {}
    for group, tests in mapping.items():
        if group == "imports":
            continue
        if not isinstance(tests, list) or not all(isinstance(t, dict) and isinstance(t.get("name"), str) for t in tests):
            raise CheckFailed("tests", "TEST_MAPPING: group %s is not a list of tests with a name each" % group)
        groups[group] = tests
    return groups


def documented_groups(project):
    """{cc_test: set of groups} from the table of TEST_MAPPING groups in docs/android-build.md: the
    rows after the header naming `TEST_MAPPING` groups, each module and group in backquotes."""
    path = project / GROUPS_PAGE
    rows, in_table = {}, False
    for line in path.read_text().splitlines() if path.exists() else ():
        if line.startswith("| `cc_test`") and "`TEST_MAPPING` groups" in line:
            in_table = True
        elif in_table and line.startswith("|---"):
            continue
        elif in_table and line.startswith("|"):
            cells = line.strip("|").split("|")
            if len(cells) >= 2:
                for name in re.findall(r"`([^`]+)`", cells[0]):
                    rows.setdefault(name, set()).update(re.findall(r"`([^`]+)`", cells[1]))
        elif in_table:
            break
    if not rows:
        raise CheckFailed("tests", "%s has no table of the cc_test modules and their `TEST_MAPPING` groups"
                          % GROUPS_PAGE)
    return rows


def mapping_problems(project, mapping, tests):
    """The groups and entries of TEST_MAPPING against the known groups, the cc_test modules and the
    groups the docs give each."""
    problems = []
    for group, entries in sorted(mapping.items()):
        if group not in KNOWN_GROUPS:
            problems.append("TEST_MAPPING group %s: no group the test mapping runs (known: %s)"
                            % (group, " ".join(sorted(KNOWN_GROUPS))))
        for entry in entries:
            for key in sorted(set(entry) - ENTRY_KEYS):
                problems.append("TEST_MAPPING %s %s: unknown field %s" % (group, entry["name"], key))
            if "host" in entry and not isinstance(entry["host"], bool):
                problems.append("TEST_MAPPING %s %s: host is not true or false" % (group, entry["name"]))
    documented = documented_groups(project)
    for name in sorted(set(documented) - tests):
        problems.append("%s: %s is in the table of TEST_MAPPING groups but no cc_test" % (GROUPS_PAGE, name))
    for name in sorted(tests & set(documented)):
        actual = {group for group, entries in mapping.items() if any(e["name"] == name for e in entries)}
        if actual and actual != documented[name]:  # in no group at all is reported once, above
            problems.append("TEST_MAPPING %s: in %s, where %s gives %s" % (
                name, " ".join(sorted(actual)) or "no group", GROUPS_PAGE, " ".join(sorted(documented[name]))))
    return problems


# ---------------------------------------------------------------------------------------------
# What a test or fuzz module loads at run time

def client_macros(project):
    """{macro: library file} of the client variants' paths the tests name (tests/support/StandInPaths.h)."""
    text = (project / STANDIN_PATHS).read_text()
    return dict(re.findall(r'^#define (VEL_CLIENT_\w+_PATH) .*BesideBinary\("([^"]+)"\)', text, re.M))


def included_files(project, source):
    """The source and the project's headers it includes with quotes, transitively."""
    seen, pending = [], [project / source]
    while pending:
        path = pending.pop()
        if path in seen or not path.is_file():
            continue
        seen.append(path)
        for header in re.findall(r'^\s*#\s*include\s+"([^"]+)"', path.read_text(errors="replace"), re.M):
            for folder in [path.parent] + [project / f for f in INCLUDE_FOLDERS]:
                if (folder / header).is_file():
                    pending.append((folder / header).resolve())
                    break
    return seen


def run_time_loads(project, sources):
    """{library file: the first source that names it} for the client variants that sources load by
    path beside the binary, through the path macros or BesideBinary("...") directly."""
    macros = client_macros(project)
    table = (project / STANDIN_PATHS).resolve()
    loads = {}
    for source in sorted(sources):
        for path in included_files(project, source):
            if path == table:
                continue
            text = path.read_text(errors="replace")
            named = [macros[m] for m in re.findall(r"\b(VEL_CLIENT_\w+_PATH)\b", text) if m in macros]
            named += re.findall(r'BesideBinary\("([^"]+\.so)"\)', text)
            for library in named:
                loads.setdefault(library, path.relative_to(project.resolve()).as_posix()
                                 if path.is_relative_to(project.resolve()) else str(path))
    return loads


def module_problems(project, modules):
    """Each cc_test's suites, runner and installed libraries, each fuzz target's data, by module and field."""
    problems = []
    libraries = {name for name, module in modules.items() if module["class"] == "library"}
    for name, module in sorted(modules.items()):
        if module["class"] not in ("test", "fuzz"):
            continue
        loads = run_time_loads(project, module["sources"])
        data = {Path(entry).name for entry in module["data"] if entry.endswith(".so")}
        linked = {lib + ".so" for lib in module["shared_libs"] if lib in libraries}
        if module["class"] == "fuzz":
            for library in sorted(set(loads) - data):
                problems.append("cc_fuzz %s data: lacks %s, which %s opens at run time" % (name, library, loads[library]))
            for library in sorted(data - set(loads)):
                why = ("it is in shared_libs, which Soong packages beside the fuzz target already" if library in linked
                       else "nothing in its sources opens it at run time")
                problems.append("cc_fuzz %s data: %s is not needed: %s" % (name, library, why))
            continue
        suites = module["suites"]
        if not suites:
            problems.append("cc_test %s test_suites: none; the test mapping runs only modules of %s"
                            % (name, " or ".join(MAPPED_SUITES)))
        for suite in sorted(set(suites) - KNOWN_SUITES):
            problems.append("cc_test %s test_suites: %s is no known suite (known: %s)"
                            % (name, suite, " ".join(sorted(KNOWN_SUITES))))
        if suites and not set(suites) & set(MAPPED_SUITES):
            problems.append("cc_test %s test_suites: in neither %s, which the test mapping needs"
                            % (name, " nor ".join(MAPPED_SUITES)))
        if "libgtest_isolated_main" not in module["static_libs"]:
            problems.append("cc_test %s isolated: not true; the controller is process-wide, so every TEST needs a "
                            "process of its own" % name)
        for library in sorted(set(loads) - data):
            problems.append("cc_test %s data_libs: lacks %s, which %s loads at run time"
                            % (name, library[:-len(".so")], loads[library]))
        for library in sorted(linked - data):
            problems.append("cc_test %s data_libs: lacks %s, which it links and finds beside itself"
                            % (name, library[:-len(".so")]))
    return problems


def compare_tests(project, modules, targets):
    """Every disagreement between Android.bp's test, stand-in and fuzz modules and CMake, by name."""
    problems = []
    left_out = read_host_only(project)
    tests = {name for name, module in modules.items() if module["class"] == "test"}

    def cmake_name(module):
        if module in CMAKE_TARGET_OF:
            return CMAKE_TARGET_OF[module]
        return module[len(TEST_PREFIX):] if module in tests and module.startswith(TEST_PREFIX) else None

    for name in sorted(modules):
        target = cmake_name(name)
        if target is None:
            problems.append("module %s: no CMake target to compare it with (a cc_test is %s<CMake test>)"
                            % (name, TEST_PREFIX))
            continue
        if target not in targets:
            problems.append("module %s: CMake has no target %s" % (name, target))
            continue
        in_bp, in_cmake = modules[name]["sources"], targets[target]["sources"]
        problems.extend("%s source %s: only in Android.bp" % (name, src) for src in sorted(in_bp - in_cmake))
        problems.extend("%s source %s: only in CMake" % (name, src) for src in sorted(in_cmake - in_bp))
        # The stand-ins' variants differ by their definitions alone; the tests' CMake definitions
        # are build-folder paths, which a device test finds beside itself instead.
        if modules[name]["class"] == "library" and modules[name]["defines"] != targets[target]["defines"]:
            problems.append("%s definitions: %s in Android.bp, %s in CMake" % (
                name, " ".join(modules[name]["defines"]) or "none", " ".join(targets[target]["defines"]) or "none"))

    covered = {cmake_name(name) for name in modules}
    suites = {name for name, t in targets.items() if t["type"] == "EXECUTABLE"
              and t["folder"].split("/")[0] in ("tests", "fuzzers")}
    for suite in sorted(suites - covered - set(left_out)):
        problems.append("CMake suite %s: in neither Android.bp (%s%s) nor %s" % (suite, TEST_PREFIX, suite, HOST_ONLY_LIST))
    folders = {t["folder"] for t in targets.values()}
    for folder in sorted(p.parent.relative_to(project).as_posix() for p in (project / "tests").glob("*/CMakeLists.txt")):
        in_bp = any(targets[cmake_name(n)]["folder"] == folder for n in modules if cmake_name(n) in targets)
        if not in_bp and folder not in left_out and not any(
                t["folder"] == folder and name in left_out for name, t in targets.items()):
            problems.append("CMake folder %s: none of its suites is in Android.bp or %s" % (folder, HOST_ONLY_LIST))

    mapping = read_test_mapping(project)
    mapped = set()
    for group, entries in sorted(mapping.items()):
        for name in (entry["name"] for entry in entries):
            if name not in tests:
                problems.append("TEST_MAPPING %s: %s is no cc_test of Android.bp" % (group, name))
            mapped.add(name)
    for name in sorted(tests - mapped - set(left_out)):
        problems.append("cc_test %s: in no TEST_MAPPING group and not in %s" % (name, HOST_ONLY_LIST))

    problems.extend(mapping_problems(project, mapping, tests - set(left_out)))
    problems.extend(module_problems(project, modules))

    for name, reason in sorted(left_out.items()):
        if name in tests:
            if name in mapped:
                problems.append("%s %s: listed as left out of TEST_MAPPING, which runs it" % (HOST_ONLY_LIST, name))
        elif "/" in name:
            if name not in folders and not (project / name / "CMakeLists.txt").exists():
                problems.append("%s %s: no such test folder" % (HOST_ONLY_LIST, name))
        elif name not in targets:
            problems.append("%s %s: no such CMake target" % (HOST_ONLY_LIST, name))
        elif name in covered:
            problems.append("%s %s: listed as host-only, but Android.bp builds it" % (HOST_ONLY_LIST, name))
    return problems


def check_tests(project, build, tree):
    """The tests stage; returns the project's test and fuzz modules for the test-flags stage."""
    modules = soong_modules(tree)
    cmake_configure(project, build, ["-DVEL_BUILD_TESTS=ON", "-DVEL_BUILD_TOOLS=ON", "-DVEL_BUILD_FUZZERS=ON",
                                     "-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_C_COMPILER=clang"], stage="tests")
    problems = compare_tests(project, modules, cmake_targets(build))
    if problems:
        raise CheckFailed("tests", "Android.bp, CMake and TEST_MAPPING describe the tests differently:\n  "
                          + "\n  ".join(problems), problems)
    return modules


# ---------------------------------------------------------------------------------------------
# test-flags

def object_commands(tree, module, stage="test-flags"):
    """{source: compile arguments} of the module's device variant, as ninja expands them, without
    the compiler, the source and the output files."""
    pattern = re.compile(r"^(out/soong/\.intermediates/%s/%s/android_vendor[^/]*/obj/%s/(.+)\.o):"
                         % (re.escape(MODULE_DIR), re.escape(module), re.escape(MODULE_DIR)), re.M)
    commands = {}
    for target, _ in pattern.findall(ninja(tree, "-t", "targets", "all")):
        args = shlex.split(ninja(tree, "-t", "commands", "-s", target).strip().splitlines()[-1])
        while args and "=" in args[0] and not args[0].startswith("-"):
            args.pop(0)  # the environment the rule sets (PWD=...)
        source = args[-1]
        kept = []
        rest = iter(args[1:-1])
        for arg in rest:
            if arg in ("-o", "-MF"):
                next(rest, None)
            elif arg not in ("-c", "-MD"):
                kept.append(arg)
        commands[source] = kept
    if not commands:
        raise CheckFailed(stage, "build.ninja compiles nothing for %s" % module)
    return commands


def target_flags(args):
    """A test module's compile arguments for the device target: Soong's own, with the device triple
    replaced by the Debian cross sysroot's (AArch64 Linux, glibc) and the system headers the device
    would have given in its place. Returns (arguments, [(what changed, why)])."""
    out, changed = [], []
    rest = iter(args)
    for arg in rest:
        if arg in ("-target", "--target") or arg.startswith("--target="):
            triple = next(rest, "") if "=" not in arg else arg.split("=", 1)[1]
            out.append("--target=" + CROSS_TRIPLE)
            changed.append(("-target %s as --target=%s" % (triple, CROSS_TRIPLE),
                            "the cross sysroot Debian ships; __ANDROID__ defined as the device triple does"))
        elif arg in TEST_TARGET_ONLY:
            changed.append((arg, TEST_TARGET_ONLY[arg]))
        else:
            out.append(arg)
    return out, changed


def target_system_headers(build):
    """The system headers of the device compile, in the order its -isystem paths take: libc++, the
    cross sysroot's C library, then a folder of the build that holds GoogleTest's headers and the
    two platform headers the device's sysroot has and Debian's lacks (made here, declarations only)."""
    folder = build / "target-include"
    (folder / "android").mkdir(parents=True, exist_ok=True)
    (folder / "android" / "api-level.h").write_text("#pragma once\n#define __ANDROID_API__ %d\n" % DEVICE_API)
    (folder / "android" / "log.h").write_text(
        "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
        "int __android_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));\n"
        "#ifdef __cplusplus\n}\n#endif\n")
    for name in ("gtest", "gmock"):
        link = folder / name
        if not link.is_symlink():
            link.symlink_to(Path("/usr/include") / name)
    for needed in (LIBCXX_HEADERS, CROSS_SYSROOT / "include"):
        if not needed.is_dir():
            raise CheckFailed("test-flags", "%s is missing; .ci/steps/70-android-bp.sh installs it" % needed)
    return ["-D__ANDROID__", "-isystem", str(LIBCXX_HEADERS), "-isystem", str(CROSS_SYSROOT / "include"),
            "-isystem", str(folder)]


def check_test_flags(tree, build, modules):
    """Has clang compile each source of every cc_test and fuzz target for the device's ABI (AArch64,
    the module's -m and -B flags kept) with libc++ and its module's flags, in the vendor tree (its
    include paths are the tree's); any warning fails. Returns the objects of each cc_test, the
    number of sources and, for the log, the arguments of one cc_test and of each fuzz target."""
    system = target_system_headers(build)
    jobs = []
    flags_of = {}
    objects = {}
    for name in sorted(n for n, m in modules.items() if m["class"] in ("test", "fuzz")):
        for source, args in sorted(object_commands(tree, name).items()):
            if modules[name]["class"] == "fuzz" or not any(modules[n]["class"] == "test" for n in flags_of):
                flags_of[name] = args
            output = build / "target-objects" / name / (source[len(MODULE_DIR) + 1:] + ".o")
            output.parent.mkdir(parents=True, exist_ok=True)
            objects.setdefault(name, []).append(output)
            jobs.append((name, source, ["clang++"] + target_flags(args)[0] + system + ["-c", "-o", output, source]))

    results = parallel(tree, jobs)
    failures = ["%s %s: %s" % (name, source[len(MODULE_DIR) + 1:], "failed" if code else "warned")
                for name, source, code, output in results if code or output.strip()]
    if failures:
        details = "\n".join(output.rstrip() for _, _, code, output in results if code or output.strip())
        raise CheckFailed("test-flags", "sources do not compile warning-free for the device with their module's flags:\n  "
                          + "\n  ".join(failures) + "\n" + details, failures)
    return {n: objects[n] for n in objects if modules[n]["class"] == "test"}, len(jobs), flags_of


def parallel(tree, jobs):
    """Runs each (name, what, command) in the tree; [(name, what, status, output)] in their order."""
    def one(job):
        name, what, command = job
        proc = subprocess.run([str(part) for part in command], cwd=tree, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return name, what, proc.returncode, ANSI.sub("", proc.stdout)

    # The cores this process may use, at most six on a shared machine.
    with ThreadPoolExecutor(max_workers=min(6, len(os.sched_getaffinity(0)))) as pool:
        return list(pool.map(one, jobs))


# ---------------------------------------------------------------------------------------------
# test-link

def executable_link(tree, module):
    """The command that links the cc_test module's vendor variant, as ninja expands it."""
    pattern = re.compile(r"^(out/soong/\.intermediates/%s/%s/android_vendor[^/]*/unstripped/%s):"
                         % (re.escape(MODULE_DIR), re.escape(module), re.escape(module)), re.M)
    targets = pattern.findall(ninja(tree, "-t", "targets", "all"))
    if len(targets) != 1:
        raise CheckFailed("test-link", "expected one vendor link of %s in build.ninja, found %d" % (module, len(targets)))
    return shlex.split(ninja(tree, "-t", "commands", "-s", targets[0]).strip())


def platform_stub(build, path):
    """An empty stand-in of a library or object the device link names, of the same file name: the
    link then reads every option and object of the module, and the stand-ins define nothing."""
    folder = build / "target-stubs"
    folder.mkdir(parents=True, exist_ok=True)
    empty = folder / "empty.o"
    if not empty.exists():
        run(["clang", "--target=" + CROSS_TRIPLE, "-c", "-x", "c", "/dev/null", "-o", empty], "test-link")
    name = Path(path).name
    stub = folder / name
    if stub.exists():
        return stub
    if name.endswith(".a"):
        stub.write_bytes(b"!<arch>\n")
    elif name.endswith(".so"):
        run(["clang", "--target=" + CROSS_TRIPLE, "-fuse-ld=lld", "-nostdlib", "-shared", "-Wl,-soname," + name,
             "-o", stub, empty], "test-link")
    elif name.startswith("crtbegin"):
        # The start object defines the entry point, which the link looks for by name.
        run(["clang", "--target=" + CROSS_TRIPLE, "-c", "-x", "c", "-", "-o", stub], "test-link",
            input="void _start(void) {}\n")
    else:
        shutil.copyfile(empty, stub)
    return stub


def test_link_command(tree, build, module, objects):
    """The module's device link with its own options, its objects compiled for the device, and empty
    stand-ins for the libraries; the symbols those would define are left unresolved on purpose."""
    command = executable_link(tree, module)
    out = ["clang++"]
    rest = iter(command[1:])
    for arg in rest:
        if arg == "-o":
            next(rest, None)
        elif arg in ("-target", "--target"):
            next(rest, None)
            out.append("--target=" + CROSS_TRIPLE)
        elif arg.startswith("@"):
            out.extend(str(o) for o in objects)  # the response file lists the module's objects
        elif not arg.startswith("-") and arg.endswith((".o", ".a", ".so")):
            out.append(str(platform_stub(build, arg)))
        else:
            out.append(arg)
    output = build / "target-objects" / module / module
    return out + ["-Wl,--unresolved-symbols=ignore-all", "-o", str(output)]


def check_test_link(tree, build, objects):
    """Links every cc_test for the device with its module's link flags (lld, Soong's
    --fatal-warnings among them): a flag the device link refuses or warns about fails."""
    jobs = [(name, "link", test_link_command(tree, build, name, objects[name])) for name in sorted(objects)]
    results = parallel(tree, jobs)
    failures = ["%s: %s" % (name, "failed" if code else "warned") for name, _, code, output in results
                if code or output.strip()]
    if failures:
        details = "\n".join("%s: %s" % (name, output.rstrip()) for name, _, code, output in results
                            if code or output.strip())
        raise CheckFailed("test-link", "cc_test modules do not link for the device with their module's flags:\n  "
                          + "\n  ".join(failures) + "\n" + details, failures)
    return len(jobs)


# ---------------------------------------------------------------------------------------------
# exports

def host_flags(args, link=False):
    """Splits the module's compile arguments (or with link, the options of its link command) into
    those a host build of the library keeps and those it leaves out, the latter as (flag, why)."""
    prefixes = dict(TARGET_ONLY_PREFIXES, **(TARGET_ONLY_LINK_PREFIXES if link else {}))
    kept, dropped = [], []
    args = iter(args[1:] if link else args)
    for arg in args:
        if arg in TARGET_ONLY_WITH_ARGUMENT:
            dropped.append(("%s %s" % (arg, next(args, "")), TARGET_ONLY_WITH_ARGUMENT[arg]))
        elif link and arg == "-o":
            next(args, None)
        elif link and not arg.startswith("-"):
            continue  # objects, libraries and response files: the host build links its own
        else:
            why = next((why for prefix, why in prefixes.items() if arg.startswith(prefix)), None)
            if why:
                dropped.append((arg, why))
            else:
                kept.append(arg)
    return kept, dropped


def check_exports(project, build, flags, link_flags):
    """Builds the library with clang and libc++ plus the module's flags, then compares its exported
    symbols with the list, through the same script as the ctest AbiExportedSymbolsMatchTheList."""
    cmake_configure(project, build, ["-DCMAKE_TOOLCHAIN_FILE=%s" % (project / "cmake/clang-libcxx.cmake"),
                                     "-DVEL_LIBRARY_CXX_FLAGS=%s" % shlex.join(flags),
                                     "-DVEL_LIBRARY_LINK_FLAGS=%s" % shlex.join(link_flags)])
    try:
        run(["cmake", "--build", build, "--target", CMAKE_TARGET], "exports")
    except CheckFailed as failure:
        # With Soong's --no-undefined-version the link refuses a version script that names a
        # symbol the library does not define: a listed symbol that would be missing.
        symbols = ["- " + name for name in re.findall(r"symbol '(.+?)' failed: symbol not defined", failure.message)]
        raise CheckFailed("exports", failure.message, symbols) from None
    description = cmake_description(build)
    try:
        run(["cmake", "-DCHECK=exports", "-DNM=%s" % description["nm"], "-DLIBRARY=%s" % description["library_file"],
             "-DEXPECTED=%s" % (project / "exports/libvelcodec2_hooks.symbols"),
             "-P", project / "tests/abi/CheckExports.cmake"], "exports")
    except CheckFailed as failure:
        # The script lists each symbol on a line of its own as "- name" or "+ name".
        symbols = re.findall(r"^\s*([-+] \S.*?)\s*$", failure.message, re.M)
        raise CheckFailed("exports", failure.message, symbols) from None


# ---------------------------------------------------------------------------------------------

def check(project, build, soong_binary, stages=("bpfmt", "compare", "tests", "exports", "test-flags", "test-link")):
    """Runs Soong and the stages on project; returns Soong's description.
    The project is linked into a fresh tree, unless it is the copy in build/tree already."""
    if "bpfmt" in stages:
        check_format(project)
    tree = build / "tree"
    if project != tree / MODULE_DIR:
        make_tree(tree, project, soong_binary, copy_project=False)
    run_soong(tree)
    soong = soong_description(tree)
    if "compare" in stages:
        cmake_configure(project, build / "cmake")
        problems = compare(soong, cmake_description(build / "cmake"))
        if problems:
            raise CheckFailed("compare", "Android.bp and CMake describe the library differently:\n  "
                              + "\n  ".join(problems), problems)
    if "tests" in stages or "test-flags" in stages or "test-link" in stages:
        soong["modules"] = check_tests(project, build / "cmake-tests", tree)
    if "exports" in stages:
        check_exports(project, build / "device-flags", host_flags(soong["compile"])[0],
                      host_flags(soong["link"], link=True)[0])
    if "test-flags" in stages or "test-link" in stages:
        objects, soong["test_compiles"], soong["test_flags"] = check_test_flags(tree, build, soong["modules"])
    if "test-link" in stages:
        soong["test_links"] = check_test_link(tree, build, objects)
    return soong


def report_lines(soong):
    """What Soong adds to the module's own flags and libraries, and what each stage left out, for
    the report file: one finding a line, long lists wrapped."""
    lines = []

    def say(text):
        lines.extend(textwrap.wrap(text, width=REPORT_WIDTH, subsequent_indent="    ", break_on_hyphens=False,
                                   break_long_words=False))

    inserted = [flag for flag in soong["reference_local_flags"] if flag in soong["local_flags"]]
    say("Soong adds to the module's compile flags: %s" % " ".join(soong["global_flags"] + inserted))
    own_link = {"-o"} | {arg for arg in soong["link"] if arg.endswith((".o", ".a", ".so")) or arg.startswith("@")}
    say("Soong's link flags: %s" % " ".join(arg for arg in soong["link"][1:] if arg not in own_link))
    say("Soong links into every vendor module: %s" % " ".join(sorted(soong["every_module_links"])))
    dropped = []
    for what, args, link in (("compiles", soong["compile"], False), ("links", soong["link"], True)):
        kept, left_out = host_flags(args, link)
        say("the exports build %s the library with: %s" % (what, " ".join(kept)))
        dropped += left_out
    say("and leaves out: %s" % "; ".join("%s (%s)" % item for item in dropped))
    modules = soong.get("modules", {})
    tests = sorted(n for n, m in modules.items() if m["class"] == "test")
    say("cc_test modules (%s): %s" % (", ".join(sorted({s for n in tests for s in modules[n]["suites"]})),
                                      " ".join(tests)))
    say("fuzz targets: %s" % " ".join(sorted(n for n, m in modules.items() if m["class"] == "fuzz")))
    if soong.get("test_flags"):
        library = set(soong["compile"])
        for name, args in sorted(soong["test_flags"].items()):
            say("%s is compiled with, beyond the library's flags: %s" % (
                name, " ".join(arg for arg in args if arg not in library and not arg.startswith("-I"))))
            say("  and not: %s" % " ".join(arg for arg in soong["compile"] if arg not in args
                                            and not arg.startswith("-I")))
        say("the device compile of the tests changes: %s" % "; ".join(sorted(
            {"%s (%s)" % item for args in soong["test_flags"].values() for item in target_flags(args)[1]})))
    return lines


def summary(soong):
    """The check's result in a few short lines, for the CI log."""
    modules = soong.get("modules", {})
    tests = sum(1 for m in modules.values() if m["class"] == "test")
    return [
        "android-bp: Android.bp as bpfmt formats it, read by Soong, agrees with CMake (library and %d cc_test "
        "modules) and TEST_MAPPING" % tests,
        "android-bp: the library built with the module's flags exports exactly the listed symbols",
        "android-bp: %d test and fuzz sources compiled for %s warning-free; %d cc_test modules linked with "
        "their link flags" % (soong.get("test_compiles", 0), CROSS_TRIPLE, soong.get("test_links", 0)),
    ]


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that leaves early ends the check silently
    # The help is written here, not by argparse, which ignores a failed write of it.
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0], add_help=False)
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build-soong",
                        help="where Soong, the vendor tree and the builds go (default: build-soong)")
    parser.add_argument("--self-test", action="store_true", help="check that each broken copy is refused")
    try:
        args = parser.parse_args()
    except SystemExit as done:  # a usage error (status 2), said on standard error
        return done.code
    if args.help:
        try:
            sys.stdout.write(parser.format_help())
        except OSError as error:
            sys.stderr.write("%s: error: cannot write standard output: %s\n" % (PROG, os.strerror(error.errno)))
            return 2
        return 0
    build = args.build_dir.resolve()
    try:
        build.mkdir(parents=True, exist_ok=True)
        soong_binary = build_soong(build)
        if args.self_test:
            import selftest
            status = selftest.run_cases(build / "selftest", soong_binary)
        else:
            soong = check(ROOT, build, soong_binary)
            (build / "report.txt").write_text("".join(line + "\n" for line in report_lines(soong)))
            status = 0
    except CheckFailed as failure:
        print("android-bp check failed in %s" % failure, file=sys.stderr)
        return 1
    except OSError as error:
        # A failed write of standard output names no file; the build folder's errors do.
        what = error.filename if error.filename is not None else "cannot write standard output"
        print("%s: error: %s: %s" % (PROG, what, os.strerror(error.errno) if error.errno else error), file=sys.stderr)
        return 2
    try:
        if not args.self_test:
            print("\n".join(summary(soong)))
            print("android-bp: what Soong adds and what the stages leave out: %s" % (build / "report.txt"))
        sys.stdout.flush()
    except OSError as error:
        sys.stderr.write("%s: error: cannot write standard output: %s\n" % (PROG, os.strerror(error.errno)))
        return 2
    return status


def flushed(status):
    """The exit status once standard output is written out; a failed final write is status 2."""
    try:
        sys.stdout.flush()
    except OSError as error:
        sys.stderr.write("%s: error: cannot write standard output: %s\n" % (PROG, os.strerror(error.errno)))
        return 2
    return status


if __name__ == "__main__":
    status = flushed(main())
    # Nothing is left for the interpreter's own flush at exit, which would report a failure again.
    sys.stdout = None
    os._exit(status) if status else sys.exit(0)
