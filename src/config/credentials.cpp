#include "config/credentials.hpp"


#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/log_settings.hpp"
#include "config/os_error.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"

namespace pelzan::config {

namespace {

auto cred_log() { return log_target("pelzan::config::credentials"); }

}  // namespace

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                      unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    // The system's own cause: a read-only file system is not a permission problem.
    if ((st.st_mode & S_IWUSR) == 0) return std::unexpected(os_error(EACCES));
    if (::access(path.c_str(), W_OK) != 0) return std::unexpected(os_error(errno));
  }
  if (auto w = core::write_file_atomically(path, text, {.mode = mode, .make_folder = true}); !w)
    return std::unexpected(os_error(w.error()));
  return {};
}

// ---- file store ---------------------------------------------------------------------------

namespace {

using Secrets = nlohmann::ordered_json;

std::expected<std::filesystem::path, std::string> default_credentials_path() {
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(kCredentialsFileName);
}

// The reader of the file's bytes. Its errors never quote the text: it holds secrets.
std::expected<Secrets, std::string> parse_secrets(std::string_view bytes) {
  Secrets doc;
  try {
    doc = Secrets::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(fmt::format("not valid JSON text (at byte {})", e.byte));
  } catch (const nlohmann::json::exception&) {  // a number beyond a double's range
    return std::unexpected(std::string("not valid JSON text (a number out of range)"));
  }
  if (!doc.is_object()) return std::unexpected(std::string("not a JSON object"));
  for (const auto& [k, v] : doc.items())
    if (!v.is_string()) return std::unexpected(std::string("a value that is not a text"));
  return doc;
}

}  // namespace

// The file under the shared rule for store files: a damaged file is moved aside (the keys
// still readable in it stay there for the user) and the store goes on empty; a file that
// cannot be read fails every operation and is never written over.
std::expected<Secrets, std::string> FileCredentialStore::read_secrets(const std::filesystem::path& path) {
  Secrets doc = Secrets::object();
  auto load = file_.load(path, [&](std::string_view bytes) -> std::expected<void, std::string> {
    auto parsed = parse_secrets(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
    return {};
  });
  if (!load.may_write()) return std::unexpected("cannot read the credential file: " + load.error);
  return doc;
}

namespace {

std::expected<void, std::string> write_secrets(const std::filesystem::path& path, const Secrets& doc) {
  if (auto made = ensure_dir(path.parent_path()); !made) return std::unexpected(made.error());
  auto w = write_file_replacing(path, doc.dump(2), 0600);
  if (!w) return std::unexpected("cannot write the credential file: " + w.error());
  return {};
}

}  // namespace

FileCredentialStore::FileCredentialStore() : FileCredentialStore(default_credentials_path) {}

FileCredentialStore::FileCredentialStore(PathSource path)
    : path_(std::move(path)), file_("[Credentials]", [] { return cred_log(); }) {}

std::expected<std::optional<std::string>, std::string> FileCredentialStore::load(std::string_view name) {
  std::lock_guard g(mutex_);
  auto path = path_();
  if (!path) return std::unexpected(path.error());
  auto doc = read_secrets(*path);
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find(std::string(name));
  if (it == doc->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<void, std::string> FileCredentialStore::save(std::string_view name, std::string_view secret) {
  std::lock_guard g(mutex_);
  auto path = path_();
  if (!path) return std::unexpected(path.error());
  auto doc = read_secrets(*path);
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find(std::string(name));
  if (it != doc->end() && it->get_ref<const std::string&>() == secret) return {};
  (*doc)[std::string(name)] = std::string(secret);
  return write_secrets(*path, *doc);
}

std::expected<void, std::string> FileCredentialStore::remove(std::string_view name) {
  std::lock_guard g(mutex_);
  auto path = path_();
  if (!path) return std::unexpected(path.error());
  auto doc = read_secrets(*path);
  if (!doc) return std::unexpected(doc.error());
  if (doc->erase(std::string(name)) == 0) return {};
  return write_secrets(*path, *doc);
}

std::expected<std::vector<std::string>, std::string> FileCredentialStore::names(std::string_view prefix) {
  std::lock_guard g(mutex_);
  auto path = path_();
  if (!path) return std::unexpected(path.error());
  auto doc = read_secrets(*path);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> out;
  for (const auto& [k, v] : doc->items())
    if (std::string_view(k).starts_with(prefix)) out.push_back(k);
  return out;
}

// ---- Secret Service ---------------------------------------------------------------------------

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.pelzan.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string msg = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return "Secret Service: " + msg;
}

bool session_bus_configured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::load(std::string_view name) {
  GError* error = nullptr;
  const std::string n(name);
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "name", n.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (secret == nullptr) return std::optional<std::string>{};
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> SecretServiceStore::save(std::string_view name, std::string_view secret) {
  GError* error = nullptr;
  const std::string n(name);
  const std::string s(secret);
  const std::string label = "Pelzan: " + n;
  const gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 s.c_str(), nullptr, &error, "name", n.c_str(), nullptr);
  if (!ok || error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view name) {
  GError* error = nullptr;
  const std::string n(name);
  secret_password_clear_sync(credential_schema(), nullptr, &error, "name", n.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<std::vector<std::string>, std::string> SecretServiceStore::names(std::string_view prefix) {
  GError* error = nullptr;
  GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
  GList* items = secret_password_searchv_sync(credential_schema(), none, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(none);
  if (error != nullptr) return std::unexpected(take_error(error));
  std::vector<std::string> out;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attrs = secret_retrievable_get_attributes(item);
    if (attrs != nullptr) {
      const auto* value = static_cast<const char*>(g_hash_table_lookup(attrs, "name"));
      if (value != nullptr && std::string_view(value).starts_with(prefix)) out.emplace_back(value);
      g_hash_table_unref(attrs);
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

bool SecretServiceStore::available() {
  if (!session_bus_configured()) return false;
  SecretServiceStore probe;
  auto r = probe.names("\x01");
  return r.has_value();
}

// ---- the process store ------------------------------------------------------------------------

namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CredentialStore>& store_slot() {
  static std::shared_ptr<CredentialStore> s;
  return s;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard g(store_mutex());
  auto& slot = store_slot();
  if (!slot) {
    if (SecretServiceStore::available()) {
      slot = std::make_shared<SecretServiceStore>();
    } else {
      slot = std::make_shared<FileCredentialStore>();
    }
    cred_log()->info("[Credentials] Provider keys are kept in the {} store", slot->kind());
  }
  return slot;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard g(store_mutex());
  store_slot() = std::move(store);
}

}  // namespace pelzan::config
