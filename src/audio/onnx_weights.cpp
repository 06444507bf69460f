#include "audio/onnx_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace pelzan::audio::onnx {
namespace {

static_assert(std::endian::native == std::endian::little, "raw tensor data is read as little-endian");

// Branch graphs nest inside If/Loop attributes; real models go a few levels deep.
constexpr int kMaxGraphDepth = 32;
// Far above any model this reader is meant for; refuses to read absurd files into memory.
constexpr std::uintmax_t kMaxModelBytes = 512ull * 1024 * 1024;

enum Wire : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  std::uint8_t wire = 0;
  std::uint64_t value = 0;               // Varint, Fixed64, Fixed32
  std::span<const std::uint8_t> bytes;   // LengthDelimited
};

template <typename T>
using Result = std::expected<T, std::string>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return pos_ >= bytes_.size(); }

  Result<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return std::unexpected(fmt::format("truncated varint at byte {}", pos_));
      const std::uint8_t b = bytes_[pos_++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(fmt::format("overlong varint before byte {}", pos_));
  }

  Result<std::uint64_t> fixed(std::size_t width) {
    if (bytes_.size() - pos_ < width) return std::unexpected(fmt::format("truncated fixed-width value at byte {}", pos_));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }

  // Reads the next field; the caller checks done() first.
  Result<Field> next() {
    const std::size_t at = pos_;
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    Field f;
    if ((*key >> 3) == 0 || (*key >> 3) > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("invalid field number at byte {}", at));
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<std::uint8_t>(*key & 7);
    switch (f.wire) {
      case Varint: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        return f;
      }
      case Fixed64: {
        auto v = fixed(8);
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        return f;
      }
      case Fixed32: {
        auto v = fixed(4);
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        return f;
      }
      case LengthDelimited: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        if (*len > bytes_.size() - pos_)
          return std::unexpected(fmt::format("field {} at byte {} runs past the end", f.number, at));
        f.bytes = bytes_.subspan(pos_, static_cast<std::size_t>(*len));
        pos_ += static_cast<std::size_t>(*len);
        return f;
      }
      default:
        return std::unexpected(fmt::format("unsupported wire type {} at byte {}", f.wire, at));
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::string as_string(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

float as_float(std::uint64_t bits32) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits32)); }

// A repeated integer field, packed or one value per field.
Result<void> append_ints(const Field& f, std::vector<std::int64_t>& out) {
  if (f.wire == Varint) {
    out.push_back(static_cast<std::int64_t>(f.value));
    return {};
  }
  if (f.wire != LengthDelimited) return std::unexpected(fmt::format("field {} has the wrong wire type", f.number));
  Reader r(f.bytes);
  while (!r.done()) {
    auto v = r.varint();
    if (!v) return std::unexpected(v.error());
    out.push_back(static_cast<std::int64_t>(*v));
  }
  return {};
}

// A repeated float field, packed or one value per field.
Result<void> append_floats(const Field& f, std::vector<float>& out) {
  if (f.wire == Fixed32) {
    out.push_back(as_float(f.value));
    return {};
  }
  if (f.wire != LengthDelimited || f.bytes.size() % 4 != 0)
    return std::unexpected(fmt::format("field {} is not a float list", f.number));
  const std::size_t n = f.bytes.size() / 4;
  if (n == 0) return {};  // an empty packed list (no bytes to copy from)
  const std::size_t base = out.size();
  out.resize(base + n);
  std::memcpy(out.data() + base, f.bytes.data(), n * 4);
  return {};
}

Result<void> expect_wire(const Field& f, std::uint8_t wire, std::string_view what) {
  if (f.wire != wire) return std::unexpected(fmt::format("{} has the wrong wire type", what));
  return {};
}

Result<Tensor> parse_tensor(std::span<const std::uint8_t> bytes) {
  Tensor t;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    Result<void> ok;
    switch (f->number) {
      case 1: ok = append_ints(*f, t.dims); break;
      case 2:
        ok = expect_wire(*f, Varint, "tensor data type");
        t.data_type = static_cast<std::int32_t>(f->value);
        break;
      case 4: ok = append_floats(*f, t.float_data); break;
      case 7: ok = append_ints(*f, t.int64_data); break;
      case 8:
        ok = expect_wire(*f, LengthDelimited, "tensor name");
        t.name = as_string(f->bytes);
        break;
      case 9:
        ok = expect_wire(*f, LengthDelimited, "tensor raw data");
        t.raw_data.assign(f->bytes.begin(), f->bytes.end());
        break;
      case 13: t.external = true; break;
      case 14:
        if (f->wire == Varint && f->value == 1) t.external = true;
        break;
      default: break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return t;
}

Result<Graph> parse_graph(std::span<const std::uint8_t> bytes, int depth);

Result<Attribute> parse_attribute(std::span<const std::uint8_t> bytes, int depth) {
  Attribute a;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    Result<void> ok;
    switch (f->number) {
      case 1:
        ok = expect_wire(*f, LengthDelimited, "attribute name");
        a.name = as_string(f->bytes);
        break;
      case 2:
        ok = expect_wire(*f, Fixed32, "attribute float");
        a.f = as_float(f->value);
        break;
      case 3:
        ok = expect_wire(*f, Varint, "attribute int");
        a.i = static_cast<std::int64_t>(f->value);
        break;
      case 4:
        ok = expect_wire(*f, LengthDelimited, "attribute string");
        a.s = as_string(f->bytes);
        break;
      case 5: {
        ok = expect_wire(*f, LengthDelimited, "attribute tensor");
        if (!ok) break;
        auto t = parse_tensor(f->bytes);
        if (!t) return std::unexpected(t.error());
        a.t = std::make_unique<Tensor>(std::move(*t));
        break;
      }
      case 6: {
        ok = expect_wire(*f, LengthDelimited, "attribute graph");
        if (!ok) break;
        auto g = parse_graph(f->bytes, depth + 1);
        if (!g) return std::unexpected(g.error());
        a.g = std::make_unique<Graph>(std::move(*g));
        break;
      }
      case 7: ok = append_floats(*f, a.floats); break;
      case 8: ok = append_ints(*f, a.ints); break;
      default: break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return a;
}

Result<Node> parse_node(std::span<const std::uint8_t> bytes, int depth) {
  Node n;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    Result<void> ok;
    switch (f->number) {
      case 1:
        ok = expect_wire(*f, LengthDelimited, "node input");
        n.inputs.push_back(as_string(f->bytes));
        break;
      case 2:
        ok = expect_wire(*f, LengthDelimited, "node output");
        n.outputs.push_back(as_string(f->bytes));
        break;
      case 3:
        ok = expect_wire(*f, LengthDelimited, "node name");
        n.name = as_string(f->bytes);
        break;
      case 4:
        ok = expect_wire(*f, LengthDelimited, "node operator");
        n.op_type = as_string(f->bytes);
        break;
      case 5: {
        ok = expect_wire(*f, LengthDelimited, "node attribute");
        if (!ok) break;
        auto a = parse_attribute(f->bytes, depth);
        if (!a) return std::unexpected(a.error());
        n.attributes.push_back(std::move(*a));
        break;
      }
      default: break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return n;
}

// ValueInfoProto: only the name (field 1) is kept.
Result<std::string> parse_value_name(std::span<const std::uint8_t> bytes) {
  std::string name;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (f->number == 1) {
      if (auto ok = expect_wire(*f, LengthDelimited, "value name"); !ok) return std::unexpected(ok.error());
      name = as_string(f->bytes);
    }
  }
  return name;
}

Result<Graph> parse_graph(std::span<const std::uint8_t> bytes, int depth) {
  if (depth > kMaxGraphDepth) return std::unexpected(std::string("graphs nested too deeply"));
  Graph g;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (f->wire != LengthDelimited) continue;
    switch (f->number) {
      case 1: {
        auto n = parse_node(f->bytes, depth);
        if (!n) return std::unexpected(n.error());
        g.nodes.push_back(std::move(*n));
        break;
      }
      case 2: g.name = as_string(f->bytes); break;
      case 5: {
        auto t = parse_tensor(f->bytes);
        if (!t) return std::unexpected(t.error());
        g.initializers.push_back(std::move(*t));
        break;
      }
      case 11:
      case 12: {
        auto name = parse_value_name(f->bytes);
        if (!name) return std::unexpected(name.error());
        (f->number == 11 ? g.inputs : g.outputs).push_back(std::move(*name));
        break;
      }
      default: break;
    }
  }
  return g;
}

Result<void> check_count(const Tensor& t, std::size_t have) {
  const std::int64_t want = t.element_count();
  if (want < 0) return std::unexpected(fmt::format("tensor \"{}\" has invalid dims {}", t.name, format_dims(t.dims)));
  if (static_cast<std::uint64_t>(want) != have)
    return std::unexpected(fmt::format("tensor \"{}\" holds {} values for dims {}", t.name, have, format_dims(t.dims)));
  return {};
}

}  // namespace

std::int64_t Tensor::element_count() const {
  std::int64_t n = 1;
  for (std::int64_t d : dims) {
    if (d < 0) return -1;
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d) return -1;
    n *= d;
  }
  return n;
}

const Attribute* Node::attribute(std::string_view attr_name) const {
  for (const auto& a : attributes)
    if (a.name == attr_name) return &a;
  return nullptr;
}

const Node* Graph::producer(std::string_view value) const {
  for (const auto& n : nodes)
    for (const auto& out : n.outputs)
      if (out == value) return &n;
  return nullptr;
}

std::expected<Model, std::string> parse_model(std::span<const std::uint8_t> bytes) {
  Model m;
  bool has_graph = false;
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (f->number == 1 && f->wire == Varint) {
      m.ir_version = static_cast<std::int64_t>(f->value);
    } else if (f->number == 2 && f->wire == LengthDelimited) {
      m.producer_name = as_string(f->bytes);
    } else if (f->number == 7 && f->wire == LengthDelimited) {
      auto g = parse_graph(f->bytes, 0);
      if (!g) return std::unexpected(g.error());
      m.graph = std::move(*g);
      has_graph = true;
    }
  }
  if (!has_graph) return std::unexpected(std::string("no graph in the model"));
  return m;
}

std::expected<Model, std::string> load_model(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(fmt::format("Load model from {} failed: file does not exist", shown));
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(fmt::format("Load model from {} failed: not a regular file", shown));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("Load model from {} failed: {}", shown, ec.message()));
  if (size > kMaxModelBytes) return std::unexpected(fmt::format("Load model from {} failed: file too large ({} bytes)", shown, size));

  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Load model from {} failed: {}", shown, std::strerror(errno)));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::unexpected(fmt::format("Load model from {} failed: read error", shown));

  auto model = parse_model(bytes);
  if (!model) return std::unexpected(fmt::format("Load model from {} failed: not a valid ONNX model: {}", shown, model.error()));
  return model;
}

std::expected<std::vector<float>, std::string> float_values(const Tensor& tensor) {
  if (tensor.external) return std::unexpected(fmt::format("tensor \"{}\" keeps its data in an external file", tensor.name));
  if (tensor.data_type != static_cast<std::int32_t>(DataType::Float))
    return std::unexpected(fmt::format("tensor \"{}\" has data type {}, expected float", tensor.name, tensor.data_type));
  std::vector<float> out;
  if (!tensor.raw_data.empty()) {
    if (tensor.raw_data.size() % 4 != 0)
      return std::unexpected(fmt::format("tensor \"{}\" has {} raw bytes", tensor.name, tensor.raw_data.size()));
    out.resize(tensor.raw_data.size() / 4);
    std::memcpy(out.data(), tensor.raw_data.data(), tensor.raw_data.size());
  } else {
    out = tensor.float_data;
  }
  if (auto ok = check_count(tensor, out.size()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<std::int64_t>, std::string> int64_values(const Tensor& tensor) {
  if (tensor.external) return std::unexpected(fmt::format("tensor \"{}\" keeps its data in an external file", tensor.name));
  if (tensor.data_type != static_cast<std::int32_t>(DataType::Int64))
    return std::unexpected(fmt::format("tensor \"{}\" has data type {}, expected int64", tensor.name, tensor.data_type));
  std::vector<std::int64_t> out;
  if (!tensor.raw_data.empty()) {
    if (tensor.raw_data.size() % 8 != 0)
      return std::unexpected(fmt::format("tensor \"{}\" has {} raw bytes", tensor.name, tensor.raw_data.size()));
    out.resize(tensor.raw_data.size() / 8);
    std::memcpy(out.data(), tensor.raw_data.data(), tensor.raw_data.size());
  } else {
    out = tensor.int64_data;
  }
  if (auto ok = check_count(tensor, out.size()); !ok) return std::unexpected(ok.error());
  return out;
}

std::string format_dims(std::span<const std::int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ",")); }

}  // namespace pelzan::audio::onnx
