#!/usr/bin/env python3
"""Prints the word error rate of a recognised text against what was said: the fewest words
substituted, dropped or added to turn the said words into the recognised ones, over the number of
said words. Case and punctuation do not count; an apostrophe inside a word does.

Usage: word_errors.py SAID_FILE RECOGNISED_FILE
"""
import re
import sys


def words(text):
    return re.findall(r"[a-z0-9]+(?:'[a-z0-9]+)*", text.lower())


def edits(said, heard):
    row = list(range(len(heard) + 1))
    for i, word in enumerate(said, 1):
        previous, row[0] = row[0], i
        for j, other in enumerate(heard, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (word != other))
    return row[-1]


def main():
    said = words(open(sys.argv[1], encoding="utf-8").read())
    heard = words(open(sys.argv[2], encoding="utf-8").read())
    if not said:
        raise SystemExit("word_errors: nothing was said in " + sys.argv[1])
    print(f"{edits(said, heard) / len(said):.2f}")


if __name__ == "__main__":
    main()
