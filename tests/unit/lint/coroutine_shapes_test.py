#!/usr/bin/env python3
"""The coroutine shapes check on a table of snippets: each shape flagged where it is written, and the
sound way of writing the same thing left alone.

Usage: coroutine_shapes_test.py PATH_TO_coroutine_shapes.py
"""
import os
import sys
import unittest

# (snippet, the shapes flagged in it as (line, SHAPES key), in line order)
CASES = [
    # A lambda with captures inside a co_await expression, and a plain function object instead.
    ('co_await run([&] { done = true; });', [(1, 'lambda-in-await')]),
    ('auto mark = [&] { done = true; };\nco_await run(mark);', []),
    # co_await as an operand of ?:, and a case label that only looks like one.
    ('auto n = ready ? co_await f() : 0;', [(1, 'await-in-conditional-operator')]),
    ('switch (k) {\ncase 1: co_await f(); break;\n}', []),
    # co_await in a condition, and the named local of an init-statement.
    ('if (co_await f()) {\n  g();\n}', [(1, 'await-in-condition')]),
    ('while (!co_await f()) {\n}', [(1, 'await-in-condition')]),
    ('if (auto done = co_await f(); done) {\n  g();\n}', []),
    # A coroutine lambda with captures, and one that takes its state as parameters.
    ('auto task = [&]() -> asio::awaitable<void> { co_await f(); };', [(1, 'coroutine-lambda-captures')]),
    ('auto task = [](State& s) -> asio::awaitable<void> { co_await f(s); };', []),
    # co_await inside a braced initializer, in each place one is written.
    ('Pair p{co_await f(), 1};', [(1, 'await-in-braced-initializer')]),
    ('co_return Pair{co_await f(), co_await g()};',
     [(1, 'await-in-braced-initializer'), (1, 'await-in-braced-initializer')]),
    ('co_return {co_await f()};', [(1, 'await-in-braced-initializer')]),
    ('auto v = std::vector<int>{\n  co_await f()};', [(2, 'await-in-braced-initializer')]),
    ('Outer o{{co_await f(), 1}};', [(1, 'await-in-braced-initializer')]),
    ('p = {0, co_await f()};', [(1, 'await-in-braced-initializer')]),
    ('use(Pair{wrap(co_await f()), 1});', [(1, 'await-in-braced-initializer')]),
    ('Holder::Holder() : value_{co_await f()} {}', [(1, 'await-in-braced-initializer')]),
    # ... and co_await in blocks, which are not initializers, however they are opened.
    ('auto first = co_await f();\nPair p{std::move(first), 1};', []),
    ('asio::awaitable<void> run() { co_await f(); }', []),
    ('asio::awaitable<void> Worker::run() const { co_await f(); }', []),
    ('if (ready) {\n  if (auto r = co_await f(); !r) {\n    co_return;\n  }\n}', []),
    ('auto drain = [](End& end) -> asio::awaitable<void> {\n  while (co_await read(end)) {\n  }\n};',
     [(2, 'await-in-condition')]),
    ('try {\n  co_await f();\n} catch (...) {\n}', []),
    ('do {\n  co_await f();\n} while (more);', []),
    ('switch (k) {\ncase 1: {\n  co_await f();\n}\n}', []),
    ('{\n  {\n    co_await f();\n  }\n}', []),
    ('Task t{[](State& s) -> asio::awaitable<void> { co_await f(s); }};', []),
    # Comments and strings are not code.
    ('// Pair p{co_await f()};\nauto s = "{co_await f()}";', []),
]


class CoroutineShapes(unittest.TestCase):
    def test_cases(self):
        for snippet, expected in CASES:
            with self.subTest(snippet=snippet):
                found = [(line, shape) for line, shape, _ in lint.check_text(snippet)]
                self.assertEqual(found, sorted(set(expected)))

    def test_every_shape_has_a_case(self):
        covered = {shape for _, expected in CASES for _, shape in expected}
        self.assertEqual(covered, set(lint.SHAPES))


if __name__ == '__main__':
    sys.dont_write_bytecode = True  # nothing written beside the sources
    sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv.pop(1))))
    import coroutine_shapes as lint
    unittest.main()
