#!/usr/bin/env python3
"""The simplified-Chinese check finds traditional characters where a user reads them."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_simplified  # noqa: E402


class SimplifiedTest(unittest.TestCase):
    CASES = [
        # (text, the traditional characters it holds)
        ("提示：音效文件 error.wav 未能成功加载或路径错误。", ""),
        ("提示：音效檔 error.wav 未能成功載入或路徑錯誤。", "檔載徑錯誤"),
        ("✅ 请求头验证完成，KEY 有效。", ""),
        ("✅ 請求頭驗證完成", "請頭驗證"),
        # Characters simplified writing uses too are not flagged.
        ("著名 乾坤 於是", ""),
        ("ALPHA*4: 80.00 USDT", ""),
    ]

    def test_texts(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                self.assertEqual("".join(check_simplified.traditional_characters(text)), expected)

    def test_tree(self):
        root = pathlib.Path(tempfile.mkdtemp())
        files = {
            "src/gui/window/a.cpp": 'log("音效文件");\nlog("音效檔");\n',
            "resources/desktop/a.desktop": "Name[zh_CN]=Alpha 交易機器人\n",
            "README.zh-CN.md": "开始交易\n",
            "tests/gui/a_test.cpp": 'EXPECT_EQ(x, "音效檔");\n',  # tests may quote them
            "src/notes.txt": "音效檔\n",  # not a message file
        }
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        found = check_simplified.problems(root)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("src/gui/window/a.cpp:2: 檔"), found)
        self.assertTrue(found[1].startswith("resources/desktop/a.desktop:1: 機"), found)


if __name__ == "__main__":
    unittest.main()
