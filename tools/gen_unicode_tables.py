#!/usr/bin/env python3
"""Writes text/unicode_tables.inc: simple case folding and simple upper-case
mapping for 16-bit characters, as two-level delta tables, and the word
characters (letters, decimal digits, the underscore) of every plane, as
two-level bit tables.

Reads CaseFolding.txt and UnicodeData.txt (Debian package unicode-data).
Usage: tools/gen_unicode_tables.py [UNICODE_DIR] [OUTPUT]
"""

import os
import re
import sys

UNICODE_DIR = "/usr/share/unicode"
OUTPUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "text",
                      "unicode_tables.inc")


def is_plain_bmp(cp):
    # Surrogates always map to themselves: they carry byte escapes and pair halves.
    return cp <= 0xFFFF and not 0xD800 <= cp <= 0xDFFF


def read_folding(path):
    fold = {}
    version = "unknown"
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*(CaseFolding-[\d.]+\.txt)", line)
            if m:
                version = m.group(1)
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status not in ("C", "S"):
                continue
            src, dst = int(code, 16), int(mapping, 16)
            if is_plain_bmp(src) and is_plain_bmp(dst):
                fold[src] = dst
    return fold, version


def read_upper(path):
    upper = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15 or not fields[12]:
                continue
            src, dst = int(fields[0], 16), int(fields[12], 16)
            if is_plain_bmp(src) and is_plain_bmp(dst):
                upper[src] = dst
    return upper


def read_word_chars(path):
    # Letters (L*) and decimal digits (Nd); ranges come as a First and a Last line.
    word = {0x5F}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if len(fields) < 3:
                continue
            cp, name, category = int(fields[0], 16), fields[1], fields[2]
            wanted = category.startswith("L") or category == "Nd"
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                if wanted:
                    word.update(range(first, cp + 1))
                continue
            if wanted:
                word.add(cp)
    return word


def word_pages(word):
    """Bit pages of 256 characters, four 64-bit words each; page 0 is empty."""
    pages = [(0, 0, 0, 0)]
    index = {pages[0]: 0}
    stage1 = []
    for hi in range(0x110000 >> 8):
        bits = [0, 0, 0, 0]
        for lo in range(256):
            if hi << 8 | lo in word:
                bits[lo >> 6] |= 1 << (lo & 63)
        page = tuple(bits)
        if page not in index:
            index[page] = len(pages)
            pages.append(page)
        stage1.append(index[page])
    assert len(pages) <= 256
    return pages, stage1


class Pages:
    """Pool of 256-entry delta pages shared by all mappings; page 0 is identity."""

    def __init__(self):
        self.pages = [tuple([0] * 256)]
        self.index = {self.pages[0]: 0}

    def add_mapping(self, mapping):
        stage1 = []
        for hi in range(256):
            page = tuple((mapping.get(hi << 8 | lo, hi << 8 | lo) - (hi << 8 | lo)) & 0xFFFF
                         for lo in range(256))
            if page not in self.index:
                self.index[page] = len(self.pages)
                self.pages.append(page)
            stage1.append(self.index[page])
        assert len(self.pages) <= 256
        return stage1


def format_rows(values, per_row, width):
    rows = []
    for i in range(0, len(values), per_row):
        rows.append("    " + ", ".join(f"0x{v:0{width}X}" for v in values[i:i + per_row]) + ",")
    return "\n".join(rows)


def main():
    src_dir = sys.argv[1] if len(sys.argv) > 1 else UNICODE_DIR
    out_path = sys.argv[2] if len(sys.argv) > 2 else OUTPUT
    fold, version = read_folding(os.path.join(src_dir, "CaseFolding.txt"))
    upper = read_upper(os.path.join(src_dir, "UnicodeData.txt"))
    word = read_word_chars(os.path.join(src_dir, "UnicodeData.txt"))
    # The search by bytes takes A-Z, a-z, 0-9 and _ for the word characters of ASCII.
    ascii_word = {c for c in range(128) if chr(c).isascii() and (chr(c).isalnum() or c == 0x5F)}
    assert {c for c in word if c < 128} == ascii_word, "ASCII word characters differ"

    # The search fast path scans for at most three variants of an ASCII first
    # character: itself, its other case, and one non-ASCII character folding to it.
    extra = [0] * 128
    for src, dst in fold.items():
        if dst < 0x80 and src >= 0x80:
            assert extra[dst] == 0, f"two non-ASCII characters fold to {dst:#x}"
            extra[dst] = src
    for c in range(128):
        expected = c + 32 if 0x41 <= c <= 0x5A else c
        assert fold.get(c, c) == expected, f"ASCII {c:#x} folds unexpectedly"
    # The search relies on folding twice being the same as folding once.
    for src, dst in fold.items():
        assert fold.get(dst, dst) == dst, f"{src:#x} folds to a non-folded {dst:#x}"

    pages = Pages()
    fold_stage1 = pages.add_mapping(fold)
    upper_stage1 = pages.add_mapping(upper)

    out = []
    out.append(f"// Generated by tools/gen_unicode_tables.py from {version} and UnicodeData.txt;")
    out.append("// do not edit. Deltas are added modulo 65536 to the character.")
    out.append("")
    out.append(f"static constexpr std::uint16_t kDeltaPages[{len(pages.pages)}][256] = {{")
    for page in pages.pages:
        out.append("  {")
        out.append(format_rows(list(page), 8, 4))
        out.append("  },")
    out.append("};")
    out.append("")
    out.append("static constexpr std::uint8_t kFoldPage[256] = {")
    out.append(format_rows(fold_stage1, 16, 2))
    out.append("};")
    out.append("")
    out.append("static constexpr std::uint8_t kUpperPage[256] = {")
    out.append(format_rows(upper_stage1, 16, 2))
    out.append("};")
    out.append("")
    out.append("// For each ASCII character, the non-ASCII character folding to it, or 0.")
    out.append("static constexpr char16_t kAsciiFoldExtra[128] = {")
    out.append(format_rows(extra, 8, 4))
    out.append("};")
    bit_pages, word_stage1 = word_pages(word)
    out.append("")
    out.append("// Word characters: letters, decimal digits and the underscore, a bit each.")
    out.append(f"static constexpr std::uint64_t kWordPages[{len(bit_pages)}][4] = {{")
    for page in bit_pages:
        out.append("    { " + ", ".join(f"0x{w:016X}ull" for w in page) + " },")
    out.append("};")
    out.append("")
    out.append(f"static constexpr std::uint8_t kWordPage[{len(word_stage1)}] = {{")
    out.append(format_rows(word_stage1, 16, 2))
    out.append("};")
    with open(out_path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    print(f"{out_path}: {len(pages.pages)} pages, {len(fold)} foldings, {len(upper)} upper cases, "
          f"{len(word)} word characters")


if __name__ == "__main__":
    main()
