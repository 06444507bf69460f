#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>: small inputs of the shapes the readers'
tests use, and copies of the JSON fixtures of tests/data. Run again after adding a seed here;
inputs that a fuzzing run found (crashes, named crash-*) are committed beside them by hand."""
import json
import os
import shutil
import struct
import sys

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
               "recorder_sync_file": recorder_sync_seeds}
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
