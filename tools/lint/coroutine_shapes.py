#!/usr/bin/env python3
"""Flags coroutine shapes that break at run time in the compilers we build with.

1. A lambda with captures written inside a co_await expression: g++-12 destroys such a closure
   twice (a double free when a capture owns memory).
2. co_await as an operand of the conditional operator: g++-12 destroys the result twice.
3. co_await in the condition of if, while or switch: g++-12 resumes some such coroutines with a
   corrupt frame (an illegal instruction or a crash in the awaited coroutine).
4. A coroutine lambda with captures: the captures live in the closure, not in the coroutine frame,
   and dangle once the closure is gone. State comes in as parameters instead.
The awaited value goes into a named local first; state comes in as parameters.

Usage: coroutine_shapes.py DIR...   (exit status 1 when something is flagged)
"""
import os
import re
import sys

CAPTURING_LAMBDA = re.compile(r'\[\s*[^\[\]\s][^\[\]]*\]\s*(\([^()]*\)\s*)?(mutable\s*)?(->[^{;]*)?\{')
COROUTINE_LAMBDA = re.compile(
    r'\[\s*[^\[\]\s][^\[\]]*\]\s*\([^()]*\)\s*(mutable\s*)?->\s*(boost::)?(asio::)?awaitable\b')
AWAIT_IN_CONDITIONAL = re.compile(r'[?:]\s*co_await\b')
CONDITION = re.compile(r'\b(if|while|switch)\s*\(')
CASE_LABEL = re.compile(r'(\bcase\b[^?]*|\bdefault\s*|:)$')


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


def check(path):
    findings = []
    text = strip_comments_and_strings(open(path, encoding='utf-8').read())
    line_of = lambda position: text.count('\n', 0, position) + 1
    for match in re.finditer(r'\bco_(await|return)\b', text):
        expression = full_expression(text, match.start())
        if 'co_await' in expression:
            lambda_match = CAPTURING_LAMBDA.search(expression)
            if lambda_match:
                findings.append((line_of(match.start() + lambda_match.start()),
                                 'lambda with captures inside a co_await expression'))
    for match in AWAIT_IN_CONDITIONAL.finditer(text):
        if text[match.start()] == ':':
            line_start = text.rfind('\n', 0, match.start()) + 1
            if CASE_LABEL.search(text[line_start:match.start()]):
                continue
        findings.append((line_of(match.start()), 'co_await as an operand of the conditional operator'))
    for match in CONDITION.finditer(text):
        condition = condition_proper(parenthesized(text, match.end()))
        if re.search(r'\bco_await\b', condition):
            findings.append((line_of(match.start()), 'co_await in the condition of ' + match.group(1)))
    for match in COROUTINE_LAMBDA.finditer(text):
        findings.append((line_of(match.start()), 'coroutine lambda with captures'))
    return sorted(set(findings))


def main(folders):
    flagged = 0
    for folder in folders:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if name.endswith(('.cpp', '.h')):
                    path = os.path.join(root, name)
                    for line, what in check(path):
                        print(f'{path}:{line}: {what}')
                        flagged += 1
    return 1 if flagged else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
