/**
 * Clip capture: a short microphone recording made inside the page (re-speaking a word in the pick
 * window, speaking into the review card). It ends on silence after speech, when nobody speaks
 * within the first seconds, or at the length limit, and yields a 16 kHz mono 16-bit WAV file.
 *
 * Time is measured in captured audio (samples at the device rate), so a capture ends after the
 * same stretch of sound however the page's timers run; a timer enforces the length limit as well.
 * The microphone claim of the window is always released and the tracks always stopped.
 */
import { claimWebMic } from "../i18n/bridge";

export const CLIP_RATE = 16000;
export const BLOCK_SAMPLES = 4096;
export const NOISE_FLOOR_START = 0.004;
export const SPEECH_LEVEL_MIN = 0.012;
const FLOOR_BLOCKS = 3;

export interface ClipOptions {
  /** Silence after speech that ends the capture (900 ms). */
  silenceMs?: number;
  /** How long to wait for the first speech (5,000 ms). */
  noSpeechMs?: number;
  /** The longest capture (30,000 ms). */
  maxMs?: number;
  /** Called with the root mean square of every block. */
  onLevel?: (rms: number) => void;
}

export interface WavClip {
  /** The whole WAV file. */
  bytes: Uint8Array;
  sampleRate: number;
  /** Number of 16-bit samples after the header. */
  samples: number;
  durationMs: number;
}

export interface ClipSnapshot extends WavClip {
  /** Earlier blocks were left out. */
  truncated: boolean;
}

export interface ClipCapture {
  /** The clip, or none when no speech was heard; rejects when the microphone cannot be had. */
  done: Promise<WavClip | null>;
  /** Ends the capture now; what was recorded is kept. */
  stop(): void;
  /** The WAV of the latest blocks holding at least `ms` of audio (all when not given). */
  snapshot(ms?: number): ClipSnapshot | null;
}

export type GateEnd = "silence" | "no-speech" | "max";

export function blockRms(block: Float32Array): number {
  if (block.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return Math.sqrt(sum / block.length);
}

/**
 * Tells speech from silence block by block and decides when a capture ends. The noise floor is
 * learnt from the first three blocks; a block counts as speech when it is clearly louder.
 */
export class SpeechGate {
  private floor = NOISE_FLOOR_START;
  private blocks = 0;
  private total = 0;
  private lastSpeechAt = -1;
  private readonly silenceMs: number;
  private readonly noSpeechMs: number;
  private readonly maxMs: number;

  constructor(
    private readonly rate: number,
    options: Pick<ClipOptions, "silenceMs" | "noSpeechMs" | "maxMs"> = {},
  ) {
    this.silenceMs = options.silenceMs ?? 900;
    this.noSpeechMs = options.noSpeechMs ?? 5000;
    this.maxMs = options.maxMs ?? 30000;
  }

  get heard(): boolean {
    return this.lastSpeechAt >= 0;
  }

  /** Milliseconds of audio seen so far. */
  get elapsedMs(): number {
    return (this.total / this.rate) * 1000;
  }

  /** Takes one block's level and length; answers why the capture ends, or none to go on. */
  push(rms: number, length: number): GateEnd | null {
    if (this.blocks < FLOOR_BLOCKS) this.floor = Math.min(SPEECH_LEVEL_MIN, Math.max(this.floor, rms * 0.9));
    this.blocks++;
    this.total += length;
    if (rms > Math.max(SPEECH_LEVEL_MIN, this.floor * 3)) this.lastSpeechAt = this.total;
    const elapsed = this.elapsedMs;
    if (this.heard && ((this.total - this.lastSpeechAt) / this.rate) * 1000 >= this.silenceMs) return "silence";
    if (!this.heard && elapsed >= this.noSpeechMs) return "no-speech";
    if (elapsed >= this.maxMs) return "max";
    return null;
  }
}

/**
 * Converts to 16 kHz by averaging: output sample k is the mean of the input samples from
 * floor(k·r) up to, not including, floor((k+1)·r), at least one, where r = rate ÷ 16,000.
 */
export function resampleTo16k(input: Float32Array, rate: number): Float32Array {
  if (rate === CLIP_RATE) return input;
  const ratio = rate / CLIP_RATE;
  const length = Math.floor(input.length / ratio);
  const out = new Float32Array(length);
  for (let k = 0; k < length; k++) {
    const start = Math.floor(k * ratio);
    const end = Math.max(start + 1, Math.min(input.length, Math.floor((k + 1) * ratio)));
    let sum = 0;
    for (let i = start; i < end; i++) sum += input[i];
    out[k] = sum / (end - start);
  }
  return out;
}

/** A 16-bit PCM mono WAV file: the 44-byte header, then the samples clamped to [-1, 1]. */
export function encodeWav(samples: Float32Array, rate: number = CLIP_RATE): Uint8Array {
  const n = samples.length;
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] || 0));
    view.setInt16(44 + 2 * i, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return bytes;
}

function joinBlocks(blocks: readonly Float32Array[]): Float32Array {
  let length = 0;
  for (const b of blocks) length += b.length;
  const all = new Float32Array(length);
  let at = 0;
  for (const b of blocks) {
    all.set(b, at);
    at += b.length;
  }
  return all;
}

/** The blocks of one capture as a 16 kHz WAV clip. */
export function blocksToClip(blocks: readonly Float32Array[], rate: number): WavClip {
  const samples = resampleTo16k(joinBlocks(blocks), rate);
  return {
    bytes: encodeWav(samples),
    sampleRate: CLIP_RATE,
    samples: samples.length,
    durationMs: (samples.length / CLIP_RATE) * 1000,
  };
}

/** The latest blocks that together hold at least `ms` of audio (all of them without `ms`). */
export function latestBlocks(
  blocks: readonly Float32Array[],
  rate: number,
  ms?: number,
): { blocks: Float32Array[]; truncated: boolean } {
  if (ms === undefined) return { blocks: [...blocks], truncated: false };
  const wanted = (ms / 1000) * rate;
  let have = 0;
  let first = blocks.length;
  while (first > 0 && have < wanted) {
    first--;
    have += blocks[first].length;
  }
  return { blocks: blocks.slice(first), truncated: first > 0 };
}

type AudioContextClass = typeof AudioContext;

function audioContextClass(): AudioContextClass | undefined {
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext;
}

/** An audio context at the microphone's own rate when it reports one (else the default rate). */
function openContext(track: MediaStreamTrack | undefined): AudioContext {
  const Context = audioContextClass();
  if (!Context) throw new Error("audio capture is not available in this page");
  const rate = track?.getSettings?.().sampleRate;
  if (typeof rate === "number" && rate >= 8000 && rate <= 192000) {
    try {
      return new Context({ sampleRate: rate });
    } catch {
      // Some engines refuse a chosen rate; the default rate serves as well.
    }
  }
  return new Context();
}

/** Starts a clip capture. */
export function recordClip(options: ClipOptions = {}): ClipCapture {
  const maxMs = options.maxMs ?? 30000;
  const blocks: Float32Array[] = [];
  let rate = 0;
  let gate: SpeechGate | null = null;
  let stopRequested = false;
  let ended = false;
  // Ends the running capture; a no-op until the microphone is open.
  const control = { finish: () => {} };

  const stop = () => {
    stopRequested = true;
    control.finish();
  };

  const done = (async (): Promise<WavClip | null> => {
    const release = await claimWebMic();
    let stream: MediaStream | null = null;
    let context: AudioContext | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const nodes: AudioNode[] = [];
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error("microphone capture is not available in this page");
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      if (stopRequested) return null;
      context = openContext(stream.getAudioTracks()[0]);
      rate = context.sampleRate;
      gate = new SpeechGate(rate, options);
      const source = context.createMediaStreamSource(stream);
      const processor = context.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
      const mute = context.createGain();
      mute.gain.value = 0;
      nodes.push(source, processor, mute);
      const ending = new Promise<void>((resolve) => {
        control.finish = () => {
          if (ended) return;
          ended = true;
          resolve();
        };
      });
      processor.onaudioprocess = (event) => {
        if (ended || !gate) return;
        const block = new Float32Array(event.inputBuffer.getChannelData(0));
        blocks.push(block);
        const rms = blockRms(block);
        try {
          options.onLevel?.(rms);
        } catch {
          // A failing level display does not end the capture.
        }
        if (gate.push(rms, block.length)) control.finish();
      };
      source.connect(processor);
      processor.connect(mute);
      mute.connect(context.destination);
      timer = setTimeout(() => control.finish(), maxMs);
      if (context.state === "suspended") await context.resume().catch(() => {});
      if (stopRequested) control.finish();
      await ending;
      for (const node of nodes) node.disconnect();
      processor.onaudioprocess = null;
      if (!gate.heard) return null;
      return blocksToClip(blocks, rate);
    } finally {
      ended = true;
      if (timer !== undefined) clearTimeout(timer);
      for (const node of nodes) {
        try {
          node.disconnect();
        } catch {
          // Already disconnected.
        }
      }
      stream?.getTracks().forEach((t) => t.stop());
      if (context && context.state !== "closed") await context.close().catch(() => {});
      await release();
    }
  })();

  const snapshot = (ms?: number): ClipSnapshot | null => {
    if (ended || !gate || !gate.heard || blocks.length === 0) return null;
    const picked = latestBlocks(blocks, rate, ms);
    return { ...blocksToClip(picked.blocks, rate), truncated: picked.truncated };
  };

  return { done, stop, snapshot };
}
