/*
 * Finds the text of each setting, hands it to the parser that knows its form, and words the log
 * lines about origins. ReadSetting looks in the environment and then in the service's parameter;
 * the functions that call it pass the text on together with its source, so that a parser's message
 * names the place the administrator has to correct. An error from either step goes back to the
 * caller unchanged.
 */
#include "app/settings.h"

#include <cstdlib>
#include <optional>

#include "app/listen_addresses.h"
#include "platform/platform.h"

namespace app {
namespace {

bool IsBlank(const char* text) {
  return std::string_view(text).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

common::Status ReadSetting(const std::string& service_name, const char* variable,
                           const char* parameter, SettingText* setting) {
  // A variable that is set but blank does not hide the service's parameter.
  if (const char* value = std::getenv(variable); value != nullptr && !IsBlank(value)) {
    *setting = {value, variable};
    return common::Status::OK();
  }
  std::optional<std::string> value;
  common::Status read = platform::ReadServiceParameter(service_name, parameter, &value);
  // Without this return a failed read would look like a setting that is unset, and for the origins
  // an empty list serves every caller.
  if (!read.ok()) return read;
  *setting = {value.value_or(""), parameter};
  return common::Status::OK();
}

common::Status ReadAllowedOrigins(const std::string& service_name, OriginPolicy* policy) {
  SettingText list;
  common::Status read =
      ReadSetting(service_name, "QUORVAN_ALLOWED_ORIGINS", "AllowedOrigins", &list);
  if (!read.ok()) return read;
  return OriginPolicy::Parse(list.text, list.source, policy);
}

common::Status ReadListenAddresses(const std::string& service_name,
                                   std::vector<std::string>* addresses) {
  SettingText list;
  common::Status read =
      ReadSetting(service_name, "QUORVAN_LISTEN_ADDRESSES", "ListenAddresses", &list);
  if (!read.ok()) return read;
  return ParseListenAddresses(list.text, list.source, addresses);
}

common::Status ReadOriginsReportOnly(const std::string& service_name, bool* report_only) {
  SettingText setting;
  common::Status read = ReadSetting(service_name, "QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY",
                                    "AllowedOriginsReportOnly", &setting);
  if (!read.ok()) return read;
  // A setting that is not set arrives here as empty text, which the parser takes as off.
  return ParseReportOnly(setting.text, setting.source, report_only);
}

std::string ServedOriginsEntry(const OriginPolicy& policy, bool report_only) {
  std::string entry = report_only ? "Report-only mode: serving pages of every origin, and logging "
                                    "each caller that a list of these origins only would refuse:"
                                  : "Serving pages of these origins only:";
  for (const std::string& origin : policy.origins()) entry += " " + origin;
  return entry;
}

std::string EveryOriginEntry(bool report_only) {
  if (!report_only) return "Serving pages of every origin.";
  return "Serving pages of every origin. Report-only mode is set, but with no list of allowed "
         "origins there is nothing to report.";
}

}  // namespace app
