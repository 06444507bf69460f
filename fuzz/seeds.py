#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>: small inputs of the shapes the readers'
tests use, and copies of the JSON fixtures of tests/data. Run again after adding a seed here;
inputs that a fuzzing run found (crashes, named crash-*) are committed beside them by hand."""
import bz2
import json
import lzma
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- JSON records ----------------------------------------------------------------------------
def json_seeds():
    for sub in ("config", "settings", "core"):
        base = os.path.join(ROOT, "tests", "data", sub)
        for dirpath, _, files in os.walk(base):
            for f in sorted(files):
                src = os.path.join(dirpath, f)
                rel = os.path.relpath(src, base).replace(os.sep, "_")
                with open(src, "rb") as fh:
                    put("json_records", f"{sub}_{rel}", fh.read())
    record = {"id": "1700000000000-000000001", "timestamp": 1700000000000, "content": "hello world",
              "duration": 3, "wordCount": 2, "rawContent": "hello  world"}
    put("json_records", "history_record.json", json.dumps(record))
    put("json_records", "history_records.json", json.dumps([record, dict(record, id="x", rawContent=None)]))
    put("json_records", "numbers.json", '[0,-0,1e308,-1e-308,18446744073709551615,-9223372036854775808,0.7,1.0,2.5e-3]')
    put("json_records", "strings.json", '["\\u00e9\\ud83d\\ude00","\\u0000","tab\\t","\\ud800"]')
    put("json_records", "duplicate_keys.json", '{"content":"a","content":"b"}')
    put("json_records", "nested.json", "[" * 200 + "]" * 200)


# ---- GGUF ------------------------------------------------------------------------------------
def gguf_string(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return struct.pack("<Q", len(b)) + b


def gguf_value(kind, v):
    if kind == "str":
        return struct.pack("<I", 8) + gguf_string(v)
    if kind == "bool":
        return struct.pack("<I", 7) + struct.pack("<B", 1 if v else 0)
    if kind == "u8":
        return struct.pack("<IB", 0, v)
    if kind == "u32":
        return struct.pack("<II", 4, v)
    if kind == "i32":
        return struct.pack("<Ii", 5, v)
    if kind == "u64":
        return struct.pack("<IQ", 10, v)
    if kind == "f32":
        return struct.pack("<If", 6, v)
    if kind == "f64":
        return struct.pack("<Id", 12, v)
    if kind == "strs":
        return struct.pack("<IIQ", 9, 8, len(v)) + b"".join(gguf_string(s) for s in v)
    if kind == "u32s":
        return struct.pack("<IIQ", 9, 4, len(v)) + b"".join(struct.pack("<I", x) for x in v)
    raise ValueError(kind)


def gguf(pairs, version=3, magic=b"GGUF", tensors=0):
    out = magic + struct.pack("<IQQ", version, tensors, len(pairs))
    for key, kind, v in pairs:
        out += gguf_string(key) + gguf_value(kind, v)
    return out


def gguf_seeds():
    put("gguf", "whisper.gguf", gguf([
        ("general.architecture", "str", "whisper"),
        ("general.name", "str", "Whisper tiny"),
        ("general.languages", "strs", ["en", "de", "zh"]),
        ("stt.capability.translate", "bool", True),
        ("stt.capability.lang_detect", "u8", 1),
        ("stt.capability.streaming", "i32", 0),
    ]))
    put("gguf", "version2_unknown_arch.gguf", gguf([
        ("general.alignment", "u32", 32),
        ("general.architecture", "str", "Parakeet"),
        ("stt.variant", "str", "tdt"),
        ("other.values", "u32s", [1, 2, 3]),
        ("other.big", "u64", 1 << 40),
        ("other.f", "f32", 0.5),
        ("other.d", "f64", 2.5),
    ], version=2))
    put("gguf", "sphinx.gguf", gguf([
        ("general.architecture", "str", "pocketsphinx"),
        ("sphinx.dictionary", "str", "hello HH AH L OW"),
        ("tokenizer.ggml.tokens", "strs", ["a", "b", "\xff".encode("latin-1").decode("latin-1")]),
    ]))
    put("gguf", "invalid_utf8.gguf", gguf([("general.architecture", "str", b"whis\xffper")]))
    put("gguf", "empty_metadata.gguf", gguf([]))
    put("gguf", "bad_magic.gguf", gguf([], magic=b"GGML"))
    put("gguf", "version4.gguf", gguf([], version=4))
    put("gguf", "truncated.gguf", gguf([("general.architecture", "str", "whisper")])[:30])


# ---- WAV -------------------------------------------------------------------------------------
def wav(samples, rate=16000, channels=1, bits=16, fmt_tag=1, extra_chunks=b"", fmt_extra=b""):
    if fmt_tag == 3:
        data = b"".join(struct.pack("<f", s) for s in samples)
    elif bits == 16:
        data = b"".join(struct.pack("<h", s) for s in samples)
    else:
        data = bytes(samples)
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits) + fmt_extra
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + extra_chunks
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def wav_seeds():
    tone = [int(8000 * ((i % 40) - 20) / 20) for i in range(200)]
    put("wav", "pcm16_mono_16k.wav", wav(tone))
    put("wav", "pcm16_stereo_8k.wav", wav(tone, rate=8000, channels=2))
    put("wav", "float_mono_48k.wav", wav([x / 32768 for x in tone], rate=48000, bits=32, fmt_tag=3))
    put("wav", "list_chunk_odd.wav", wav(tone[:50], extra_chunks=b"LIST" + struct.pack("<I", 3) + b"abc\x00"))
    put("wav", "fmt_18.wav", wav(tone[:50], fmt_extra=b"\x00\x00"))
    put("wav", "pcm8_refused.wav", wav([128] * 64, bits=8))
    put("wav", "extensible_refused.wav", wav(tone[:20], fmt_tag=0xFFFE))
    put("wav", "rate_zero.wav", wav(tone[:20], rate=0))
    put("wav", "no_data.wav", b"RIFF" + struct.pack("<I", 40) + b"WAVEfmt " + struct.pack("<I", 16) +
        struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16) + b"junk" + struct.pack("<I", 4) + b"1234")
    src = os.path.join(ROOT, "tests", "data", "audio", "dictation_hello_16k.wav")
    with open(src, "rb") as fh:
        put("wav", "dictation_hello_16k_head.wav", fh.read(2048))


# ---- ONNX ------------------------------------------------------------------------------------
class Pb:
    def __init__(self):
        self.buf = b""

    def _varint(self, v):
        out = b""
        while v >= 0x80:
            out += bytes([(v & 0x7F) | 0x80])
            v >>= 7
        return out + bytes([v])

    def varint(self, field, v):
        self.buf += self._varint(field << 3) + self._varint(v & 0xFFFFFFFFFFFFFFFF)
        return self

    def bytes(self, field, b):
        if isinstance(b, str):
            b = b.encode()
        self.buf += self._varint(field << 3 | 2) + self._varint(len(b)) + b
        return self

    def fixed32(self, field, f):
        self.buf += self._varint(field << 3 | 5) + struct.pack("<f", f)
        return self

    def msg(self, field, m):
        return self.bytes(field, m.buf)


def float_tensor(name, dims, fill, raw):
    t = Pb()
    n = 1
    for d in dims:
        t.varint(1, d)
        n *= d
    t.varint(2, 1).bytes(8, name)
    t.bytes(9 if raw else 4, struct.pack("<f", fill) * n)
    return t


def constant_node(output, tensor):
    attr = Pb().bytes(1, "value").msg(5, tensor).varint(20, 4)
    return Pb().bytes(2, output).bytes(4, "Constant").msg(5, attr)


def onnx_seeds():
    g = Pb()
    g.msg(1, constant_node("branch__encoder.0.reparam_conv.bias", float_tensor("encoder.0.reparam_conv.bias", [4], 0.5, True)))
    g.msg(1, constant_node("w", float_tensor("w", [2, 3], 1.0, False)))
    g.msg(5, float_tensor("model.decoder.decoder.2.bias", [1], 0.25, True))
    i64 = Pb().varint(2, 7).varint(7, 16000)
    g.msg(1, constant_node("rate16k", i64))
    node = Pb().bytes(1, "sr").bytes(1, "rate16k").bytes(2, "is16k").bytes(4, "Equal")
    node.msg(5, Pb().bytes(1, "alpha").fixed32(2, 0.5).varint(3, 7).bytes(4, "s").varint(20, 1))
    g.msg(1, node)
    put("onnx_weights", "constants.onnx", Pb().varint(1, 8).bytes(2, "pytorch").msg(7, g).buf)

    then_g = Pb().msg(5, float_tensor("model.decoder.rnn.bias_ih", [8], 0.0, True))
    else_g = Pb().msg(5, float_tensor("model.decoder.rnn.bias_ih", [8], 0.0, False))
    top = Pb().msg(1, constant_node("rate16k", Pb().varint(2, 7).varint(7, 16000)))
    top.msg(1, Pb().bytes(1, "sr").bytes(1, "rate16k").bytes(2, "is16k").bytes(4, "Equal"))
    then_attr = Pb().bytes(1, "then_branch").msg(6, then_g).varint(20, 5)
    else_attr = Pb().bytes(1, "else_branch").msg(6, else_g).varint(20, 5)
    top.msg(1, Pb().bytes(1, "is16k").bytes(2, "prob").bytes(2, "stateN").bytes(4, "If").msg(5, then_attr).msg(5, else_attr))
    top.msg(11, Pb().bytes(1, "sr"))
    top.msg(12, Pb().bytes(1, "prob"))
    put("onnx_weights", "branches.onnx", Pb().varint(1, 8).msg(7, top).buf)

    ints = Pb().bytes(1, "pads").bytes(8, Pb()._varint(1) + Pb()._varint(2)).varint(20, 7)
    t = Pb().varint(1, 2).varint(2, 7).bytes(7, Pb()._varint(3) + Pb()._varint(4)).bytes(8, "shape")
    put("onnx_weights", "int64_typed.onnx",
        Pb().varint(1, 7).msg(7, Pb().msg(1, Pb().bytes(4, "Pad").msg(5, ints)).msg(5, t)).buf)
    put("onnx_weights", "external.onnx",
        Pb().varint(1, 8).msg(7, Pb().msg(5, Pb().varint(1, 4).varint(2, 1).bytes(8, "x").varint(14, 1))).buf)
    model = os.path.join(ROOT, "resources", "models", "silero_vad_v6.2.1_16k.onnx")
    if os.path.exists(model):
        with open(model, "rb") as fh:
            put("onnx_weights", "silero_head.onnx", fh.read(4096))


# ---- tool server -----------------------------------------------------------------------------
def framed(body):
    b = body.encode()
    return b"Content-Length: " + str(len(b)).encode() + b"\r\n\r\n" + b


def tool_server_seeds():
    req = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
    uni = '{"jsonrpc":"2.0","id":"\u00e9","method":"\u5de5\u5177"}'
    put("tool_server", "lines.txt", "\n   \n\t\r\n" + req + "\r\n\n" + '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    put("tool_server", "broken_then_request.txt", '{"id":1,\n' + req + "\n")
    put("tool_server", "framed.txt", framed(req) + framed(uni))
    put("tool_server", "framed_extra_header.txt",
        b"content-length: " + str(len(uni.encode())).encode() + b"\r\nContent-Type: application/json\r\n\r\n" + uni.encode())
    put("tool_server", "mixed.txt", framed(req) + b"\n" + req.encode() + b"\n")
    put("tool_server", "unicode_space.txt", "\u3000" + req + "\u00a0\n")
    put("tool_server", "bad_length.txt", "Content-Length: 99999999999999999999999\r\n\r\n")
    put("tool_server", "short_body.txt", 'Content-Length: 40\r\n\r\n{"id":1}')
    put("tool_server", "invalid_utf8.txt", b'{"id":1,"method":"\xc3"}\n')
    put("tool_server", "last_line_open.txt", req)


# ---- dispatch --------------------------------------------------------------------------------
SAMPLE = {"text": "x", "boolean": True, "number": 1.5, "integer": 1, "count": 1, "signed integer": -1,
          "any": {}, "object": {}, "array of bytes": [1, 2, 3]}


def sample_of(kind):
    if kind in SAMPLE:
        return SAMPLE[kind]
    if kind.startswith("array of"):
        return []
    return {}


def dispatch_seeds():
    with open(os.path.join(ROOT, "src", "dispatch", "commands.json")) as fh:
        table = json.load(fh)["commands"]
    for row in table:
        if not row.get("wired"):
            continue
        name = row["name"]
        put("dispatch", f"{name}.empty", name + "\n{}")
        args = {}
        for p in row.get("params", []):
            args[p["key"]] = sample_of(p.get("type", "any"))
        if args:
            put("dispatch", f"{name}.args", name + "\n" + json.dumps(args))
    put("dispatch", "unknown_command", "no_such_command\n{}")
    unwired = [row["name"] for row in table if not row.get("wired")]
    if unwired:
        put("dispatch", "not_wired", unwired[0] + "\n{}")
    put("dispatch", "bad_args", 'get_log_level\n{"x":')


# ---- recorder sync files ---------------------------------------------------------------------

def recorder_sync_seeds():
    rid = "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c"
    entry = ('{"id":"%s","revision":1,"startedAt":5,"durationMs":7,"transcript":"words","summary":null,'
             '"status":"ready"}' % rid)
    put("recorder_sync_file", "revision", '{"version":1,"entry":%s}' % entry)
    summary = ('{"title":"T","overview":"O","sections":[{"title":"S","points":["p"]}],'
               '"actions":[{"task":"a","owner":null,"due":"friday"}],"flow":["x"]}')
    put("recorder_sync_file", "revision_with_summary",
        '{"version":1,"entry":%s}' % entry.replace('"summary":null', '"summary":' + summary))
    put("recorder_sync_file", "extra_key", '{"version":1,"extra":0,"entry":%s}' % entry)
    put("recorder_sync_file", "version_2", '{"version":2,"entry":%s}' % entry)
    put("recorder_sync_file", "tombstone", '{"version":1,"id":"%s","deleted":true}' % rid)
    d = "a" * 64
    put("recorder_sync_file", "names", "\n".join([
        f"{rid}.5.{d}.json", f"{rid}.05.{d}.json", f"{rid}.deleted.json", f".{rid}.3.{d}.json.icloud",
        f".{rid}.write-1-2-3.tmp", f".{rid}.write-{'1' * 65}.tmp", "notes.txt", ".icloud"]))
def twin_seeds():
    item = {"label": "直接", "detail": "d", "evidence": "帮我改一下"}
    profile = {"version": 1, "generatedAt": 1700000000000, "activeDays": 6, "sampleCount": 40,
               "archetype": "务实的指挥官", "headline": "h", "briefStyleSummary": "s", "briefTraits": [item],
               "speechTraits": [], "blindSpots": [["a", "b", "c"]], "aiPrompt": "p", "archetypeCode": "CMDR",
               "purity": 86, "cardQuote": "q", "shareQuote": "s"}
    put("twin_stores", "profile.json", json.dumps(profile, ensure_ascii=False, indent=2))
    put("twin_stores", "profile_array.json", json.dumps(list(profile.values())[:11]))
    put("twin_stores", "raw_answer.json", '{"archetype":"A","purity":"86","headline":null}')
    graph = {"version": 7,
             "entities": [{"id": " p1 ", "name": " Ann ", "kind": "Organization", "aliases": ["Bob", "bob", " BOB ", ""],
                           "mentions": 0, "source": " "}, ["t1", "Topic", "topic"]],
             "edges": [{"id": "e1", "srcId": "u_self", "rel": "WORKS_ON", "dstId": "t1", "confidence": 1.7,
                        "invalidAt": None}, ["e2", "u_self", "", "p1", "fact", "2025-01-01T00:00:00", None, "e1", 0.7]]}
    put("twin_stores", "graph.json", json.dumps(graph, ensure_ascii=False))
    put("twin_stores", "base64_png", "iVBORw0KGgpib2R5")
    put("twin_stores", "base64_bad_padding", "Zm9=")
    put("twin_stores", "answer_fenced",
        'Sure:\n```json\n{"archetype":"A","headline":"H","purity":120,"draft":" hi "}\n```\nbye')
    put("twin_stores", "answer_prose", '"{ x" then {"draft":"a\\"}"} and } more')


# ---- ZIP archives and Deflate64 ----------------------------------------------------------------
class BitWriter:
    """Deflate's bit order: values least significant bit first, Huffman codes most significant first."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, n):
        self.acc |= value << self.n
        self.n += n
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, n):
        self.bits(int(format(code, f"0{n}b")[::-1], 2), n)

    def fixed_symbol(self, sym):
        if sym < 144:
            self.code(0x30 + sym, 8)
        elif sym < 256:
            self.code(0x190 + sym - 144, 9)
        elif sym < 280:
            self.code(sym - 256, 7)
        else:
            self.code(0xC0 + sym - 280, 8)

    def done(self):
        return bytes(self.out) + (bytes([self.acc]) if self.n else b"")


def run_of_a(extra):
    """The start of a final fixed block: "a", then length code 285 (3 plus `extra` in 16 extra bits,
    a length only Deflate64 has) at distance 1."""
    w = BitWriter()
    w.bits(1, 1)
    w.bits(1, 2)
    w.fixed_symbol(ord("a"))
    w.fixed_symbol(285)
    w.bits(extra, 16)
    w.code(0, 5)
    return w


def deflate64_long_match():
    w = run_of_a(1000)
    w.fixed_symbol(256)
    return w.done(), b"a" * 1004


def deflate64_far_distances():
    """65539 times "a", "b", then matches at distances only Deflate64 has (codes 30 and 31)."""
    w = run_of_a(65535)
    w.fixed_symbol(ord("b"))
    w.fixed_symbol(257)  # length 3
    w.code(30, 5)
    w.bits(5, 14)  # distance 32769 + 5
    w.fixed_symbol(258)  # length 4
    w.code(31, 5)
    w.bits(0, 14)  # distance 49153
    w.fixed_symbol(256)
    return w.done(), b"a" * 65539 + b"b" + b"aaa" + b"aaaa"


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def sample_text(n):
    out, i = [], 0
    while sum(len(x) for x in out) < n:
        out.append(f"line {i} word{(i * 7919) % 50}\n")
        i += 1
    return "".join(out).encode()[:n]


def zip_file(members):
    """members: (name, method, stored bytes, crc, uncompressed size[, flags])."""
    local, central = b"", b""
    for m in members:
        name, method, data, crc, usize = m[:5]
        flags = m[5] if len(m) > 5 else 0
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(data), usize,
                             len(name), 0) + name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, flags, method, 0, 0x21, crc, len(data),
                               usize, len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(local), 0)
    return local + central + end


def zip_lzma(data):
    """Method 14: the LZMA SDK version, the properties' size, the properties, the raw stream."""
    filters = [{"id": lzma.FILTER_LZMA1}]
    c = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=filters)
    props = lzma._encode_filter_properties(filters[0])
    return b"\x09\x14" + struct.pack("<H", len(props)) + props + c.compress(data) + c.flush()


def damaged(data):
    out = bytearray(data)
    for i in range(len(out) // 3, min(len(out), len(out) // 3 + 8)):
        out[i] ^= 0xA5
    return bytes(out)


def member(name, method, data, packed=None, usize=None, crc=None, flags=0):
    if packed is None:
        packed = {0: lambda: data, 8: lambda: raw_deflate(data), 12: lambda: bz2.compress(data),
                  14: lambda: zip_lzma(data), 95: lambda: lzma.compress(data)}[method]()
    return (name, method, packed, zlib.crc32(data) if crc is None else crc, len(data) if usize is None else usize, flags)


def zip_seeds():
    text = sample_text(3000)
    long_stream, long_data = deflate64_long_match()
    far_stream, far_data = deflate64_far_distances()
    put("zip_archive", "stored.zip", zip_file([member(b"model.bin", 0, b"weights"), member(b"models/", 0, b"")]))
    put("zip_archive", "deflate.zip", zip_file([member(b"sense-voice/tokens.txt", 8, text),
                                                member(b"sense-voice/empty.txt", 8, b"")]))
    put("zip_archive", "deflate64.zip", zip_file([member(b"long.bin", 9, long_data, packed=long_stream),
                                                  member(b"far.bin", 9, far_data, packed=far_stream),
                                                  member(b"plain.txt", 9, text, packed=raw_deflate(text))]))
    put("zip_archive", "bzip2.zip", zip_file([member(b"b.txt", 12, text)]))
    put("zip_archive", "lzma_xz.zip", zip_file([member(b"l.txt", 14, text, flags=2), member(b"x.txt", 95, text)]))
    put("zip_archive", "damaged_streams.zip", zip_file(
        [member(b"d.txt", 8, text, packed=damaged(raw_deflate(text))),
         member(b"b.txt", 12, text, packed=damaged(bz2.compress(text))),
         member(b"l.txt", 14, text, packed=zip_lzma(text)[:6]),
         member(b"x.txt", 95, text, packed=lzma.compress(text)[:30]),
         member(b"u.txt", 77, text, packed=text)]))
    # The stored sizes lie: smaller than the stream decodes to (a bomb), larger than it holds.
    put("zip_archive", "size_lying.zip", zip_file([member(b"bomb.bin", 8, b"z" * 100000, usize=1000),
                                                   member(b"short.bin", 0, b"abc", usize=10),
                                                   member(b"bomb64.bin", 9, long_data, packed=long_stream, usize=10)]))
    put("zip_archive", "wrong_crc.zip", zip_file([member(b"bad.txt", 8, text, crc=0x12345678)]))
    put("zip_archive", "unsafe_names.zip", zip_file([member(n, 0, b"evil") for n in
                                                     (b"", b"../evil.txt", b"/etc/x", b"C:\\x", b"a\\..\\..\\x",
                                                      b"nul\0.txt", b"keep/../inside.txt", b"\\\\?\\C:\\x")]))
    put("zip_archive", "encrypted.zip", zip_file([member(b"secret.txt", 8, text, flags=1)]))
    whole = zip_file([member(b"a.txt", 8, text), member(b"b.txt", 8, text)])
    put("zip_archive", "cut_short.zip", whole[: len(whole) // 2])
    # The central directory says the data lies past the end of the file.
    put("zip_archive", "data_past_end.zip", zip_file([member(b"x.bin", 0, b"0123456789", packed=b"01234")]))


def inflate64_seeds():
    text = sample_text(3000)
    long_stream, _ = deflate64_long_match()
    far_stream, _ = deflate64_far_distances()
    put("inflate64", "long_match", long_stream)
    put("inflate64", "far_distances", far_stream)
    put("inflate64", "dynamic_block", raw_deflate(text, 9))
    put("inflate64", "stored_block", raw_deflate(b"not compressible" * 3, 0))
    put("inflate64", "cut_short", far_stream[: len(far_stream) // 2])
    put("inflate64", "reserved_block_type", bytes([0b111]))


# ---- model answers ----------------------------------------------------------------------------
def model_answers_seeds():
    put("model_answers", "sse-deltas",
        'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\ndata: {"choices":[{"delta":{"content":"lo"}}]}\n\n'
        "data: [DONE]\n\n")
    put("model_answers", "segments",
        '<think>hm</think>\n\n{"segments":[{"text":"A"},{"blank":{"id":"b1","label":"x","kind":"fix","template":"{c}",'
        '"ui":{"type":"choice","field":"c","options":["a","b"],"default":"a"}}},{"text":"B\\u4e2d\\ud83d\\ude00"}]}')
    put("model_answers", "candidates-json", '```json\n["杭州","航州","选中",""]\n```')
    put("model_answers", "candidates-lines", "1. 杭州\n2、航州\n- “行舟”\n")
    put("model_answers", "compact", '{"t":"我用 千问","n":[{"w":"千问","c":["千问","欠问"]}]}')


def main():
    targets = {"json_records": json_seeds, "gguf": gguf_seeds, "wav": wav_seeds, "onnx_weights": onnx_seeds,
               "tool_server": tool_server_seeds, "dispatch": dispatch_seeds,
               "twin_stores": twin_seeds, "model_answers": model_answers_seeds,
               "recorder_sync_file": recorder_sync_seeds, "zip_archive": zip_seeds, "inflate64": inflate64_seeds}
    chosen = sys.argv[1:] or list(targets)
    for t in chosen:
        d = os.path.join(CORPUS, t)
        # Keep committed findings (crash-*, regression-*); write the seeds anew.
        if os.path.isdir(d):
            for f in os.listdir(d):
                if not f.startswith(("crash-", "regression-")):
                    os.remove(os.path.join(d, f))
        targets[t]()


if __name__ == "__main__":
    main()
