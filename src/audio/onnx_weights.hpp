// A small reader of ONNX model files: just enough of the protobuf wire format to walk the
// graphs of a model (nodes, their attributes and nested branch graphs, initialisers) and to
// take the values of its constant tensors. It evaluates nothing; the voice-activity network
// (silero_net.hpp) uses it to find its weights.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::audio::onnx {

// TensorProto.DataType values this reader knows by name.
enum class DataType : std::int32_t { Undefined = 0, Float = 1, Int32 = 6, Int64 = 7 };

struct Tensor {
  std::string name;
  std::vector<std::int64_t> dims;
  std::int32_t data_type = 0;
  std::vector<std::uint8_t> raw_data;   // little-endian element bytes, when the file uses them
  std::vector<float> float_data;        // the typed field of float tensors
  std::vector<std::int64_t> int64_data; // the typed field of int64 tensors
  bool external = false;                // the values live in another file (not supported)

  std::int64_t element_count() const;
};

struct Graph;

struct Attribute {
  std::string name;
  float f = 0.0f;
  std::int64_t i = 0;
  std::string s;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::unique_ptr<Tensor> t;
  std::unique_ptr<Graph> g;
};

struct Node {
  std::string name;
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;

  const Attribute* attribute(std::string_view attr_name) const;
};

struct Graph {
  std::string name;
  std::vector<Node> nodes;
  std::vector<Tensor> initializers;
  std::vector<std::string> inputs;   // names of the graph's inputs, in order
  std::vector<std::string> outputs;  // names of the graph's outputs, in order

  // The node that produces `value`, or null.
  const Node* producer(std::string_view value) const;
};

struct Model {
  std::int64_t ir_version = 0;
  std::string producer_name;
  Graph graph;
};

// Parses a serialised ModelProto. Fails with a short reason on malformed input (truncated
// fields, lengths past the end, unsupported wire types, graphs nested too deeply).
std::expected<Model, std::string> parse_model(std::span<const std::uint8_t> bytes);

// Reads a file whole and parses it. Errors name the path.
std::expected<Model, std::string> load_model(const std::filesystem::path& path);

// The values of a float tensor (raw or typed storage), checked against its dims.
std::expected<std::vector<float>, std::string> float_values(const Tensor& tensor);
// The values of an int64 tensor (raw or typed storage), checked against its dims.
std::expected<std::vector<std::int64_t>, std::string> int64_values(const Tensor& tensor);

// "[258,1,256]"
std::string format_dims(std::span<const std::int64_t> dims);

}  // namespace pelzan::audio::onnx
