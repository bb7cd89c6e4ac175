#!/usr/bin/env python3
"""Flags coroutine shapes that break at run time in the compilers we build with.

1. A lambda with captures written inside a co_await expression: g++-12 destroys such a closure
   twice (a double free when a capture owns memory).
2. co_await as an operand of the conditional operator: g++-12 destroys the result twice.
3. co_await in the condition of if, while or switch: g++-12 resumes some such coroutines with a
   corrupt frame (an illegal instruction or a crash in the awaited coroutine).
4. A coroutine lambda with captures: the captures live in the closure, not in the coroutine frame,
   and dangle once the closure is gone. State comes in as parameters instead.
5. co_await inside a braced initializer (`T x{co_await f()}`, `co_return T{co_await a, b}`):
   g++-12 destroys the awaited value twice.
The awaited value goes into a named local first; state comes in as parameters.

Usage: coroutine_shapes.py [--shape NAME]... DIR...   (exit status 1 when something is flagged)
--shape keeps only the named shapes (the SHAPES keys): tests/ is held to the shapes it is free of.
"""
import argparse
import os
import re
import sys

CAPTURING_LAMBDA = re.compile(r'\[\s*[^\[\]\s][^\[\]]*\]\s*(\([^()]*\)\s*)?(mutable\s*)?(->[^{;]*)?\{')
COROUTINE_LAMBDA = re.compile(
    r'\[\s*[^\[\]\s][^\[\]]*\]\s*\([^()]*\)\s*(mutable\s*)?->\s*(boost::)?(asio::)?awaitable\b')
AWAIT_IN_CONDITIONAL = re.compile(r'[?:]\s*co_await\b')
CONDITION = re.compile(r'\b(if|while|switch)\s*\(')
CASE_LABEL = re.compile(r'(\bcase\b[^?]*|\bdefault\s*|:)$')
BLOCK_AFTER = re.compile(r'([);}\]:]|\b(else|do|try|mutable|noexcept|const|override|final))\s*$')
TRAILING_RETURN = re.compile(r'->\s*[\w:<>,\s]*$')


def strip_comments_and_strings(text):
    """Blanks comments and string literals, keeping line breaks so positions keep their lines."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith('//', i):
            end = text.find('\n', i)
            end = len(text) if end < 0 else end
            out.append(' ' * (end - i))
            i = end
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = len(text) if end < 0 else end + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:end]))
            i = end
        elif text.startswith('R"', i):
            open_paren = text.find('(', i)
            delimiter = ')' + text[i + 2:open_paren] + '"'
            end = text.find(delimiter, open_paren)
            end = len(text) if end < 0 else end + len(delimiter)
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:end]))
            i = end
        elif text[i] in '"\'':
            quote = text[i]
            j = i + 1
            while j < len(text) and text[j] != quote:
                j += 2 if text[j] == '\\' else 1
            out.append(quote + ' ' * (j - i - 1) + quote)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return ''.join(out)


def full_expression(text, start):
    """The text from `start` to the end of its full-expression (a ';' or an unbalanced closer)."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth < 0:
                break
        elif c == ';' and depth == 0:
            break
        i += 1
    return text[start:i]


def parenthesized(text, start):
    """The text from `start`, just inside an opening parenthesis, to its matching closer."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] in '([{':
            depth += 1
        elif text[i] in ')]}':
            if depth == 0:
                return text[start:i]
            depth -= 1
    return text[start:]


def condition_proper(parenthesized):
    """An if's or switch's condition without its init-statement (a declaration names its value)."""
    depth = 0
    start = 0
    for i, c in enumerate(parenthesized):
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == ';' and depth == 0:
            start = i + 1
    return parenthesized[start:]


def has_statement(text, brace):
    """Whether the braces opened at `brace` hold a ';' at their own depth."""
    depth = 0
    for c in parenthesized(text, brace + 1):
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == ';' and depth == 0:
            return True
    return False


def is_braced_initializer(text, brace):
    """Whether the '{' at `brace` opens a braced initializer rather than a block: what comes before
    a block is a closer, a label or a keyword; a type, a name, '=', '(' or ',' comes before an
    initializer."""
    before = text[max(0, brace - 200):brace]
    if before.rstrip().endswith('{'):
        return not has_statement(text, brace)
    return not (BLOCK_AFTER.search(before) or TRAILING_RETURN.search(before))


def innermost_braces(text, positions):
    """For each of the ascending `positions`, the '{' most recently opened and still open there."""
    innermost = []
    stack = []
    i = 0
    for position in positions:
        for c_index in range(i, position):
            c = text[c_index]
            if c in '([{':
                stack.append(c_index)
            elif c in ')]}' and stack:
                stack.pop()
        i = position
        braces = [opener for opener in stack if text[opener] == '{']
        innermost.append(braces[-1] if braces else None)
    return innermost


# The shapes by name, each with what a finding says.
SHAPES = {
    'lambda-in-await': 'lambda with captures inside a co_await expression',
    'await-in-conditional-operator': 'co_await as an operand of the conditional operator',
    'await-in-condition': 'co_await in the condition of {}',
    'coroutine-lambda-captures': 'coroutine lambda with captures',
    'await-in-braced-initializer': 'co_await inside a braced initializer',
}


def check(path, shapes=SHAPES.keys()):
    """The (line, what) findings of the named shapes in one file."""
    return [(line, SHAPES[shape].format(detail))
            for line, shape, detail in check_text(open(path, encoding='utf-8').read()) if shape in shapes]


def check_text(source):
    """The (line, shape, detail) findings in one file's text, in line order."""
    findings = []
    text = strip_comments_and_strings(source)
    line_of = lambda position: text.count('\n', 0, position) + 1
    for match in re.finditer(r'\bco_(await|return)\b', text):
        expression = full_expression(text, match.start())
        if 'co_await' in expression:
            lambda_match = CAPTURING_LAMBDA.search(expression)
            if lambda_match:
                findings.append((line_of(match.start() + lambda_match.start()), 'lambda-in-await', ''))
    awaits = [match.start() for match in re.finditer(r'\bco_await\b', text)]
    for position, brace in zip(awaits, innermost_braces(text, awaits)):
        if brace is not None and is_braced_initializer(text, brace):
            findings.append((line_of(position), 'await-in-braced-initializer', ''))
    for match in AWAIT_IN_CONDITIONAL.finditer(text):
        if text[match.start()] == ':':
            line_start = text.rfind('\n', 0, match.start()) + 1
            if CASE_LABEL.search(text[line_start:match.start()]):
                continue
        findings.append((line_of(match.start()), 'await-in-conditional-operator', ''))
    for match in CONDITION.finditer(text):
        condition = condition_proper(parenthesized(text, match.end()))
        if re.search(r'\bco_await\b', condition):
            findings.append((line_of(match.start()), 'await-in-condition', match.group(1)))
    for match in COROUTINE_LAMBDA.finditer(text):
        findings.append((line_of(match.start()), 'coroutine-lambda-captures', ''))
    return sorted(set(findings))


def main(arguments):
    parser = argparse.ArgumentParser(description='Flags coroutine shapes that break at run time.')
    parser.add_argument('--shape', action='append', choices=SHAPES, help='check only these shapes')
    parser.add_argument('folders', nargs='+')
    options = parser.parse_args(arguments)
    shapes = options.shape or SHAPES.keys()
    flagged = 0
    for folder in options.folders:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if name.endswith(('.cpp', '.h')):
                    path = os.path.join(root, name)
                    for line, what in check(path, shapes):
                        print(f'{path}:{line}: {what}')
                        flagged += 1
    return 1 if flagged else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
