// The built-in model catalogue: catalog.json, carried inside the program as text and parsed
// once on first use into a read-only record. From it come the built-in ASR presets (one model
// list entry per recognition model, with ready-made download URLs), the lookups of a model by
// id and of a file's SHA-256 by its name, and the name of the backend serving a model id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/model_list_entry.hpp"
#include "asr/model_record.hpp"
#include "records/shared.hpp"

namespace pelzan::asr {

struct CatalogCapabilities {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
  bool operator==(const CatalogCapabilities&) const = default;
};

struct CatalogFile {
  std::string filename;
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  bool operator==(const CatalogFile&) const = default;
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::optional<std::string> backend;  // "LLM" marks an entry that is no recognition model
  std::vector<std::string> languages;
  CatalogCapabilities capabilities;
  std::optional<std::uint32_t> speed_score;
  std::optional<std::uint32_t> accuracy_score;
  std::optional<std::string> description;
  std::optional<std::string> size;
  std::optional<std::vector<DownloadSource>> download_urls;
  std::optional<std::vector<CatalogFile>> files;
  std::optional<std::string> default_quant;
  // The model files' "general.architecture" ("qwen3_asr"): what the recognition library must
  // implement to run the model.
  std::optional<std::string> architecture;
  bool operator==(const CatalogModel&) const = default;
};

using CatalogRoot = records::CatalogRoot<CatalogModel>;

// The embedded document.
std::string_view builtin_catalog_text();
// Reads a catalogue document (nothing but white space may follow the root object).
std::expected<CatalogRoot, std::string> parse_catalog(std::string_view text);
// The parsed built-in catalogue, shared and read-only. A document that does not parse stops
// the program with "catalog.json should be valid JSON".
const CatalogRoot& builtin_catalog();

// One preset entry of a catalogue model.
AsrModelEntry catalog_model_to_entry(const CatalogModel& model);
// The presets: every model whose backend is not exactly "LLM", in catalogue order.
std::vector<AsrModelEntry> catalog_models_to_entries(std::span<const CatalogModel> models);
// The presets of the built-in catalogue.
std::vector<AsrModelEntry> builtin_presets();

// The catalogue model whose id equals `id` after lower-casing both, or nothing.
const CatalogModel* find_catalog_model(std::string_view id);
// The sha256 of the first catalogue file named `filename` (ASCII letter case ignored), or
// nothing (unknown name, or a file without digest).
std::optional<std::string> catalog_file_sha256(std::string_view filename);

// Whether this build's recognition library can run the model: one whose architecture the
// library does not implement cannot; one that names no architecture counts as runnable.
bool catalog_model_runnable(const CatalogModel& model);
// The catalogue model of `model_id` (its id, or a key or file name with a quantisation such as
// "qwen3-asr-1.7b-Q5_K_M"; letter case ignored) when the library cannot run it; else nothing.
const CatalogModel* unrunnable_catalog_model(std::string_view model_id);
// Why such a model is refused: "Model {id} is not available on this platform: this build's
// recognition library cannot run {architecture} models".
std::string not_on_this_platform(const CatalogModel& model);

// The backend that serves a model id (a preset id, a file name or a user's id): always
// "transcribe_cpp"; a match through the base id writes a debug line.
std::string get_model_backend(std::string_view model_id);

}  // namespace pelzan::asr

namespace pelzan::json {

template <>
struct Record<asr::CatalogCapabilities> {
  using C = asr::CatalogCapabilities;
  static constexpr std::string_view name = "CatalogCapabilities";
  static constexpr auto fields = std::make_tuple(field("streaming", &C::streaming), field("translate", &C::translate),
                                                 field("lang_detect", &C::lang_detect));
};

template <>
struct Record<asr::CatalogFile> {
  using F = asr::CatalogFile;
  static constexpr std::string_view name = "CatalogFile";
  static constexpr auto fields =
      std::make_tuple(field("filename", &F::filename), field("quant", &F::quant), field("size_bytes", &F::size_bytes),
                      field("sha256", &F::sha256).optional().array_defaulted().skip_if_none());
};

template <>
struct Record<asr::CatalogModel> {
  using M = asr::CatalogModel;
  static constexpr std::string_view name = "CatalogModel";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("backend", &M::backend).optional().array_defaulted(),
      field("languages", &M::languages), field("capabilities", &M::capabilities),
      field("speed_score", &M::speed_score).optional().array_defaulted(),
      field("accuracy_score", &M::accuracy_score).optional().array_defaulted(),
      field("description", &M::description).optional().array_defaulted(),
      field("size", &M::size).optional().array_defaulted(),
      field("download_urls", &M::download_urls).optional().array_defaulted(),
      field("files", &M::files).optional().array_defaulted(),
      field("default_quant", &M::default_quant).optional().array_defaulted(),
      field("architecture", &M::architecture).optional().array_defaulted());
};

}  // namespace pelzan::json
