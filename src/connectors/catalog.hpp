// The connector catalogue of the settings page: 50 descriptors in a fixed order, each with
// its category, how it is linked, whether the program reads it itself and the connect form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::connectors {

enum class ConnectorCategory { Mail, Calendar, Chat, Drive, Knowledge, Tasks, Dev, Crm };
enum class ConnectorAuth { LocalFolder, Token, Caldav, OAuth, Other };
enum class ConnectorFieldKind { Text, Url, Secret, Folder };
enum class ConnectorAvailability { Available, NotConfigured, ComingSoon };

std::string_view category_text(ConnectorCategory c);
std::string_view auth_text(ConnectorAuth a);
std::string_view field_kind_text(ConnectorFieldKind k);
std::string_view serialize_connector_availability(ConnectorAvailability a);

struct ConnectorField {
  std::string_view key;
  ConnectorFieldKind kind;
  bool required;
  std::string_view default_value;  // "" when there is none
};

struct ConnectorDescriptor {
  std::string_view id;
  std::string_view name;
  ConnectorCategory category;
  ConnectorAuth auth;
  bool implemented;
  std::span<const ConnectorField> fields;
  std::string_view help_url;  // "" when there is none
};

std::span<const ConnectorDescriptor> connector_descriptors();
// Exact, case-sensitive; nullptr when there is none.
const ConnectorDescriptor* find_connector_descriptor(std::string_view id);

// Compact JSON: id, name, category, auth, implemented, fields [key, kind, required,
// default], helpUrl.
std::string serialize_connector_descriptor(const ConnectorDescriptor& d);

// The fixed service addresses the readers talk to (API bases without a trailing "/"). The
// program uses default_service_bases(); tests hand the readers a table pointing at 127.0.0.1.
struct ServiceBases {
  std::string github = "https://api.github.com";
  std::string notion = "https://api.notion.com";
  std::string linear = "https://api.linear.app";
  std::string gitee = "https://gitee.com";
  std::string gitlab = "https://gitlab.com";  // the public site, the default of the gitlab form
};
const ServiceBases& default_service_bases();

inline constexpr std::string_view kICloudCaldavServer = "https://caldav.icloud.com/";
inline constexpr std::string_view kPublicGitlabBase = "https://gitlab.com";

}  // namespace pelzan::connectors
