#!/usr/bin/env python3
"""Writes the small byte-level tokenizer the tests load, and the ids a plain reference
implementation (written here independently of the C++ code) gives for a list of texts.

Run from this folder: python3 make_small_tokenizer.py
Outputs tokenizer.json, tokenizer_config.json and expected.json beside this script.
"""
import json
import os
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def bytes_to_unicode():
    """GPT-2's byte alphabet, in the order that gives the base ids 0..255."""
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
                 + list(range(ord("®"), ord("ÿ") + 1)))
    order = list(printable)
    chars = list(printable)
    extra = 0
    for b in range(256):
        if b not in printable:
            order.append(b)
            chars.append(256 + extra)
            extra += 1
    return [(b, chr(c)) for b, c in zip(order, chars)]


ALPHABET = bytes_to_unicode()
BYTE_CHAR = {b: c for b, c in ALPHABET}
CHAR_BYTE = {c: b for b, c in ALPHABET}


def byte_level(text):
    return "".join(BYTE_CHAR[b] for b in text.encode("utf-8"))


MERGES = [
    ("Ġ", "t"), ("l", "l"), ("e", "ll"), ("h", "ell"), ("hell", "o"), ("h", "e"), ("Ġt", "he"),
    ("Ġ", "w"), ("o", "r"), ("Ġw", "or"), ("l", "d"), ("Ġwor", "ld"),
    ("Ã", "©"), ("c", "a"), ("f", "Ã©"), ("ca", "fÃ©"),      # "café", é as one token
    ("ä", "¸"), ("ä¸", "Ń"),                                    # "中"
    ("ð", "Ł"),                                                 # only the first two bytes of 😀
    ("'", "s"), ("Ġ", "Ġ"), ("Ċ", "Ċ"),
    ("a", "a"),                                                 # "aaa" -> aa, a
    ("b", "c"), ("a", "b"),                                     # "abc" -> a, bc: rank beats position
    ("1", "2"), ("12", "3"), ("Ġ", "4"),
]

ADDED = [  # (id, content, lstrip, rstrip, single_word, special)
    (50257, "<|endoftext|>", False, False, False, True),
    (50258, "<|startoftranscript|>", False, False, False, True),
    (50259, "<|en|>", False, False, False, True),
    (50260, "<|de|>", False, False, False, True),
    (50358, "<|translate|>", False, False, False, True),
    (50359, "<|transcribe|>", False, False, False, True),
    (50360, "<|startofprev|>", False, False, False, True),
    (50362, "<|nocaptions|>", False, False, False, True),
    (50363, "<|notimestamps|>", False, False, False, True),
    (50364, "<|0.00|>", False, False, False, True),
    (50365, "<|0.02|>", False, False, False, True),
    (50400, "<mask>", True, False, False, True),
    (50401, "<sep>", False, True, False, True),
    (50402, "[w]", False, False, True, False),
]


def build_vocab():
    vocab = {c: i for i, (_, c) in enumerate(ALPHABET)}
    for a, b in MERGES:
        assert a in vocab and b in vocab, (a, b)
        vocab.setdefault(a + b, len(vocab))
    vocab["<|endoftext|>"] = 50257  # listed in the vocabulary too, with the same id
    return vocab


WHITE_SPACE = set(chr(c) for c in list(range(0x09, 0x0E)) + [0x20, 0x85, 0xA0, 0x1680]
                  + list(range(0x2000, 0x200B)) + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def is_letter(c):
    return unicodedata.category(c).startswith("L")


def is_number(c):
    return unicodedata.category(c).startswith("N")


def is_other(c):
    return not (c in WHITE_SPACE or is_letter(c) or is_number(c))


def split(text):
    """The GPT-2 pattern, scanned by hand."""
    pieces = []
    i, n = 0, len(text)
    while i < n:
        for contraction in ("'s", "'t", "'re", "'ve", "'m", "'ll", "'d"):
            if text.startswith(contraction, i):
                pieces.append(contraction)
                i += len(contraction)
                break
        else:
            matched = False
            for cls in (is_letter, is_number, is_other):
                start = i + 1 if text[i] == " " and i + 1 < n and cls(text[i + 1]) else i
                if start < n and cls(text[start]) and not (start == i and text[i] == " " and cls is is_other):
                    j = start
                    while j < n and cls(text[j]):
                        j += 1
                    pieces.append(text[i:j])
                    i = j
                    matched = True
                    break
            if matched:
                continue
            j = i
            while j < n and text[j] in WHITE_SPACE:
                j += 1
            assert j > i
            end = j if j == n or j - i == 1 else j - 1
            pieces.append(text[i:end])
            i = end
    return pieces


RANKS = {pair: rank for rank, pair in enumerate(MERGES)}


def bpe(token):
    """The original GPT-2 loop: merge every occurrence of the best-ranked pair, repeat."""
    word = list(token)
    while len(word) > 1:
        pairs = set(zip(word, word[1:]))
        best = min(pairs, key=lambda p: RANKS.get(p, float("inf")))
        if best not in RANKS:
            break
        merged, k = [], 0
        while k < len(word):
            if k + 1 < len(word) and (word[k], word[k + 1]) == best:
                merged.append(word[k] + word[k + 1])
                k += 2
            else:
                merged.append(word[k])
                k += 1
        word = merged
    return word


def is_word_char(c):
    return unicodedata.category(c)[0] in "LMN" or c == "_"


def encode(text, vocab):
    ids, seg_start, i = [], 0, 0

    def encode_segment(segment):
        for piece in split(segment):
            ids.extend(vocab[t] for t in bpe(byte_level(piece)))

    while i < len(text):
        best = None
        for tid, content, lstrip, rstrip, single, _ in ADDED:
            if text.startswith(content, i) and (best is None or len(content) > len(best[1])):
                best = (tid, content, lstrip, rstrip, single)
        if best is None:
            i += 1
            continue
        tid, content, lstrip, rstrip, single = best
        start, end = i, i + len(content)
        if single and ((start > 0 and is_word_char(text[start - 1])) or (end < len(text) and is_word_char(text[end]))):
            i += 1
            continue
        if lstrip:
            while start > seg_start and text[start - 1] in WHITE_SPACE:
                start -= 1
        if rstrip:
            while end < len(text) and text[end] in WHITE_SPACE:
                end += 1
        encode_segment(text[seg_start:start])
        ids.append(tid)
        seg_start = i = end
    encode_segment(text[seg_start:])
    return ids


TEXTS = [
    "the", " the", "hello world", "Hello World", "it's", "they're", "a  b", "end   ",
    "line\n\nnext", "tab\tsep", "123 4567 12", "aaa", "abc", "café", "Café au lait", "naïve",
    "n\u0303o", "中文", "😀", "x 😀 y", "\u00a0nbsp", "Ünïcödé ☃ ÿ", "e-mail: me@example.com!",
    "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> hello<|endoftext|>",
    "<|en|>x<|endoftext|>", "<|en", "a <mask> b", "a<sep>  c", "[w] x[w]y [w]", "", "   ",
]


def main():
    vocab = build_vocab()
    data = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": tid, "content": content, "single_word": single, "lstrip": lstrip, "rstrip": rstrip,
             "normalized": False, "special": special}
            for tid, content, lstrip, rstrip, single, special in ADDED
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<|startoftranscript|>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
                           "pair": [], "special_tokens": {}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab,
                  # Both spellings of a merge appear in these files.
                  "merges": [f"{a} {b}" if k % 2 == 0 else [a, b] for k, (a, b) in enumerate(MERGES)]},
    }
    config = {"tokenizer_class": "WhisperTokenizer", "errors": "replace", "add_prefix_space": False,
              "model_max_length": 1024, "clean_up_tokenization_spaces": True,
              "bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>"}
    expected = [{"text": t, "ids": encode(t, vocab)} for t in TEXTS]
    for name, value in (("tokenizer.json", data), ("tokenizer_config.json", config),
                        ("expected.json", expected)):
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
