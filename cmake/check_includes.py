#!/usr/bin/env python3
"""Compiles every source of a build on its own, front end only.

BUILD_DIR is a tree configured with -DVELKOR_UNITY=OFF, so that its
compile_commands.json names each source with its own flags. Each source is
compiled with -fsyntax-only and warnings off: a source that compiles only
beside the others of a unity batch, because it uses what it does not
include, fails here.

Most of a source's compile time goes to the large headers it includes, so
sources that share flags and a heavy header share a precompiled header of
it (with the test or benchmark framework). A source includes that header
itself, so what it sees is what it sees alone; only the order differs: a
header the source includes before it that relies on it without including it
passes unnoticed. --plain compiles every source without them.

--changed keeps the sources that files changed since the branch left main
reach (themselves, or through any #include): a fault a change brings is
found where the change is, at a fraction of the whole check's cost. On main
itself that is what its last commit brought in; with no main branch known,
everything.

The work is a Ninja file in BUILD_DIR/includes, so a second run compiles
only what changed. Exits non-zero when a source or shared header fails,
after listing each one.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A precompiled header costs about what compiling its header costs; below
# this many users its build takes more than it saves.
MIN_SHARING = 8
FRAMEWORK_HEADERS = ("gmock/gmock.h", "gtest/gtest.h", "benchmark/benchmark.h")
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITION_OPEN = re.compile(r"\s*#\s*if")
CONDITION_CLOSE = re.compile(r"\s*#\s*endif")
DEFINE = re.compile(r"\s*#\s*define\b")


class Source:
    """One entry of compile_commands.json: the source and its flags."""

    def __init__(self, entry):
        self.path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        self.flags = []  # the command without its output, input and -c
        self.include_dirs = []
        args = shlex.split(entry["command"])
        skip = False
        for index, arg in enumerate(args):
            if skip:
                skip = False
            elif arg in ("-o", "-c"):
                skip = arg == "-o"
            elif os.path.normpath(os.path.join(entry["directory"], arg)) != self.path:
                self.flags.append(arg)
                if arg.startswith("-I"):
                    self.include_dirs.append(arg[2:] or args[index + 1])
        self.flags.append("-w")  # errors only: warnings are the builds' business

    def flags_key(self):
        """What a precompiled header must share with its users: every flag but the include directories."""
        key, skip = [], False
        for arg in self.flags:
            if skip:
                skip = False
            elif arg.startswith("-I"):
                skip = arg == "-I"
            else:
                key.append(arg)
        return tuple(key)


class IncludeGraph:
    """The files each file includes, found by reading them: project headers
    by path, others (the standard library, frameworks) by name. `every`
    takes the includes inside #if too; otherwise only those every
    configuration sees."""

    def __init__(self, every):
        self.every = every
        self.direct = {}
        self.closures = {}

    def includes(self, path, include_dirs):
        key = (path, tuple(include_dirs))
        if key not in self.direct:
            project, other = [], []
            depth = 0
            with open(path, encoding="utf-8", errors="replace") as text:
                for line in text:
                    if CONDITION_OPEN.match(line):
                        depth += 1
                    elif CONDITION_CLOSE.match(line):
                        depth -= 1
                    elif (depth == 0 or self.every) and (found := INCLUDE.match(line)):
                        quote, name = found.groups()
                        bases = ([os.path.dirname(path)] if quote == '"' else []) + include_dirs
                        resolved = next((os.path.normpath(os.path.join(base, name)) for base in bases
                                         if os.path.isfile(os.path.join(base, name))), None)
                        (project if resolved else other).append(resolved or name)
            self.direct[key] = (project, other)
        return self.direct[key]

    def closure(self, path, include_dirs):
        """The file and all it includes, directly or not."""
        key = (path, tuple(include_dirs))
        if key not in self.closures:
            self.closures[key] = {path}  # an include cycle ends here
            found = {path}
            project, other = self.includes(path, include_dirs)
            found.update(other)
            for header in project:
                found |= self.closure(header, include_dirs)
            self.closures[key] = found
        return self.closures[key]


def defines_before_including(path):
    """Whether the source sets a macro (a feature-test macro, say) before its first #include.

    A precompiled header would be read before that macro is set, so such a
    source is compiled without one.
    """
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            if INCLUDE.match(line):
                return False
            if DEFINE.match(line):
                return True
    return False


def share_headers(sources):
    """{(flags, headers): sources} for the sources that share a precompiled header.

    Per set of flags, heaviest first (by the files it brings in), each
    project header that at least MIN_SHARING sources not yet placed include,
    directly or not, is shared by them, with the framework headers each of
    them includes that it does not bring.
    """
    graph = IncludeGraph(every=False)  # a shared header must be one every configuration includes
    groups = {}
    by_flags = {}
    for source in sources:
        if not defines_before_including(source.path):
            by_flags.setdefault(source.flags_key(), []).append(source)
    for flags, members in by_flags.items():
        closures = {member.path: graph.closure(member.path, member.include_dirs) for member in members}
        users = {}
        for member in members:
            for header in closures[member.path]:
                if header != member.path and os.path.isabs(header):
                    users.setdefault(header, []).append(member)
        brought = {header: graph.closure(header, users[header][0].include_dirs) for header in users}
        placed = set()
        for header in sorted(users, key=lambda header: (-len(brought[header]), header)):
            unplaced = [user for user in users[header] if user.path not in placed]
            if len(unplaced) < MIN_SHARING:
                continue
            for user in unplaced:
                placed.add(user.path)
                frameworks = tuple(name for name in FRAMEWORK_HEADERS
                                   if name in closures[user.path] and name not in brought[header])
                groups.setdefault((flags, frameworks + (header,)), []).append(user)
    return {key: members for key, members in groups.items() if len(members) >= MIN_SHARING}


def git(*args):
    run = subprocess.run(["git", "-C", SOURCE_ROOT, *args], capture_output=True, text=True, check=False)
    return run.stdout.strip() if run.returncode == 0 else None


def changed_since_main():
    """(base commit, changed paths) since the branch left main, or None when no main branch is known."""
    for main in ("main", "origin/main"):
        base = git("merge-base", "HEAD", main)
        if not base:
            continue
        if base == git("rev-parse", "HEAD"):
            base = git("rev-parse", "--verify", "-q", "HEAD^") or base
        changed = (git("diff", "--name-only", base) or "").splitlines()
        changed += (git("ls-files", "--others", "--exclude-standard") or "").splitlines()
        return base, {os.path.normpath(os.path.join(SOURCE_ROOT, path)) for path in changed}
    return None


def reached_by(sources, changed):
    graph = IncludeGraph(every=True)
    return [source for source in sources
            if not changed.isdisjoint(graph.closure(source.path, source.include_dirs))]


def ninja_escape(text):
    return text.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def command_text(args):
    return " ".join(shlex.quote(arg) for arg in args).replace("$", "$$")


def relative(path):
    return os.path.relpath(path, SOURCE_ROOT) if os.path.isabs(path) else path


def write_ninja(build_dir, sources, groups):
    """The Ninja file of the check, and what each of its outputs checks."""
    work = os.path.join(build_dir, "includes")
    os.makedirs(os.path.join(work, "shared"), exist_ok=True)
    lines = [
        "ninja_required_version = 1.10",
        "builddir = includes",  # its own log and dependency records, apart from CMake's
        "rule syntax",
        "  command = $cmd -MD -MF $out.d -MT $out && touch $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "rule shared",
        "  command = $cmd -MD -MF $out.d -MT $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "",
    ]
    labels = {}
    shared_for = {}
    for (_, headers), members in sorted(groups.items()):
        digest = hashlib.sha1(repr((members[0].flags_key(), headers)).encode()).hexdigest()[:16]
        header = os.path.join(work, "shared", digest + ".h")
        text = "".join(f"#include <{name}>\n" if name in FRAMEWORK_HEADERS else f'#include "{name}"\n'
                       for name in headers)
        if not os.path.exists(header) or open(header, encoding="utf-8").read() != text:
            with open(header, "w", encoding="utf-8") as out:
                out.write(text)
        pch = os.path.join("includes", "shared", digest + ".pch")
        language = "c-header" if members[0].path.endswith(".c") else "c++-header"
        args = [*members[0].flags, "-fpch-instantiate-templates", "-x", language, header,
                "-o", os.path.join(build_dir, pch)]
        lines.append(f"build {ninja_escape(pch)}: shared {ninja_escape(header)}")
        lines.append(f"  cmd = {command_text(args)}")
        labels[pch] = (f"{', '.join(relative(name) for name in headers)} "
                       f"(the shared header of {len(members)} sources, which went unchecked)")
        for member in members:
            shared_for[member.path] = pch
    for source in sources:
        stamp = os.path.join("includes", relative(source.path) + ".ok")
        pch = shared_for.get(source.path)
        args = [*source.flags, *(["-include-pch", os.path.join(build_dir, pch)] if pch else []),
                "-fsyntax-only", source.path]
        lines.append(f"build {ninja_escape(stamp)}: syntax {ninja_escape(source.path)}"
                     + (f" | {ninja_escape(pch)}" if pch else ""))
        lines.append(f"  cmd = {command_text(args)}")
        labels[stamp] = relative(source.path)
    path = os.path.join(work, "build.ninja")
    with open(path + ".new", "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path, labels


def run_ninja(build_dir, ninja_file, labels, jobs):
    """Runs the check; the labels of what failed."""
    # -k 0: every failing source is listed, not only the first.
    run = subprocess.run(["ninja", "-f", ninja_file, "-C", build_dir, "-k", "0", "-j", str(jobs), "--quiet"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    failed = []
    command_follows = False
    for line in run.stdout.splitlines():
        if command_follows:
            command_follows = False  # the long compile command: the label names the source
        elif line.startswith("FAILED: "):
            output = line.removeprefix("FAILED: ").strip()
            failed.append(labels.get(output, output))
            print("FAILED: " + failed[-1])
            command_follows = True
        else:
            print(line)
    if run.returncode != 0 and not failed:
        failed.append(f"ninja exit status {run.returncode}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("paths", nargs="*", help="only the sources under these (relative to the repository)")
    parser.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("JOBS") or os.cpu_count()))
    parser.add_argument("--plain", action="store_true", help="no precompiled headers")
    parser.add_argument("--changed", action="store_true", help="only the sources that changes since main reach")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    within = tuple(os.path.join(SOURCE_ROOT, path).rstrip("/") + "/" for path in options.paths)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as commands:
        entries = json.load(commands)
    sources, seen = [], set()
    for entry in entries:
        source = Source(entry)
        if source.path not in seen and (not within or source.path.startswith(within)):
            seen.add(source.path)  # a source several targets compile alike is checked once
            sources.append(source)
    scope = f"{len(sources)} sources"
    if options.changed:
        changes = changed_since_main()
        if changes is None:
            scope += " (no main branch to compare with: all)"
        else:
            base, changed = changes
            reached = reached_by(sources, changed)
            scope = f"{len(reached)} of {len(sources)} sources (those that changes since {base[:12]} reach)"
            sources = reached
    groups = {} if options.plain else share_headers(sources)
    ninja_file, labels = write_ninja(build_dir, sources, groups)
    print(f"compiling {scope} on their own, {sum(len(members) for members in groups.values())} of them "
          f"over {len(groups)} shared headers ({build_dir})", flush=True)
    failed = run_ninja(build_dir, ninja_file, labels, options.jobs)
    if failed:
        print("\nThese do not compile on their own (each source and header must include what it uses):")
        for label in failed:
            print("  " + label)
        sys.exit(1)
    print(f"all {len(sources)} compile on their own")


if __name__ == "__main__":
    main()
