#!/usr/bin/env python3
"""Checks that what a user reads is written in simplified Chinese.

Scans the program's messages (src/, sim/), its shipped files (resources/) and the Chinese
README for characters that exist only in traditional writing (音效檔 for 音效文件, 載入
for 加载). The list holds the traditional forms of characters a message of this program
is likely to use, and none that simplified writing uses as well (著, 乾, 於 stay out).
"""
import pathlib
import sys

TRADITIONAL_ONLY = frozenset(
    "檔載錯誤設據當開關閉時間點選擇幣價數單買賣額帳賬戶號碼驗證請頭資訊連線網絡處執測試儲啟動態隨機輪顯確認視對話與為這個們來說會應該發現還沒經過讓給從後麼樣義務規則實際體統計結構區塊鏈節紀錄歷徑鐘錢貨訂餘損虧標準總級鍵鑰權屬裡裏嗎係傳換運進達遠邊離雙難電腦瀏覽複製貼氣萬億幫檢舊員議題問語記憶佈導學習寫讀聽見觀覺變響聲輸狀況團隊長誌報穩續斷繼擊緩衝異嚴終風險倉掛銷購憑鎖滿無"
)

SCANNED = ("src", "sim", "resources", "README.zh-CN.md")
SUFFIXES = {".cpp", ".h", ".json", ".desktop", ".service", ".timer", ".md"}


def traditional_characters(text):
    """The traditional-only characters of text, in order, each once."""
    seen = []
    for character in text:
        if character in TRADITIONAL_ONLY and character not in seen:
            seen.append(character)
    return seen


def scanned_files(root):
    for name in SCANNED:
        path = root / name
        if path.is_file():
            yield path
        elif path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES and p.is_file())


def problems(root):
    found = []
    for path in scanned_files(root):
        text = path.read_text(encoding="utf-8")
        for number, line in enumerate(text.splitlines(), 1):
            hits = traditional_characters(line)
            if hits:
                found.append(f"{path.relative_to(root)}:{number}: {''.join(hits)}: {line.strip()}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = problems(root)
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} line(s) with traditional characters; write them in simplified Chinese")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
