#!/usr/bin/env python3
"""The layering check refuses what it must and accepts the allowed directions."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402


def tree(files):
    root = pathlib.Path(tempfile.mkdtemp())
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (root / "sim").mkdir(exist_ok=True)
    return root


class LayeringTest(unittest.TestCase):
    CASES = [
        # (file, its text, expected number of problems)
        ("src/core/engine/a.cpp", '#include "core/base/runtime.h"\n#include "common/decimal.h"\n', 0),
        ("src/core/engine/a.cpp", '#include "core/exchange/api_client.h"\n', 1),
        ("src/net/http/a.cpp", '#include "core/base/exchange_api.h"\n', 1),
        ("src/common/a.cpp", '#include "net/http/http_reply.h"\n', 1),
        ("src/core/base/a.cpp", '#include "gui/logic/bot_run.h"\n', 1),
        ("src/gui/app/a.cpp", '#include "core/factory/trading_bot_factory.h"\n', 0),
        ("src/gui/logic/a.cpp", '#include "gui/window/main_window.h"\n', 1),
        ("src/core/streams/a.cpp", "#include <QString>\n", 1),
        ("src/gui/window/a.cpp", "#include <QString>\n", 0),
        ("sim/a.cpp", '#include "core/base/runtime.h"\n', 1),
        ("src/elsewhere/a.cpp", "", 1),
        ("src/core/base/x.cmake", "", 1),
    ]

    def test_cases(self):
        for name, text, expected in self.CASES:
            with self.subTest(name=name, text=text):
                problems = check_layers.check(tree({name: text}))
                self.assertEqual(len(problems), expected, problems)


if __name__ == "__main__":
    unittest.main()
