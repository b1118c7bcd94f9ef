#!/usr/bin/env python3
"""Turns the page's build output into a C++ table of brotli streams.

Each file under the dist folder becomes one entry keyed by its URL path ("/index.html",
"/assets/index-x.js"); every script file also yields a 'sha256-…' source for the page's
script-src. The output is one .cpp defining tavik::shell::page_assets() and
page_script_hashes() (declared in src/shell/page_assets.hpp).
"""
import argparse
import base64
import hashlib
import os
import subprocess
import sys


def compress(brotli, path):
    out = subprocess.run([brotli, "--quality=11", "--stdout", path], check=True, stdout=subprocess.PIPE)
    return out.stdout


def c_string(data, width=32):
    lines = []
    for i in range(0, len(data), width):
        chunk = data[i:i + width]
        lines.append('    "' + "".join(f"\\x{b:02x}" for b in chunk) + '"')
    return "\n".join(lines) if lines else '    ""'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--brotli", default="brotli")
    args = ap.parse_args()

    files = []
    for root, _, names in os.walk(args.dist):
        for name in names:
            path = os.path.join(root, name)
            key = "/" + os.path.relpath(path, args.dist).replace(os.sep, "/")
            if '"' in key or "\\" in key:
                sys.exit(f"embed.py: unsupported file name {key!r}")
            files.append((key, path))
    files.sort()
    if not any(k == "/index.html" for k, _ in files):
        sys.exit(f"embed.py: {args.dist} has no index.html")

    parts = [
        "// Generated from the page's build output by ui/scripts/embed.py. Do not edit.",
        "#include <cstdint>",
        "#include <span>",
        "#include <string_view>",
        "",
        '#include "shell/page_assets.hpp"',
        "",
        "namespace tavik::shell {",
        "namespace {",
        "",
    ]
    entries = []
    hashes = []
    for i, (key, path) in enumerate(files):
        with open(path, "rb") as f:
            raw = f.read()
        packed = compress(args.brotli, path)
        parts.append(f"// {key}: {len(raw)} bytes, {len(packed)} compressed")
        parts.append(f"const char kFile{i}[] =")
        parts.append(c_string(packed) + ";")
        parts.append("")
        entries.append((key, i, len(packed), len(raw)))
        if key.endswith(".js") or key.endswith(".mjs"):
            digest = base64.b64encode(hashlib.sha256(raw).digest()).decode()
            hashes.append(f"sha256-{digest}")

    parts.append("const std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }")
    parts.append("")
    parts.append("}  // namespace")
    parts.append("")
    parts.append("std::span<const EmbeddedFile> page_assets() {")
    parts.append("    static const EmbeddedFile files[] = {")
    for key, i, packed_len, raw_len in entries:
        parts.append(f'        {{"{key}", {{bytes(kFile{i}), {packed_len}}}, {raw_len}}},')
    parts.append("    };")
    parts.append("    return files;")
    parts.append("}")
    parts.append("")
    parts.append("std::span<const std::string_view> page_script_hashes() {")
    if hashes:
        parts.append("    static constexpr std::string_view hashes[] = {")
        for h in hashes:
            parts.append(f'        "{h}",')
        parts.append("    };")
        parts.append("    return hashes;")
    else:
        parts.append("    return {};")
    parts.append("}")
    parts.append("")
    parts.append("}  // namespace tavik::shell")
    parts.append("")

    text = "\n".join(parts)
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
