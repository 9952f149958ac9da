// The JSON records exchanged with snapd. Keys not listed are ignored; missing keys leave the
// zero value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::snap {

// The reply envelope, one per reply.
struct envelope {
  std::string type;                      // only "error" is tested
  int64_t status_code = 0;               // "status-code"
  std::optional<platform::Json> result;  // the payload, decoded later; absent when missing
  std::string change;                    // the change an asynchronous request started
};

// The result of an error envelope. Carried as the payload of the error mapError gives for
// kinds it does not translate, so callers can test the kind.
struct apiError {
  std::string message;
  std::string kind;
};

struct taskProgress {
  std::string label;
  int64_t done = 0;
  int64_t total = 0;
};

struct task {
  std::string summary;
  std::string status;
  taskProgress progress;
};

struct change {
  std::string id;
  std::string summary;
  std::string status;
  std::string err;
  std::vector<task> tasks;
};

// The body of every state-changing request on a snap.
struct snapAction {
  std::string action;  // "install", "remove" or "refresh"
  bool classic = false;
  std::string revision;
};

struct publisher {
  std::string username;
  std::string display_name;  // "display-name"
  std::string validation;
};

struct media {
  std::string type;
  std::string url;
};

struct app {
  std::string name;
  std::string desktop_file;  // "desktop-file"
  std::string daemon;
};

struct category {
  std::string name;
};

// A snap document as snapd lists snaps.
struct snapInfo {
  std::string name;
  std::string title;
  std::string summary;
  std::string description;
  std::string version;
  std::string revision;
  std::string type;
  std::string status;
  std::string license;
  std::string website;
  std::string icon;
  int64_t download_size = 0;    // "download-size"
  int64_t installed_size = 0;   // "installed-size"
  platform::Time install_date;  // "install-date"; the zero time when absent
  std::optional<snap::publisher> publisher;
  std::vector<snap::media> media;
  std::map<std::string, std::vector<std::string>> links;
  std::vector<snap::app> apps;
  std::vector<snap::category> categories;
};

// GET /v2/system-info: only "version" is read.
struct systemInfo {
  std::string version;
};

// GET /v2/snaps/system/conf: only "seed.loaded" is read.
struct systemConf {
  bool seed_loaded = false;  // "seed.loaded"
};

platform::Status FromJson(const platform::Json& in, envelope& v);
platform::Status FromJson(const platform::Json& in, apiError& v);
platform::Status FromJson(const platform::Json& in, taskProgress& v);
platform::Status FromJson(const platform::Json& in, task& v);
platform::Status FromJson(const platform::Json& in, change& v);
platform::Status FromJson(const platform::Json& in, publisher& v);
platform::Status FromJson(const platform::Json& in, media& v);
platform::Status FromJson(const platform::Json& in, app& v);
platform::Status FromJson(const platform::Json& in, category& v);
platform::Status FromJson(const platform::Json& in, snapInfo& v);
platform::Status FromJson(const platform::Json& in, systemInfo& v);
platform::Status FromJson(const platform::Json& in, systemConf& v);

void ToJson(platform::Json& out, const snapAction& v);

}  // namespace vendaro::snap
