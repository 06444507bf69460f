// The model lookup (get_model_config of one model id) with 200 model files on disk, each
// file's metadata read from its first 64 KiB: every directory walked and every header read
// afresh, against the scan cache. Prints the ratio of the two at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/ratio_reporter.hpp"
#include "asr/asr_scanner.hpp"
#include "asr/model_manager.hpp"
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "gguf_writer/gguf_writer.hpp"

namespace fs = std::filesystem;
using namespace pelzan;

namespace {

constexpr int kModelFiles = 200;
constexpr std::uintmax_t kFileBytes = 256 * 1024;

struct Profile {
  fs::path root;

  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "pelzan-lookup-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::current_path(root);
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
    const fs::path user = root / "data" / "pelzan" / "User Data";
    const fs::path models = user / "models";
    fs::create_directories(models);
    std::ofstream(user / "config.json") << R"({"configVersion":3,"scenes":[]})";
    const char* quants[] = {"q8_0", "q4_0", "f16", "q5_k_m"};
    for (int i = 0; i < kModelFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "model-%03d-%s.gguf", i / 4, quants[i % 4]);
      const fs::path dir = i % 2 == 0 ? models : models / "more";
      fs::create_directories(dir);
      gguf_writer::GgufBuilder()
          .add_string("general.architecture", "whisper")
          .add_string("general.name", name)
          .add_string_array("general.languages", {"en", "de"})
          .write_file(dir / name);
      fs::resize_file(dir / name, kFileBytes);
    }
    // Old enough for the cache to trust.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (auto& e : fs::recursive_directory_iterator(models)) fs::last_write_time(e.path(), old);
    fs::last_write_time(models / "more", old);
    fs::last_write_time(models, old);
  }
  ~Profile() {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(root, ec);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

const std::string kKey = "model-049-q8_0";

void lookup(benchmark::State& state, asr::ScanCache* cache) {
  profile();
  auto config = config::make_config_handle(config::default_app_config());
  asr::ModelManager manager(config, asr::ModelManagerOptions{.scan = [cache] { return asr::scan_asr_model_dirs(cache); }});
  if (!manager.get_model_config(kKey)) {
    state.SkipWithError("model not found");
    return;
  }
  for (auto _ : state) {
    auto model = manager.get_model_config(kKey);
    benchmark::DoNotOptimize(model);
  }
}

void BM_LookupWithoutCache(benchmark::State& state) { lookup(state, nullptr); }
void BM_LookupWithCache(benchmark::State& state) {
  asr::ScanCache cache;
  lookup(state, &cache);
}

BENCHMARK(BM_LookupWithoutCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupWithCache)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pelzan::bench::RatioReporter reporter("BM_LookupWithoutCache", "BM_LookupWithCache", [](double without, double with) {
    if (with <= 0) return;
    std::printf("model lookup with %d model files: %.1fx faster with the scan cache (%.3f ms -> %.3f ms)\n", kModelFiles,
                without / with, without, with);
  });
  return pelzan::bench::run_with_ratio(argc, argv, reporter);
}
