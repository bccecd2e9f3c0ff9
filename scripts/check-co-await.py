#!/usr/bin/env python3
"""Finds owning temporaries written inside a co_await expression.

GCC 12 mishandles them (docs/ARCHITECTURE.md, "A compiler pitfall"): a closure with captures is
destroyed twice, an aggregate or list built in place as an argument is freed at the wrong address.
The fix is always the same: name the value first and move it in.

    scripts/check-co-await.py [REPOSITORY]
    scripts/check-co-await.py --self-test

Looks at every .cc and .h file under src/, tools/, tests/, bench/ and fuzz/. In the operand of
each co_await (up to the `;`, `,` or closing bracket that ends it) it refuses
  - a lambda that captures anything by value (`[=]`, `[x]`, `[x = ...]`, `[*this]`): capturing only
    by reference (`[&]`, `[&x]`, `this`) is safe;
  - a braced initialiser (`T{...}`, `{...}` as an argument): it builds a temporary in place.
Lambda bodies inside the operand are statements of their own and are not looked into (their own
co_await expressions are checked on their own). What it cannot see: a temporary made by a call or
an implicit conversion (`co_await f(std::string(x))`); name those too.
A line may carry `// co_await-lint: ok <why>` for a case it gets wrong. Prints one line per finding
(file:line: what) and exits 1 when there is any.
"""

import pathlib
import re
import sys

ROOTS = ("src", "tools", "tests", "bench", "fuzz")
ALLOW = "co_await-lint: ok"
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def blank(text):
    """The text with comments, string and character literals replaced by spaces (newlines kept)."""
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
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.compile(r'R"([^(\s]*)\(').match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(code, i):
    """Index just past the bracket that closes the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = [pairs[code[i]]]
    j = i + 1
    while j < len(code) and stack:
        c = code[j]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if c == stack[-1]:
                stack.pop()
            else:
                return len(code)
        j += 1
    return j


def prev_token(code, i):
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if code[j].isalnum() or code[j] == "_":
        k = j
        while k >= 0 and (code[k].isalnum() or code[k] == "_"):
            k -= 1
        return code[k + 1 : j + 1]
    return code[j]


def lambda_body(code, close):
    """For a capture list ending before `close`, the index of the body's `{`, or -1."""
    j = close
    while j < len(code) and code[j].isspace():
        j += 1
    if j < len(code) and code[j] == "(":
        j = matching(code, j)
    # specifiers and a trailing return type, up to the body
    while j < len(code) and code[j] not in "{;,)]}":
        if code[j] in "([":
            j = matching(code, j)
        else:
            j += 1
    return j if j < len(code) and code[j] == "{" else -1


def by_value(captures):
    for capture in (c.strip() for c in captures.split(",")):
        if not capture or capture == "&" or capture == "this":
            continue
        if capture.startswith("&") and "=" not in capture:
            continue
        return True
    return False


def check_operand(code, start):
    """Findings (offset, what) in the co_await operand that begins at `start`."""
    found = []
    j = start
    depth = 0
    while j < len(code):
        c = code[j]
        if c == ";" or (depth == 0 and c in ",)]}"):
            break
        if c in "([":
            if c == "[" and prev_token(code, j) in ("", "(", ",", "=", "{", "return", "co_await"):
                close = matching(code, j)
                body = lambda_body(code, close)
                if body >= 0:
                    if by_value(code[j + 1 : close - 1]):
                        found.append((j, "a lambda capturing by value"))
                    j = matching(code, body)
                    continue
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "{":
            what = prev_token(code, j)
            name = what if IDENT.fullmatch(what) or what == ">" else ""
            found.append((j, f"a braced temporary{' ' + name if name and name != '>' else ''}"))
            j = matching(code, j)
            continue
        elif c == "}":
            break
        j += 1
    return found


def check_file(path, text):
    code = blank(text)
    lines = text.split("\n")
    problems = []
    for m in re.finditer(r"\bco_await\b", code):
        for offset, what in check_operand(code, m.end()):
            line = code.count("\n", 0, offset) + 1
            if ALLOW in lines[line - 1] or ALLOW in lines[code.count("\n", 0, m.start())]:
                continue
            problems.append(f"{path}:{line}: {what} inside a co_await expression: name it first")
    return problems


# (code, the findings' lines) for --self-test: what the check must refuse and what it must let pass.
CASES = [
    ("co_await link.GrpcSchema(ctx, SchemaRequest{.project = p});", [1]),
    ("co_await Offload(pool, [sql = std::move(sql)] { return Run(sql); });", [1]),
    ("co_await Offload(pool, [=] { return 1; });", [1]),
    ("co_await Offload(pool, [rows] { return rows.size(); });", [1]),
    ("co_await Offload(pool, [*this] { return id_; });", [1]),
    ("co_await f(ctx, {1, 2});", [1]),
    ("auto r =\n    co_await f(ctx,\n               Request{a, b});", [3]),
    ("co_await Offload(pool, [&] { std::vector<int> v{1, 2}; return v[0]; });", []),
    ("co_await Offload(pool, [&rows, this]() -> int { return rows.size(); });", []),
    ("co_await Offload(pool, std::move(query));", []),
    ("if (co_await g(a)) { T t{1}; }", []),
    ("int n = v[0] + co_await f(v[1]);", []),
    ('co_await f("{" /* { */);  // co_await f({})', []),
    ("co_await f(R\"({\"a\": 1})\");", []),
    ("co_await f(ctx, {});  // co_await-lint: ok an empty sink", []),
]


def self_test():
    failed = 0
    for code, want in CASES:
        got = [int(p.split(":")[1]) for p in check_file("case.cc", code)]
        if got != want:
            print(f"self-test: {code!r}: found on lines {got}, expected {want}")
            failed += 1
    print(f"self-test: {len(CASES) - failed} of {len(CASES)} cases pass")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    problems = []
    for top in ROOTS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cc", ".h") or "node_modules" in path.parts:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            if "co_await" in text:
                problems += check_file(path.relative_to(root), text)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} owning temporaries inside co_await (GCC 12 mishandles them; "
              "docs/ARCHITECTURE.md, \"A compiler pitfall\")", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
