// The ONNX weight reader: the bytes are a model file. Every tensor of every graph (initialisers,
// constant attributes, nested branch graphs) has its values taken as the voice-activity
// network takes them, and the network's loader reads the same file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "audio/onnx_weights.hpp"
#include "audio/silero_net.hpp"

namespace {

namespace onnx = pelzan::audio::onnx;

void take_values(const onnx::Tensor& t) {
  (void)t.element_count();
  (void)onnx::format_dims(t.dims);
  (void)onnx::float_values(t);
  (void)onnx::int64_values(t);
}

void walk(const onnx::Graph& g) {
  for (const auto& t : g.initializers) take_values(t);
  for (const auto& n : g.nodes) {
    for (const auto& a : n.attributes) {
      if (a.t) take_values(*a.t);
      if (a.g) walk(*a.g);
    }
    for (const auto& out : n.outputs) (void)g.producer(out);
  }
}

std::filesystem::path model_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelzan-fuzz-onnx-" + std::to_string(::getpid()) + ".onnx");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)model_file();  // made before the removal is registered, so it outlives it
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(model_file(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto model = onnx::parse_model(std::span<const std::uint8_t>(data, size));
  if (!model) return 0;
  walk(model->graph);
  {
    std::ofstream out(model_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)pelzan::audio::load_silero_network(model_file(), pelzan::audio::SileroKernels::Portable);
  return 0;
}
