#include "audio/silero_net.hpp"

#include "audio/onnx_weights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELZAN_SILERO_X86 1
#endif

namespace pelzan::audio {
namespace {

// ---------------------------------------------------------------------------------------
// Weight layouts

constexpr int kPanel = 16;  // output rows per panel: two 8-float vectors

struct FreeAligned {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using AlignedFloats = std::unique_ptr<float[], FreeAligned>;

AlignedFloats aligned_zeros(std::size_t n) {
  auto* p = static_cast<float*>(::operator new[](std::max<std::size_t>(n, 1) * sizeof(float), std::align_val_t{64}));
  std::fill_n(p, std::max<std::size_t>(n, 1), 0.0f);
  return AlignedFloats(p);
}

// y = W x + b for a few input columns at once. W is kept in panels of 16 rows; inside a
// panel the 16 weights of one input position lie together (one cache line), so the kernel
// streams through the weights once while the accumulators stay in registers.
struct Dense {
  int rows = 0;  // a multiple of kPanel; rows past the used ones are zero
  int cols = 0;
  AlignedFloats packed;
  AlignedFloats bias;

  Dense() = default;
  Dense(int used_rows, int columns)
      : rows((used_rows + kPanel - 1) / kPanel * kPanel),
        cols(columns),
        packed(aligned_zeros(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))),
        bias(aligned_zeros(static_cast<std::size_t>(rows))) {}

  float& at(int row, int col) {
    return packed[static_cast<std::size_t>(row / kPanel) * static_cast<std::size_t>(cols) * kPanel +
                  static_cast<std::size_t>(col) * kPanel + static_cast<std::size_t>(row % kPanel)];
  }
};

template <int T>
void dense_portable(const Dense& d, const float* const* x, float* const* y, bool relu) {
  for (int p = 0; p < d.rows / kPanel; ++p) {
    const float* w = d.packed.get() + static_cast<std::size_t>(p) * static_cast<std::size_t>(d.cols) * kPanel;
    float acc[T][kPanel] = {};
    for (int k = 0; k < d.cols; ++k) {
      const float* wk = w + static_cast<std::size_t>(k) * kPanel;
      for (int t = 0; t < T; ++t) {
        const float xv = x[t][k];
        for (int j = 0; j < kPanel; ++j) acc[t][j] += wk[j] * xv;
      }
    }
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < kPanel; ++j) {
        float v = acc[t][j] + d.bias[p * kPanel + j];
        y[t][p * kPanel + j] = relu ? std::max(v, 0.0f) : v;
      }
  }
}

#ifdef PELZAN_SILERO_X86
// The same product with AVX2 and FMA. U independent accumulator sets over the input
// positions keep eight FMA chains in flight whatever the number of columns.
template <int T>
__attribute__((target("avx2,fma"))) void dense_avx2(const Dense& d, const float* const* x, float* const* y, bool relu) {
  constexpr int U = 4 / T;
  const int cols = d.cols;
  for (int p = 0; p < d.rows / kPanel; ++p) {
    const float* w = d.packed.get() + static_cast<std::size_t>(p) * static_cast<std::size_t>(cols) * kPanel;
    __m256 acc[U][T][2];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u)
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) acc[u][t][0] = acc[u][t][1] = _mm256_setzero_ps();
    int k = 0;
    for (; k + U <= cols; k += U) {
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) {
        const float* wk = w + static_cast<std::size_t>(k + u) * kPanel;
        const __m256 w0 = _mm256_load_ps(wk);
        const __m256 w1 = _mm256_load_ps(wk + 8);
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          const __m256 xv = _mm256_broadcast_ss(x[t] + k + u);
          acc[u][t][0] = _mm256_fmadd_ps(w0, xv, acc[u][t][0]);
          acc[u][t][1] = _mm256_fmadd_ps(w1, xv, acc[u][t][1]);
        }
      }
    }
    for (; k < cols; ++k) {
      const float* wk = w + static_cast<std::size_t>(k) * kPanel;
      const __m256 w0 = _mm256_load_ps(wk);
      const __m256 w1 = _mm256_load_ps(wk + 8);
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const __m256 xv = _mm256_broadcast_ss(x[t] + k);
        acc[0][t][0] = _mm256_fmadd_ps(w0, xv, acc[0][t][0]);
        acc[0][t][1] = _mm256_fmadd_ps(w1, xv, acc[0][t][1]);
      }
    }
    const __m256 b0 = _mm256_load_ps(d.bias.get() + p * kPanel);
    const __m256 b1 = _mm256_load_ps(d.bias.get() + p * kPanel + 8);
    const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
      __m256 s0 = b0, s1 = b1;
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) {
        s0 = _mm256_add_ps(s0, acc[u][t][0]);
        s1 = _mm256_add_ps(s1, acc[u][t][1]);
      }
      if (relu) {
        s0 = _mm256_max_ps(s0, zero);
        s1 = _mm256_max_ps(s1, zero);
      }
      _mm256_storeu_ps(y[t] + p * kPanel, s0);
      _mm256_storeu_ps(y[t] + p * kPanel + 8, s1);
    }
  }
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

struct Kernels {
  void (*dense4)(const Dense&, const float* const*, float* const*, bool) = dense_portable<4>;
  void (*dense2)(const Dense&, const float* const*, float* const*, bool) = dense_portable<2>;
  void (*dense1)(const Dense&, const float* const*, float* const*, bool) = dense_portable<1>;
};

Kernels pick_kernels(SileroKernels which) {
  Kernels k;
#ifdef PELZAN_SILERO_X86
  if (which == SileroKernels::Auto && cpu_has_avx2_fma()) {
    k.dense4 = dense_avx2<4>;
    k.dense2 = dense_avx2<2>;
    k.dense1 = dense_avx2<1>;
  }
#else
  (void)which;
#endif
  return k;
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
// Through exp rather than std::tanh (whose expm1 costs several times more); the absolute
// error stays near the float epsilon, far inside what the decision needs.
inline float fast_tanh(float v) { return 2.0f / (1.0f + std::exp(-2.0f * v)) - 1.0f; }

// ---------------------------------------------------------------------------------------
// Shapes of the 16 kHz graph

constexpr int kPad = 64;                                          // reflect pad on the right
constexpr int kPadded = static_cast<int>(kSileroInputSamples) + kPad;  // 640
constexpr int kWindow = 256;                                      // STFT filter length
constexpr int kHop = 128;
constexpr int kSteps = (kPadded - kWindow) / kHop + 1;            // 4 STFT frames
constexpr int kBins = kWindow / 2 + 1;                            // 129
constexpr int kBasisRows = 2 * kBins;                             // 258: real then imaginary
constexpr int kC0 = 128, kC1 = 64, kC2 = 64, kC3 = 128;           // encoder channels
constexpr int kH = static_cast<int>(kSileroHidden);
constexpr int kGates = 4 * kH;                                    // i, f, g, o

struct Wanted {
  std::string_view name;
  std::array<std::int64_t, 3> dims;
  int rank;
};

constexpr std::array<Wanted, 15> kConstants{{
    {"stft.forward_basis_buffer", {kBasisRows, 1, kWindow}, 3},
    {"encoder.0.reparam_conv.weight", {kC0, kBins, 3}, 3},
    {"encoder.0.reparam_conv.bias", {kC0}, 1},
    {"encoder.1.reparam_conv.weight", {kC1, kC0, 3}, 3},
    {"encoder.1.reparam_conv.bias", {kC1}, 1},
    {"encoder.2.reparam_conv.weight", {kC2, kC1, 3}, 3},
    {"encoder.2.reparam_conv.bias", {kC2}, 1},
    {"encoder.3.reparam_conv.weight", {kC3, kC2, 3}, 3},
    {"encoder.3.reparam_conv.bias", {kC3}, 1},
    {"decoder.rnn.weight_ih", {kGates, kC3}, 2},
    {"decoder.rnn.weight_hh", {kGates, kH}, 2},
    {"decoder.rnn.bias_ih", {kGates}, 1},
    {"decoder.rnn.bias_hh", {kGates}, 1},
    {"decoder.decoder.2.weight", {1, kH, 1}, 3},
    {"decoder.decoder.2.bias", {1}, 1},
}};

enum ConstantIndex {
  kBasis, kW0, kB0, kW1, kB1, kW2, kB2, kW3, kB3, kWih, kWhh, kBih, kBhh, kWout, kBout
};

// ---------------------------------------------------------------------------------------
// The evaluator

class SileroEvaluator final : public SileroNetwork {
 public:
  SileroEvaluator(const std::array<std::vector<float>, kConstants.size()>& c, SileroKernels which)
      : kernels_(pick_kernels(which)),
        stft_(kBasisRows, kWindow),
        conv0_(kC0, 3 * kBins),
        conv1_(kC1, 3 * kC0),
        conv2_(kC2, 2 * kC1),
        conv3_(kC3, kC2),
        lstm_(kGates, kC3 + kH),
        padded_(aligned_zeros(kPadded)),
        spectrum_(aligned_zeros(static_cast<std::size_t>(kSteps) * stft_.rows)),
        magnitude_(aligned_zeros(static_cast<std::size_t>(kSteps + 2) * kBins)),
        enc0_(aligned_zeros(static_cast<std::size_t>(kSteps + 2) * kC0)),
        enc1_(aligned_zeros(2 * kC1)),
        enc2_(aligned_zeros(kC2)),
        xh_(aligned_zeros(kC3 + kH)),
        gates_(aligned_zeros(kGates)) {
    const auto& basis = c[kBasis];
    for (int r = 0; r < kBasisRows; ++r)
      for (int n = 0; n < kWindow; ++n) stft_.at(r, n) = basis[static_cast<std::size_t>(r) * kWindow + n];

    // Conv1d weights [out][in][tap] become rows over (tap, in), so that one output column
    // reads a contiguous run of the time-major activations (a zero frame stands for the
    // padding at either end).
    pack_conv(conv0_, c[kW0], c[kB0], kC0, kBins, 0, 3);
    pack_conv(conv1_, c[kW1], c[kB1], kC1, kC0, 0, 3);
    // The third layer has one output step over inputs (pad, 0, 1): the first tap only ever
    // sees padding. The fourth has one step over (pad, 0, pad): only the middle tap counts.
    pack_conv(conv2_, c[kW2], c[kB2], kC2, kC1, 1, 2);
    pack_conv(conv3_, c[kW3], c[kB3], kC3, kC2, 1, 1);

    // One LSTM step reads [x; h] against [W_ih | W_hh] with the two biases summed.
    for (int g = 0; g < kGates; ++g) {
      for (int i = 0; i < kC3; ++i) lstm_.at(g, i) = c[kWih][static_cast<std::size_t>(g) * kC3 + i];
      for (int i = 0; i < kH; ++i) lstm_.at(g, kC3 + i) = c[kWhh][static_cast<std::size_t>(g) * kH + i];
      lstm_.bias[g] = c[kBih][g] + c[kBhh][g];
    }
    std::copy_n(c[kWout].begin(), kH, out_weight_.begin());
    out_bias_ = c[kBout][0];
  }

  std::expected<float, std::string> run(std::span<const float, kSileroInputSamples> audio,
                                        std::span<const float, kSileroStateSize> state, std::int64_t sample_rate,
                                        std::span<float, kSileroStateSize> next_state) override {
    if (sample_rate != kSileroSampleRate)
      return std::unexpected(fmt::format("unsupported sample rate {}: the network runs at 16000 Hz", sample_rate));

    // Reflect padding on the right: p[n + j] = x[n - 2 - j].
    float* p = padded_.get();
    std::copy(audio.begin(), audio.end(), p);
    constexpr int n = static_cast<int>(kSileroInputSamples);
    for (int j = 0; j < kPad; ++j) p[n + j] = audio[static_cast<std::size_t>(n - 2 - j)];

    // STFT as a strided convolution, then the magnitude of each bin.
    {
      const float* xs[kSteps];
      float* ys[kSteps];
      for (int t = 0; t < kSteps; ++t) {
        xs[t] = p + t * kHop;
        ys[t] = spectrum_.get() + static_cast<std::size_t>(t) * stft_.rows;
      }
      kernels_.dense4(stft_, xs, ys, false);
      for (int t = 0; t < kSteps; ++t) {
        const float* s = ys[t];
        float* m = magnitude_.get() + static_cast<std::size_t>(t + 1) * kBins;
        for (int b = 0; b < kBins; ++b) m[b] = std::sqrt(s[b] * s[b] + s[b + kBins] * s[b + kBins]);
      }
    }
    // Encoder 0: stride 1, four steps; input columns start one frame earlier (left pad).
    {
      const float* xs[kSteps];
      float* ys[kSteps];
      for (int t = 0; t < kSteps; ++t) {
        xs[t] = magnitude_.get() + static_cast<std::size_t>(t) * kBins;
        ys[t] = enc0_.get() + static_cast<std::size_t>(t + 1) * kC0;
      }
      kernels_.dense4(conv0_, xs, ys, true);
    }
    // Encoder 1: stride 2, two steps over frames (2t - 1, 2t, 2t + 1).
    {
      const float* xs[2] = {enc0_.get(), enc0_.get() + 2 * kC0};
      float* ys[2] = {enc1_.get(), enc1_.get() + kC1};
      kernels_.dense2(conv1_, xs, ys, true);
    }
    // Encoder 2 and 3: one step each.
    {
      const float* xs[1] = {enc1_.get()};
      float* ys[1] = {enc2_.get()};
      kernels_.dense1(conv2_, xs, ys, true);
    }
    {
      const float* xs[1] = {enc2_.get()};
      float* ys[1] = {xh_.get()};
      kernels_.dense1(conv3_, xs, ys, true);
    }
    // LSTM step, gates in the order i, f, g, o.
    std::copy_n(state.begin(), kH, xh_.get() + kC3);
    {
      const float* xs[1] = {xh_.get()};
      float* ys[1] = {gates_.get()};
      kernels_.dense1(lstm_, xs, ys, false);
    }
    const float* g = gates_.get();
    float z = out_bias_;
    for (int j = 0; j < kH; ++j) {
      const float in_gate = sigmoid(g[j]);
      const float forget_gate = sigmoid(g[kH + j]);
      const float cell_in = fast_tanh(g[2 * kH + j]);
      const float out_gate = sigmoid(g[3 * kH + j]);
      const float c = forget_gate * state[static_cast<std::size_t>(kH + j)] + in_gate * cell_in;
      const float h = out_gate * fast_tanh(c);
      next_state[static_cast<std::size_t>(j)] = h;
      next_state[static_cast<std::size_t>(kH + j)] = c;
      z += out_weight_[static_cast<std::size_t>(j)] * std::max(h, 0.0f);
    }
    return sigmoid(z);
  }

 private:
  // Rows over (tap - first_tap, in); `taps` taps from `first_tap` on.
  static void pack_conv(Dense& d, const std::vector<float>& w, const std::vector<float>& b, int out, int in,
                        int first_tap, int taps) {
    for (int o = 0; o < out; ++o) {
      for (int k = 0; k < taps; ++k)
        for (int i = 0; i < in; ++i)
          d.at(o, k * in + i) = w[(static_cast<std::size_t>(o) * in + i) * 3 + static_cast<std::size_t>(first_tap + k)];
      d.bias[o] = b[static_cast<std::size_t>(o)];
    }
  }

  Kernels kernels_;
  Dense stft_, conv0_, conv1_, conv2_, conv3_, lstm_;
  std::array<float, kSileroHidden> out_weight_{};
  float out_bias_ = 0.0f;

  // Work buffers, allocated once.
  AlignedFloats padded_;     // 640 samples
  AlignedFloats spectrum_;   // 4 x 272
  AlignedFloats magnitude_;  // zero frame, 4 x 129, zero frame
  AlignedFloats enc0_;       // zero frame, 4 x 128, zero frame
  AlignedFloats enc1_;       // 2 x 64
  AlignedFloats enc2_;       // 64
  AlignedFloats xh_;         // encoder output (128) then h (128)
  AlignedFloats gates_;      // 512
};

// ---------------------------------------------------------------------------------------
// Finding the weights

bool name_matches(std::string_view have, std::string_view want) {
  if (have == want) return true;
  if (have.size() <= want.size() || !have.ends_with(want)) return false;
  const char sep = have[have.size() - want.size() - 1];
  return sep == '.' || sep == '_' || sep == '/';
}

const onnx::Tensor* find_constant(const onnx::Graph& g, std::string_view want) {
  for (const auto& t : g.initializers)
    if (name_matches(t.name, want)) return &t;
  for (const auto& node : g.nodes) {
    if (node.op_type != "Constant") continue;
    const auto* value = node.attribute("value");
    if (value == nullptr || !value->t) continue;
    const std::string_view name = !value->t->name.empty() ? std::string_view(value->t->name)
                                  : !node.outputs.empty() ? std::string_view(node.outputs[0])
                                                          : std::string_view();
    if (name_matches(name, want)) return value->t.get();
  }
  return nullptr;
}

std::optional<std::int64_t> constant_int(const onnx::Graph& g, std::string_view value_name) {
  const auto* node = g.producer(value_name);
  if (node == nullptr || node->op_type != "Constant") return std::nullopt;
  const auto* value = node->attribute("value");
  if (value == nullptr || !value->t) return std::nullopt;
  auto ints = onnx::int64_values(*value->t);
  if (!ints || ints->size() != 1) return std::nullopt;
  return (*ints)[0];
}

// The model branches on the sample rate: If(Equal(sr, 16000)) holds the 16 kHz graph in its
// then-branch. A model exported for 16 kHz alone has the weights in its main graph.
const onnx::Graph& sixteen_khz_graph(const onnx::Graph& top) {
  for (const auto& node : top.nodes) {
    if (node.op_type != "If" || node.inputs.empty()) continue;
    const auto* cond = top.producer(node.inputs[0]);
    if (cond == nullptr || cond->op_type != "Equal" || cond->inputs.size() != 2) continue;
    const bool rate_test = constant_int(top, cond->inputs[0]) == kSileroSampleRate ||
                           constant_int(top, cond->inputs[1]) == kSileroSampleRate;
    const auto* then_branch = node.attribute("then_branch");
    if (rate_test && then_branch != nullptr && then_branch->g) return *then_branch->g;
  }
  return top;
}

}  // namespace

std::expected<std::unique_ptr<SileroNetwork>, std::string> load_silero_network(const std::filesystem::path& model_path,
                                                                               SileroKernels kernels) {
  auto model = onnx::load_model(model_path);
  if (!model) return std::unexpected(model.error());
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Load model from {} failed: {}", model_path.string(), why));
  };

  const onnx::Graph& graph = sixteen_khz_graph(model->graph);
  std::array<std::vector<float>, kConstants.size()> values;
  for (std::size_t i = 0; i < kConstants.size(); ++i) {
    const Wanted& want = kConstants[i];
    const std::span<const std::int64_t> want_dims(want.dims.data(), static_cast<std::size_t>(want.rank));
    const onnx::Tensor* t = find_constant(graph, want.name);
    if (t == nullptr && &graph != &model->graph) t = find_constant(model->graph, want.name);
    if (t == nullptr) return fail(fmt::format("the 16 kHz graph has no constant \"{}\"", want.name));
    if (!std::ranges::equal(t->dims, want_dims))
      return fail(fmt::format("constant \"{}\" has shape {}, expected {}", want.name, onnx::format_dims(t->dims),
                              onnx::format_dims(want_dims)));
    auto v = onnx::float_values(*t);
    if (!v) return fail(v.error());
    if (!std::ranges::all_of(*v, [](float x) { return std::isfinite(x); }))
      return fail(fmt::format("constant \"{}\" holds values that are not finite", want.name));
    values[i] = std::move(*v);
  }
  return std::make_unique<SileroEvaluator>(values, kernels);
}

}  // namespace pelzan::audio
