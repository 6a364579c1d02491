#!/usr/bin/env python3
"""The manual pages built from docs/man/: each renders with man without a warning, lexgrog finds its
NAME line, it has the sections a page needs, and its OPTIONS and ENVIRONMENT name what the program's
own help names (ENVIRONMENT where the help has an environment section).

  man_pages_test.py SOURCE_DIR BUILD_DIR
"""
import glob
import os
import re
import subprocess
import sys

SRC, BUILD = sys.argv[1], sys.argv[2]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"]
# How each program prints its help: arguments, and whether it lands on stderr.
HELP = {
    "tapecore": ([os.path.join(BUILD, "zavivu-user", "server", "tapecore"), "--help"], False),
    "trapsentry": ([os.path.join(BUILD, "trapsentry", "trapsentry"), "-h"], True),
    "repostash": ([os.path.join(BUILD, "manager", "repostash"), "--help"], False),
    "tlecmd": ([os.path.join(BUILD, "tools", "tlecmd", "tlecmd"), "--help"], False),
    "vdiskctl": ([os.path.join(BUILD, "tools", "vdiskctl", "vdiskctl"), "--help"], False),
    "evlogdump": ([os.path.join(BUILD, "tools", "evlogdump", "evlogdump"), "--help"], False),
    "vtl-setup": ([os.path.join(SRC, "tools", "vtl-setup", "vtl-setup"), "--help"], False),
}
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
ENV = re.compile(r"\b(BV[A-Z_]+|[A-Z][A-Z0-9]*_[A-Z0-9_]+)\b")
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def help_lists(text):
    """The options on the help's option lines (lines that begin with a dash) and the names of its
    environment section (None when it has none)."""
    options = set()
    for line in text.splitlines():
        if line.lstrip().startswith("-"):
            options.update(OPTION.findall(line))
    env = None
    m = re.search(r"^Environment:?(.*?)(?:\n\s*\n|\Z)", text, re.M | re.S)
    if m:
        env = set(ENV.findall(m.group(1)))
    return options, env


def page_section(md, name):
    m = re.search(r"^# %s\n(.*?)(?=^# |\Z)" % re.escape(name), md, re.M | re.S)
    return m.group(1) if m else ""


def main():
    pages = sorted(glob.glob(os.path.join(SRC, "docs", "man", "*.md")))
    expect(len(pages) == len(HELP), "pages %s, programs %s" % ([os.path.basename(p) for p in pages], sorted(HELP)))
    for md_path in pages:
        page = os.path.basename(md_path)[:-3]  # tapecore.8
        program = page.rsplit(".", 1)[0]
        roff = os.path.join(BUILD, "man", page)
        if not os.path.exists(roff):
            expect(False, "%s: not built" % roff)
            continue
        r = subprocess.run(["man", "-l", "-Tutf8", roff], env=dict(os.environ, MANWIDTH="80"),
                           capture_output=True, text=True)
        expect(r.returncode == 0 and r.stderr == "", "%s: man -l: %d %r" % (page, r.returncode, r.stderr))
        r = subprocess.run(["lexgrog", roff], capture_output=True, text=True)
        expect(r.returncode == 0 and ('"%s - ' % program) in r.stdout, "%s: lexgrog: %r" % (page, r.stdout))
        md = open(md_path).read()
        headings = re.findall(r"^# (.+)$", md, re.M)
        expect(headings == SECTIONS, "%s: sections %s" % (page, headings))
        args, on_stderr = HELP[program]
        h = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, BUILD_DIR=BUILD))
        options, env = help_lists(h.stderr if on_stderr else h.stdout)
        page_options = set(re.findall(r"^\*\*(--?[A-Za-z][\w-]*)\*\*", page_section(md, "OPTIONS"), re.M))
        expect(page_options == options, "%s: OPTIONS %s, help %s" % (page, sorted(page_options), sorted(options)))
        if env is not None:
            page_env = set(re.findall(r"^\*\*([A-Z][A-Z0-9_]*)\*\*", page_section(md, "ENVIRONMENT"), re.M))
            expect(page_env == env, "%s: ENVIRONMENT %s, help %s" % (page, sorted(page_env), sorted(env)))


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
