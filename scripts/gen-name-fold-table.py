#!/usr/bin/env python3
"""Writes src/platform/name_fold_table.inc, the tables of platform/name_fold.cpp.

Run it by hand when the tables are to follow a newer Unicode version:
    python3 scripts/gen-name-fold-table.py > src/platform/name_fold_table.inc
The build never runs it; the tables it wrote are part of the source.

FOLDS: every code point whose key form differs from itself, with that form: the
canonical decomposition of its full case folding of its canonical decomposition
(NFD(casefold(NFD(c)))), so that two spellings a case- and normalisation-blind file
system takes for one name get one key. ASCII letters and the Hangul syllables (whose
decomposition is arithmetic) are left to the code.
MARKS: the canonical combining classes other than 0, as runs of code points, for the
canonical order of the marks after a base letter.
"""
import sys
import unicodedata as ud


def key(ch):
    return ud.normalize("NFD", ud.normalize("NFD", ch).casefold())


def main():
    folds = []
    longest = 0
    for cp in range(0x80, 0x110000):
        if 0xD800 <= cp < 0xE000 or 0xAC00 <= cp <= 0xD7A3:
            continue
        ch = chr(cp)
        k = key(ch)
        if k != ch:
            folds.append((cp, [ord(c) for c in k]))
            longest = max(longest, len(k))
    marks = []  # (first, last, class)
    for cp in range(0, 0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        c = ud.combining(chr(cp))
        if not c:
            continue
        if marks and marks[-1][1] == cp - 1 and marks[-1][2] == c:
            marks[-1] = (marks[-1][0], cp, c)
        else:
            marks.append((cp, cp, c))

    out = sys.stdout
    out.write("// Written by scripts/gen-name-fold-table.py from Unicode %s; do not edit.\n" % ud.unidata_version)
    out.write("constexpr std::size_t kFoldLongest = %d;\n" % longest)
    out.write("struct FoldRow {\n    char32_t from;\n    char32_t to[kFoldLongest];\n};\n")
    out.write("constexpr FoldRow kFolds[] = {\n")
    line = "   "
    for cp, k in folds:
        cells = ", ".join("0x%X" % c for c in k)
        item = " {0x%X, {%s}}," % (cp, cells)
        if len(line) + len(item) > 110:
            out.write(line + "\n")
            line = "   "
        line += item
    out.write(line + "\n};\n")
    out.write("struct MarkRun {\n    char32_t first;\n    char32_t last;\n    unsigned char ccc;\n};\n")
    out.write("constexpr MarkRun kMarks[] = {\n")
    line = "   "
    for a, b, c in marks:
        item = " {0x%X, 0x%X, %d}," % (a, b, c)
        if len(line) + len(item) > 110:
            out.write(line + "\n")
            line = "   "
        line += item
    out.write(line + "\n};\n")


if __name__ == "__main__":
    main()
