// Reading the network's weights from .onnx files: small models written here with the
// protobuf wire format (constants as Constant nodes or initialisers, raw or typed data, the
// 16 kHz branch behind If(Equal(sr, 16000))), and files that must be refused.

#include "audio/onnx_weights.hpp"
#include "audio/silero_net.hpp"
#include "audio_vad/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace pelzan::audio {
namespace {

// Protobuf messages, written field by field.
class Pb {
 public:
  Pb& varint(int field, std::uint64_t v) {
    key(field, 0);
    put_varint(v);
    return *this;
  }
  Pb& bytes(int field, std::string_view b) {
    key(field, 2);
    put_varint(b.size());
    buf_.append(b);
    return *this;
  }
  Pb& msg(int field, const Pb& m) { return bytes(field, m.buf_); }
  const std::string& str() const { return buf_; }

 private:
  void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire)); }
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  std::string buf_;
};

Pb float_tensor(const std::string& name, const std::vector<std::int64_t>& dims, float fill, bool raw) {
  Pb t;
  std::int64_t n = 1;
  for (auto d : dims) {
    t.varint(1, static_cast<std::uint64_t>(d));
    n *= d;
  }
  t.varint(2, 1).bytes(8, name);
  std::string data(static_cast<std::size_t>(n) * 4, '\0');
  for (std::int64_t i = 0; i < n; ++i) std::memcpy(data.data() + i * 4, &fill, 4);
  t.bytes(raw ? 9 : 4, data);  // raw_data, or float_data packed
  return t;
}

Pb int64_scalar(std::int64_t v) {
  Pb t;
  t.varint(2, 7).varint(7, static_cast<std::uint64_t>(v));
  return t;
}

Pb constant_node(const std::string& output, const Pb& tensor) {
  Pb attr;
  attr.bytes(1, "value").msg(5, tensor).varint(20, 4);
  Pb node;
  node.bytes(2, output).bytes(4, "Constant").msg(5, attr);
  return node;
}

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

Shapes silero_shapes() {
  return {
      {"stft.forward_basis_buffer", {258, 1, 256}},
      {"encoder.0.reparam_conv.weight", {128, 129, 3}}, {"encoder.0.reparam_conv.bias", {128}},
      {"encoder.1.reparam_conv.weight", {64, 128, 3}},  {"encoder.1.reparam_conv.bias", {64}},
      {"encoder.2.reparam_conv.weight", {64, 64, 3}},   {"encoder.2.reparam_conv.bias", {64}},
      {"encoder.3.reparam_conv.weight", {128, 64, 3}},  {"encoder.3.reparam_conv.bias", {128}},
      {"decoder.rnn.weight_ih", {512, 128}},            {"decoder.rnn.weight_hh", {512, 128}},
      {"decoder.rnn.bias_ih", {512}},                   {"decoder.rnn.bias_hh", {512}},
      {"decoder.decoder.2.weight", {1, 128, 1}},        {"decoder.decoder.2.bias", {1}},
  };
}

// A graph whose weights are all zero but the output bias: the network then answers
// sigmoid(bias) and a zero state, which tells which weights were read.
Pb weights_graph(const Shapes& shapes, float out_bias, bool as_initializers, bool raw) {
  Pb g;
  for (const auto& [name, dims] : shapes) {
    const float fill = name == "decoder.decoder.2.bias" ? out_bias : 0.0f;
    const Pb t = float_tensor(as_initializers ? "model." + name : name, dims, fill, raw);
    if (as_initializers) {
      g.msg(5, t);
    } else {
      g.msg(1, constant_node("branch__" + name, t));
    }
  }
  return g;
}

Pb model_of(const Pb& graph) {
  Pb m;
  m.varint(1, 8).msg(7, graph);
  return m;
}

// Top graph: If(Equal(sr, 16000)) with the 16 kHz graph in then_branch, another in else_branch.
Pb branching_model(const Pb& then_graph, const Pb& else_graph) {
  Pb top;
  top.msg(1, constant_node("rate16k", int64_scalar(16000)));
  Pb eq;
  eq.bytes(1, "sr").bytes(1, "rate16k").bytes(2, "is16k").bytes(4, "Equal");
  top.msg(1, eq);
  Pb then_attr, else_attr;
  then_attr.bytes(1, "then_branch").msg(6, then_graph).varint(20, 5);
  else_attr.bytes(1, "else_branch").msg(6, else_graph).varint(20, 5);
  Pb branch;
  branch.bytes(1, "is16k").bytes(2, "prob").bytes(2, "stateN").bytes(4, "If").msg(5, then_attr).msg(5, else_attr);
  top.msg(1, branch);
  Pb sr;
  sr.bytes(1, "sr");
  top.msg(11, sr);
  return model_of(top);
}

class SileroModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelzan-vad-model-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Runs one frame of silence and returns the probability; checks the state stays zero.
  static float probability(SileroNetwork& net) {
    std::array<float, kSileroInputSamples> audio{};
    std::array<float, kSileroStateSize> state{}, next{};
    next.fill(1.0f);
    auto p = net.run(audio, state, kSileroSampleRate, next);
    EXPECT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](float v) { return v == 0.0f; }));
    return p.value_or(-1.0f);
  }

  std::filesystem::path dir_;
};

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

TEST_F(SileroModelFile, ReadsConstantNodesAndInitialisersWithRawOrTypedData) {
  struct Row {
    const char* name;
    bool initializers, raw;
    float bias;
  };
  for (const Row& row : {Row{"constants_raw", false, true, 1.5f}, Row{"constants_typed", false, false, -2.0f},
                         Row{"initializers_raw", true, true, 0.25f}}) {
    SCOPED_TRACE(row.name);
    const auto path = write(std::string(row.name) + ".onnx",
                            model_of(weights_graph(silero_shapes(), row.bias, row.initializers, row.raw)).str());
    auto net = load_silero_network(path);
    ASSERT_TRUE(net.has_value()) << net.error();
    EXPECT_NEAR(probability(**net), sigmoid(row.bias), 1e-6);
  }
}

TEST_F(SileroModelFile, TakesTheWeightsOfTheSixteenKilohertzBranch) {
  // The other branch has the same names with the shapes of the 8 kHz network.
  Shapes eight_khz = silero_shapes();
  eight_khz["stft.forward_basis_buffer"] = {130, 1, 128};
  eight_khz["encoder.0.reparam_conv.weight"] = {128, 65, 3};
  const auto path = write("branching.onnx", branching_model(weights_graph(silero_shapes(), 3.0f, false, true),
                                                            weights_graph(eight_khz, -3.0f, false, true))
                                                .str());
  auto net = load_silero_network(path);
  ASSERT_TRUE(net.has_value()) << net.error();
  EXPECT_NEAR(probability(**net), sigmoid(3.0f), 1e-6);

  // The network runs at 16 kHz only.
  std::array<float, kSileroInputSamples> audio{};
  std::array<float, kSileroStateSize> state{}, next{};
  auto r = (*net)->run(audio, state, 8000, next);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unsupported sample rate 8000: the network runs at 16000 Hz");
}

// Tensors without values: an empty packed float list and an empty raw block read as no values
// (a tensor of zero elements), and a non-empty tensor without values is refused.
TEST_F(SileroModelFile, ReadsEmptyValueLists) {
  Pb empty_packed;
  empty_packed.varint(1, 0).varint(2, 1).bytes(8, "empty").bytes(4, "");
  Pb empty_with_dims;
  empty_with_dims.varint(1, 3).varint(2, 1).bytes(8, "three").bytes(4, "");
  Pb g;
  g.msg(5, empty_packed).msg(5, empty_with_dims);
  const std::string bytes = model_of(g).str();
  auto model = onnx::parse_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->graph.initializers.size(), 2u);
  auto none = onnx::float_values(model->graph.initializers[0]);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  auto missing = onnx::float_values(model->graph.initializers[1]);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "tensor \"three\" holds 0 values for dims [3]");
}

TEST_F(SileroModelFile, RefusesMissingConstantsOtherShapesAndBrokenFiles) {
  Shapes missing = silero_shapes();
  missing.erase("decoder.rnn.bias_hh");
  Shapes reshaped = silero_shapes();
  reshaped["decoder.rnn.weight_ih"] = {512, 64};
  Shapes eight_khz_only = silero_shapes();
  eight_khz_only["stft.forward_basis_buffer"] = {130, 1, 128};

  std::string real_prefix;
  {
    std::ifstream in(testing::installed_model(), std::ios::binary);
    real_prefix.resize(4000);
    in.read(real_prefix.data(), static_cast<std::streamsize>(real_prefix.size()));
    real_prefix.resize(static_cast<std::size_t>(in.gcount()));
  }

  struct Row {
    const char* file;
    std::string bytes;
    std::string reason;  // after "Load model from <path> failed: "
  };
  const std::vector<Row> rows{
      {"missing.onnx", model_of(weights_graph(missing, 0.0f, false, true)).str(),
       "the 16 kHz graph has no constant \"decoder.rnn.bias_hh\""},
      {"reshaped.onnx", model_of(weights_graph(reshaped, 0.0f, false, true)).str(),
       "constant \"decoder.rnn.weight_ih\" has shape [512,64], expected [512,128]"},
      {"eight_khz.onnx", model_of(weights_graph(eight_khz_only, 0.0f, true, false)).str(),
       "constant \"stft.forward_basis_buffer\" has shape [130,1,128], expected [258,1,256]"},
      {"empty.onnx", "", "not a valid ONNX model: no graph in the model"},
      {"text.onnx", "this is not a model\n", "not a valid ONNX model: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const auto path = write(row.file, row.bytes);
    auto net = load_silero_network(path);
    ASSERT_FALSE(net.has_value());
    EXPECT_TRUE(net.error().starts_with("Load model from " + path.string() + " failed: " + row.reason)) << net.error();
  }

  // Cut short anywhere, the real model is refused with a reason, never read past its end.
  if (real_prefix.size() == 4000) {
    for (std::size_t cut : {1u, 7u, 100u, 3999u}) {
      const auto path = write("truncated.onnx", real_prefix.substr(0, cut));
      auto net = load_silero_network(path);
      ASSERT_FALSE(net.has_value());
      EXPECT_TRUE(net.error().starts_with("Load model from " + path.string() + " failed: not a valid ONNX model: "))
          << net.error();
    }
  }
}

}  // namespace
}  // namespace pelzan::audio
