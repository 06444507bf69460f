// Where a speech model's file lies and whether it is there: the lookup of a model id in the
// model storage directory, the user's custom model folders and the models delivered with the
// program; the download destination of a model id; the availability check over the model
// list cache; and the commands built on them.
//
// A model id reaching these functions may come from a page: an id that could name a file
// outside the model directories (absolute, drive-prefixed, with a ".." part or a NUL byte) is
// refused before it is joined to any directory.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/services.hpp"

namespace pelzan::models {

// Refuses ids that could leave the directory they are joined to: "不允许使用绝对路径" (a leading
// "/" or "\", or ":" as the second character), "路径不允许包含父目录引用" (a part between the
// separators "/" and "\" equal to ".."), "模型ID不允许包含空字符" (a NUL byte).
std::expected<void, std::string> check_model_id_path(std::string_view model_id);

// The path of the model's file: storage (models_dir) first, then customAsrModelDirs of
// config.json and the delivered models folder; when the file is nowhere, the path it would
// have in storage. `backend` is only logged. Errors: models_dir's text, the refusals above.
std::expected<std::string, std::string> get_model_path(std::string_view model_id, std::string_view backend);

// The custom and delivered folders searched after storage, in search order.
std::optional<std::string> find_in_custom_dirs(std::string_view file_name);

// The path for a model id from a fresh directory scan, else from the catalogue's file name,
// else get_model_path(id, "transcribe_cpp"). Also the destination of a download.
std::expected<std::string, std::string> get_model_path_from_preset(std::string_view model_id);

// Whether the model (optionally "id-quant") is on disk, from the model list cache when it is
// valid and from a fresh scan otherwise. `backend` takes no part in the answer.
bool check_model_available(std::string_view model_id, const std::optional<std::string>& backend,
                           const config::AppServices* services);

// Commands.
// invalidate_asr_models_cache: null. Error "Failed to lock cache: {}".
std::expected<void, std::string> invalidate_asr_models_cache(config::AppServices& services);
// check_model_exists_cmd {modelId, backend?}: the answer of check_model_available.
bool check_model_exists_cmd(const config::AppServices& services, const std::string& model_id,
                            const std::optional<std::string>& backend);
// get_model_storage_path_cmd {modelId, backend?}: the path of get_model_path_from_preset.
std::expected<std::string, std::string> get_model_storage_path_cmd(const std::string& model_id,
                                                                   const std::optional<std::string>& backend);

}  // namespace pelzan::models
