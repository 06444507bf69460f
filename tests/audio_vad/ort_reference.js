#!/usr/bin/env node
// Runs the Silero voice-activity model through ONNX Runtime itself (onnxruntime-node, its
// CPU library) over the frames of a 16 kHz mono 16-bit WAV file, framed the way the
// detector frames them: 512 new samples per frame (the last one zero-padded) after the
// previous frame's last 64 samples (zeros before the first), the state carried over.
//
//   node ort_reference.js probs MODEL WAV        prints {"probs":[...],"state":[...]}
//   node ort_reference.js time MODEL WAV RUNS    prints {"us_per_frame":...,"runs":...}
//
// "state" is the state after the last frame; "time" runs RUNS frames (cycling through the
// file) after a warm-up and reports the mean wall time of one run.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const toolsRequire = createRequire(path.join(__dirname, '..', 'tools', 'package.json'));
const ort = toolsRequire('onnxruntime-node');

const FRAME = 512;
const CONTEXT = 64;

function readWav16kMono(file) {
  const buf = fs.readFileSync(file);
  if (buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file}: not a RIFF/WAVE file`);
  }
  let fmt = null;
  let data = null;
  for (let at = 12; at + 8 <= buf.length;) {
    const id = buf.toString('ascii', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      fmt = { format: buf.readUInt16LE(body), channels: buf.readUInt16LE(body + 2),
              rate: buf.readUInt32LE(body + 4), bits: buf.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      data = buf.subarray(body, Math.min(body + size, buf.length));
    }
    at = body + size + (size & 1);
  }
  if (!fmt || !data) throw new Error(`${file}: missing fmt or data chunk`);
  if (fmt.format !== 1 || fmt.channels !== 1 || fmt.rate !== 16000 || fmt.bits !== 16) {
    throw new Error(`${file}: expected 16 kHz mono 16-bit PCM`);
  }
  const samples = new Float32Array(data.length >> 1);
  for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(2 * i) / 32768;
  return samples;
}

// The model inputs of every frame, each 576 samples.
function frameInputs(samples) {
  const inputs = [];
  let context = new Float32Array(CONTEXT);
  for (let start = 0; start < samples.length; start += FRAME) {
    const input = new Float32Array(CONTEXT + FRAME);
    input.set(context, 0);
    input.set(samples.subarray(start, Math.min(start + FRAME, samples.length)), CONTEXT);
    context = input.slice(input.length - CONTEXT);
    inputs.push(input);
  }
  return inputs;
}

async function main() {
  const [mode, modelPath, wavPath, runsText] = process.argv.slice(2);
  if (!['probs', 'time'].includes(mode) || !modelPath || !wavPath) {
    throw new Error('usage: ort_reference.js probs|time MODEL WAV [RUNS]');
  }
  // Default session options: no thread counts, no optimisation level, CPU provider.
  const session = await ort.InferenceSession.create(modelPath);
  const [audioName, stateName, rateName] = session.inputNames;
  const [probName, nextStateName] = session.outputNames;
  const rate = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
  const inputs = frameInputs(readWav16kMono(wavPath));

  let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
  const step = async (input) => {
    const out = await session.run({
      [audioName]: new ort.Tensor('float32', input, [1, CONTEXT + FRAME]),
      [stateName]: state,
      [rateName]: rate,
    });
    state = out[nextStateName];
    return out[probName].data[0];
  };

  if (mode === 'probs') {
    const probs = [];
    for (const input of inputs) probs.push(await step(input));
    process.stdout.write(JSON.stringify({ probs, state: Array.from(state.data) }) + '\n');
    return;
  }

  const runs = Math.max(1, Number.parseInt(runsText || '2000', 10));
  for (let i = 0; i < 200; i++) await step(inputs[i % inputs.length]);
  const started = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await step(inputs[i % inputs.length]);
  const elapsed = Number(process.hrtime.bigint() - started);
  process.stdout.write(JSON.stringify({ us_per_frame: elapsed / runs / 1000, runs }) + '\n');
}

main().catch((err) => {
  process.stderr.write(`ort_reference: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
