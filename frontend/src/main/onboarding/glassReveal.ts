/**
 * The glass reveal: a logo seen through a moving slab of glass, drawn by a WebGL 2 fragment
 * shader. The logo is rasterised once into a 1,024 × 1,024 canvas and turned into a signed
 * distance field (exact Euclidean distance transform over rows, then columns; partly transparent
 * pixels give a sub-pixel edge), which the shader refracts through a rounded slab whose size,
 * bevel and highlights follow damped springs of time. The run reports `complete` at the end of its
 * timeline, or `fallback` when reduced motion is asked for, no WebGL 2 context can be made, the
 * context is lost or the logo cannot be drawn.
 */
import { prefersReducedMotion } from "../../shared/viewAids";

export type RevealResult = "complete" | "fallback";

export const SDF_SIZE = 1024;
const INF = 1e20;

export interface RevealTuning {
  /** Effect seconds before the plate settles (the timeline is present + 1.1 s). */
  present: number;
  /** Effect time per real second. */
  speed: number;
  tileSize: number;
  logoScale: number;
  finalScale: number;
  startSize: number;
  bulge: number;
  opticalDepth: number;
  edgeSmear: number;
  cornerPull: number;
  cornerWidth: number;
  cornerFocus: number;
  specular: number;
  sheen: number;
  lightTurn: number;
  glide: number;
}

/** The intro's tuning: the bare look, no zoom, drift, blur, dispersion, halo or shadow. */
export const INTRO_TUNING: RevealTuning = {
  present: 1.3,
  speed: 1.2,
  tileSize: 120,
  logoScale: 0.6,
  finalScale: 1 / 0.955,
  startSize: 0.3,
  bulge: 0.15,
  opticalDepth: 0.35,
  edgeSmear: 0.15,
  cornerPull: 0.8,
  cornerWidth: 1,
  cornerFocus: 0.4,
  specular: 0.5,
  sheen: 0.6,
  lightTurn: 0.6,
  glide: 1.1,
};

/** Real milliseconds of a run's timeline. */
export function revealDurationMs(tuning: RevealTuning): number {
  return ((tuning.present + 1.1) / tuning.speed) * 1000;
}

/** One-dimensional squared distance transform (lower envelope of parabolas) over `n` values. */
function edt1d(grid: Float64Array, offset: number, stride: number, n: number, f: Float64Array, v: Uint32Array, z: Float64Array): void {
  for (let q = 0; q < n; q++) f[q] = grid[offset + q * stride];
  let k = 0;
  v[0] = 0;
  z[0] = -INF;
  z[1] = INF;
  for (let q = 1; q < n; q++) {
    let s: number;
    do {
      const r = v[k];
      s = (f[q] - f[r] + q * q - r * r) / (q - r) / 2;
    } while (s <= z[k] && --k > -1);
    k++;
    v[k] = q;
    z[k] = s;
    z[k + 1] = INF;
  }
  k = 0;
  for (let q = 0; q < n; q++) {
    while (z[k + 1] < q) k++;
    const r = v[k];
    grid[offset + q * stride] = f[r] + (q - r) * (q - r);
  }
}

/** Exact squared Euclidean distances: rows first, then columns. */
function edt2d(grid: Float64Array, width: number, height: number): void {
  const n = Math.max(width, height);
  const f = new Float64Array(n);
  const v = new Uint32Array(n);
  const z = new Float64Array(n + 1);
  for (let y = 0; y < height; y++) edt1d(grid, y * width, 1, width, f, v, z);
  for (let x = 0; x < width; x++) edt1d(grid, x, width, height, f, v, z);
}

/**
 * The signed distance field of an alpha channel (0 … 255), in pixels divided by `scale`:
 * negative inside the shape, positive outside. A partly transparent pixel puts the edge inside
 * it, at 0.5 − alpha of a pixel.
 */
export function signedDistanceField(alpha: Uint8ClampedArray | Uint8Array, width: number, height: number, scale = SDF_SIZE): Float32Array {
  const size = width * height;
  const outer = new Float64Array(size);
  const inner = new Float64Array(size);
  for (let i = 0; i < size; i++) {
    const a = alpha[i] / 255;
    if (a >= 1) {
      outer[i] = 0;
      inner[i] = INF;
    } else if (a <= 0) {
      outer[i] = INF;
      inner[i] = 0;
    } else {
      const d = 0.5 - a;
      outer[i] = d > 0 ? d * d : 0;
      inner[i] = d < 0 ? d * d : 0;
    }
  }
  edt2d(outer, width, height);
  edt2d(inner, width, height);
  const field = new Float32Array(size);
  for (let i = 0; i < size; i++) field[i] = (Math.sqrt(outer[i]) - Math.sqrt(inner[i])) / scale;
  return field;
}

/** A damped spring from 0 towards 1 at time t (seconds), with the given stiffness and damping. */
export function spring(t: number, stiffness = 60, damping = 9): number {
  if (t <= 0) return 0;
  const w0 = Math.sqrt(stiffness);
  const zeta = damping / (2 * w0);
  if (zeta < 1) {
    const wd = w0 * Math.sqrt(1 - zeta * zeta);
    return 1 - Math.exp(-zeta * w0 * t) * (Math.cos(wd * t) + ((zeta * w0) / wd) * Math.sin(wd * t));
  }
  return 1 - Math.exp(-w0 * t) * (1 + w0 * t);
}

const VERTEX = `#version 300 es
in vec2 a_pos;
out vec2 v_uv;
void main() { v_uv = a_pos * 0.5 + 0.5; gl_Position = vec4(a_pos, 0.0, 1.0); }`;

const FRAGMENT = `#version 300 es
precision highp float;
in vec2 v_uv;
out vec4 outColor;
uniform sampler2D u_sdf;
uniform vec3 u_ink;
uniform float u_plate;    // plate size (0 … 1 of the box)
uniform float u_bevel;    // bevel width
uniform float u_depth;    // optical depth of the refraction
uniform float u_light;    // light angle
uniform float u_shine;    // highlight strength
uniform float u_reveal;   // 0 … 1: how much of the logo shows through
uniform float u_logoScale;
uniform float u_cornerPull;

float roundedBox(vec2 p, vec2 b, float r) {
  vec2 q = abs(p) - b + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

float logoAlpha(vec2 uv) {
  vec2 p = (uv - 0.5) / u_logoScale + 0.5;
  if (p.x < 0.0 || p.y < 0.0 || p.x > 1.0 || p.y > 1.0) return 0.0;
  float d = texture(u_sdf, vec2(p.x, 1.0 - p.y)).r;
  float aa = 1.5 / 1024.0;
  return 1.0 - smoothstep(-aa, aa, d);
}

void main() {
  vec2 p = v_uv - 0.5;
  float half_ = 0.5 * u_plate;
  float radius = mix(0.05, half_, u_cornerPull * 0.5);
  float box = roundedBox(p, vec2(half_), radius);
  float inside = 1.0 - smoothstep(0.0, 0.004, box);
  float edge = clamp(-box / max(u_bevel, 1e-4), 0.0, 1.0);
  vec2 normal = normalize(p + 1e-5) * (1.0 - edge);
  vec2 refracted = v_uv - normal * u_depth * 0.12 * inside;
  float logo = logoAlpha(mix(v_uv, refracted, inside));
  vec2 light = vec2(cos(u_light), sin(u_light));
  float spec = pow(max(dot(normal, light), 0.0), 6.0) * u_shine * inside;
  float alpha = clamp(logo * u_reveal + spec * 0.35 * (1.0 - u_reveal * 0.5), 0.0, 1.0);
  vec3 color = mix(u_ink, vec3(1.0), spec * 0.6);
  outColor = vec4(color * alpha, alpha);
}`;

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) return null;
  return shader;
}

function parseColor(text: string): [number, number, number] {
  const m = /^#?([0-9a-f]{6})$/i.exec(text.trim());
  if (!m) return [0.09, 0.1, 0.11];
  const n = parseInt(m[1], 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

export interface RevealOptions {
  /** Draws the logo into a 2D context of SDF_SIZE × SDF_SIZE pixels. */
  drawLogo: (ctx: CanvasRenderingContext2D, size: number) => void;
  tuning?: RevealTuning;
  /** The colour of the logo (#rrggbb). */
  ink?: string;
  onEnd: (result: RevealResult) => void;
}

/** Runs the reveal once on a canvas; answers the function that stops it (no report after that). */
export function runGlassReveal(canvas: HTMLCanvasElement, options: RevealOptions): () => void {
  const tuning = options.tuning ?? INTRO_TUNING;
  let ended = false;
  let frame = 0;
  const cleanups: (() => void)[] = [];
  const stop = () => {
    cancelAnimationFrame(frame);
    for (const clean of cleanups.splice(0)) clean();
  };
  const end = (result: RevealResult) => {
    if (ended) return;
    ended = true;
    stop();
    options.onEnd(result);
  };
  const fail = () => {
    // Reported on the next task, so that a caller always gets the report after it returned.
    const timer = setTimeout(() => end("fallback"), 0);
    cleanups.push(() => clearTimeout(timer));
    return () => {
      ended = true;
      stop();
    };
  };

  if (prefersReducedMotion()) return fail();

  let gl: WebGL2RenderingContext | null = null;
  try {
    gl = canvas.getContext("webgl2", { premultipliedAlpha: true, alpha: true, antialias: false });
  } catch {
    gl = null;
  }
  if (!gl) return fail();

  let field: Float32Array;
  try {
    const logoCanvas = document.createElement("canvas");
    logoCanvas.width = SDF_SIZE;
    logoCanvas.height = SDF_SIZE;
    const ctx = logoCanvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return fail();
    options.drawLogo(ctx, SDF_SIZE);
    const pixels = ctx.getImageData(0, 0, SDF_SIZE, SDF_SIZE).data;
    const alpha = new Uint8ClampedArray(SDF_SIZE * SDF_SIZE);
    for (let i = 0; i < alpha.length; i++) alpha[i] = pixels[i * 4 + 3];
    field = signedDistanceField(alpha, SDF_SIZE, SDF_SIZE);
  } catch {
    return fail();
  }

  const onLost = (event: Event) => {
    event.preventDefault();
    end("fallback");
  };
  canvas.addEventListener("webglcontextlost", onLost);
  cleanups.push(() => canvas.removeEventListener("webglcontextlost", onLost));

  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT);
  const program = gl.createProgram();
  if (!vs || !fs || !program) return fail();
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return fail();
  gl.useProgram(program);

  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(program, "a_pos");
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);

  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  const floatLinear = gl.getExtension("OES_texture_float_linear") !== null;
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.R32F, SDF_SIZE, SDF_SIZE, 0, gl.RED, gl.FLOAT, field);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, floatLinear ? gl.LINEAR : gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, floatLinear ? gl.LINEAR : gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.enable(gl.BLEND);
  gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);

  const u = (name: string) => gl!.getUniformLocation(program, name);
  const uniforms = {
    ink: u("u_ink"),
    plate: u("u_plate"),
    bevel: u("u_bevel"),
    depth: u("u_depth"),
    light: u("u_light"),
    shine: u("u_shine"),
    reveal: u("u_reveal"),
    logoScale: u("u_logoScale"),
    cornerPull: u("u_cornerPull"),
  };
  gl.uniform3fv(uniforms.ink, parseColor(options.ink ?? "#17191c"));
  gl.uniform1f(uniforms.logoScale, tuning.logoScale * tuning.finalScale);
  gl.uniform1f(uniforms.cornerPull, tuning.cornerPull);

  const resize = () => {
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    gl!.viewport(0, 0, canvas.width, canvas.height);
  };

  // Effect time advances only while the canvas is on screen.
  let visible = true;
  if (typeof IntersectionObserver === "function") {
    const observer = new IntersectionObserver((entries) => {
      for (const entry of entries) visible = entry.isIntersecting;
    });
    observer.observe(canvas);
    cleanups.push(() => observer.disconnect());
  }

  const total = tuning.present + 1.1;
  let effectTime = 0;
  let last: number | null = null;
  const draw = (now: number) => {
    if (ended) return;
    if (gl!.isContextLost()) {
      end("fallback");
      return;
    }
    if (last !== null && visible) effectTime += ((now - last) / 1000) * tuning.speed;
    last = now;
    const t = Math.min(effectTime, total);
    const grow = spring(t * tuning.glide, 60, 10);
    const settle = spring(Math.max(0, t - tuning.present), 90, 14);
    resize();
    gl!.clearColor(0, 0, 0, 0);
    gl!.clear(gl!.COLOR_BUFFER_BIT);
    gl!.uniform1f(uniforms.plate, tuning.startSize + (1 - tuning.startSize) * grow);
    gl!.uniform1f(uniforms.bevel, 0.04 + tuning.edgeSmear * 0.2 * (1 - settle) * tuning.cornerWidth);
    gl!.uniform1f(uniforms.depth, (tuning.opticalDepth + tuning.bulge) * (1 - settle));
    gl!.uniform1f(uniforms.light, tuning.lightTurn * Math.PI * t);
    gl!.uniform1f(uniforms.shine, (tuning.specular + tuning.sheen * tuning.cornerFocus) * (1 - settle));
    gl!.uniform1f(uniforms.reveal, Math.min(1, grow));
    gl!.drawArrays(gl!.TRIANGLE_STRIP, 0, 4);
    if (effectTime >= total) {
      end("complete");
      return;
    }
    frame = requestAnimationFrame(draw);
  };
  frame = requestAnimationFrame(draw);

  return () => {
    ended = true;
    stop();
  };
}
